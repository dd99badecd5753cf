// The texts that turn a finished chat into skill files: the make-a-skill prompt with the
// contributor guide it carries, the improvement prompt of an installed skill, the plain-text
// transcript both end with, the readers of the model's answer, and the folder opener of the
// skills and agents folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "models/session.hpp"
#include "skills/types.hpp"

namespace skills::util {

// The first `max` characters followed by "…" when the text is longer; else the text unchanged.
std::string truncate(std::string_view text, size_t max);
// The chat as plain text: user messages and the parts of assistant messages.
std::string render_transcript(const std::vector<models::Message>& messages);
// The contributor guide sent inside every make-a-skill prompt.
std::string_view contributor_guide();
// The prompt that asks a model for a new skill from the chat.
std::string build_skill_prompt(const std::vector<models::Message>& messages, std::string_view target,
                               std::string_view name, std::string_view instructions, bool generalize);

// The file manager programs tried for a desktop text (lower case), in order.
std::vector<std::string> file_manager_candidates(std::string_view desktop);
// Creates the folder and starts a file manager on it; the error when none could be started.
core::Status open_folder(const std::filesystem::path& folder);

}  // namespace skills::util

namespace skills::update {

// The prompt that asks a model to fold what the chat taught into the skill.
std::string build_update_prompt(const types::Skill& skill, const std::vector<models::Message>& messages,
                                std::string_view focus);
// The trimmed text after the first `start` marker up to the next `end` marker (or the end of
// the answer); none when `start` does not occur.
std::optional<std::string> extract(std::string_view answer, std::string_view start, std::string_view end);
// The first "name:" line of the front matter, unquoted; empty without one.
std::string parse_frontmatter_name(std::string_view skill_md);

}  // namespace skills::update
