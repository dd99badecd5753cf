// The user profile of a company: one Markdown file under ai/ of the data directory that a
// model writes from the company's memories and every agent prompt of the company carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace persona {

// ai/persona.md for the default company, ai/persona-<sanitised id>.md for others.
std::filesystem::path persona_path_for(const std::filesystem::path& data_dir, std::string_view company_id);
// The profile text as stored; none when the file is missing, unreadable or blank.
std::optional<std::string> current_for(const std::filesystem::path& data_dir, std::string_view company_id);
// The block appended to system prompts; empty when the company has no profile.
std::string persona_hint_for(const std::filesystem::path& data_dir, std::string_view company_id);
// Replaces the profile: the new text goes to <profile>.tmp first; only once it is written
// do the older versions move down (.2 to .3, .1 to .2, the profile to .1) and the temporary
// file take the profile's place. A failure leaves the current profile where it was.
core::Status write_persona_for(const std::filesystem::path& data_dir, std::string_view company_id,
                               std::string_view text);
// The key of the company's rebuild stamp: "__persona__", plus the sanitised id for any
// company but the default one.
std::string persona_watermark_key(std::string_view company_id);

}  // namespace persona
