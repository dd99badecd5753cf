// The learnt skill folder of an application as the authoring steps handle it: where it is,
// the text of its adapter.json before a change (and putting it back), the working document
// with its skeleton, and the rule that keeps action names out of paths.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "secretary/webapp.hpp"

namespace skills { class SkillManager; }

namespace secretary::pipeline {

using core::json::Json;

namespace improve {
// The company's skills folder joined with "webapp-<app id>"; empty when the process has no
// skill manager for the company or the id holds a path separator.
std::filesystem::path skill_dir(app_state::AppState& state, std::string_view company_id, std::string_view app_id);
}  // namespace improve

// "webapp-<id>".
std::string skill_name_of(const webapp::WebApp& app);
// The skills of the record's company ("default" for a record without one).
std::shared_ptr<skills::SkillManager> skills_of(app_state::AppState& state, const webapp::WebApp& app);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// True for a name of a to z, 0 to 9 and "_" only (not empty): only such names become file names.
bool is_snake_case(std::string_view name);

// The text of adapter.json as it was before a write: missing, there but unreadable, or read.
struct AdapterText {
  enum class State { Missing, Unreadable, Read } state = State::Missing;
  std::string text;
};
AdapterText read_adapter_text(const std::filesystem::path& path);
// Puts adapter.json back as `before` found it: read text that is not blank is written back,
// a missing (or blank) file is deleted again. A file that could not be read is never deleted
// (it is the user's): it gets `fallback`, the document as this pass last knew it, when given,
// and is otherwise left as it is.
void restore_adapter_text(const std::filesystem::path& path, const AdapterText& before,
                          const Json* fallback = nullptr);
// Tests replace the reader to make a read fail; nullptr restores the file reader.
void set_adapter_text_reader_for_tests(std::function<AdapterText(const std::filesystem::path&)> reader);

// format 1, platform {slug, home, family ("other" for a blank kind), api_hosts []},
// identity, monitors and interfaces empty.
Json adapter_skeleton(const webapp::WebApp& app);
// adapter.json parsed; the skeleton when it is missing, does not parse, or its top level,
// `identity`, `monitors` or `interfaces` is not an object (with a log line for the last case).
// A document without `interfaces` gets an empty one.
Json working_document(const std::filesystem::path& path, const webapp::WebApp& app);
// Pretty-printed through the atomic write.
void write_document(const std::filesystem::path& path, const Json& doc);

}  // namespace secretary::pipeline
