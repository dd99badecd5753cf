// A skill folder read into memory: the front matter of its SKILL.md, the runtime it needs,
// its server program and adapter, and the state the skill manager keeps for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "skills/adapter/adapter.hpp"

namespace skills {

// A skill's entry in the skills state file (state.json of its skills folder).
struct SkillState {
  std::string status;                // "discovered", "installing", "installed" or "error"
  std::optional<std::string> error;  // the last error message
  uint16_t port = 0;                 // the recorded server port; 0 when none
  bool setup_done = false;
  std::string updated_at;

  static core::Result<SkillState> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const SkillState&) const = default;
};

}  // namespace skills

namespace skills::types {

// The six values of the front matter that the record is built from.
struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::string env;
  std::optional<std::string> setup;
  std::optional<std::string> server;
  bool interactive = false;
};

struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path dir;
  std::string env;
  std::string version;
  std::optional<std::filesystem::path> setup_md;
  std::optional<std::filesystem::path> server_entry;
  bool interactive = false;
  std::optional<adapter::WebAdapter> adapter;
  SkillState state;
  std::vector<std::string> setup_log;  // in memory only
  std::optional<uint32_t> server_pid;  // in memory only

  // env/.venv/bin/python under the folder, whether or not it exists.
  std::filesystem::path venv_python() const;
  // config.values.json parsed (any JSON value); an empty object when it cannot be read.
  core::json::Json config_values() const;
  // The skill as the API, the tools and the prompts show it.
  core::json::Json to_json() const;
  // Built-in endpoints, or an interactive flag with a server program.
  bool has_server() const;
};

// The folder read into a record; none when its SKILL.md is not readable UTF-8 text.
std::optional<Skill> parse_skill(const std::filesystem::path& dir);
SkillFrontmatter parse_frontmatter(std::string_view text);
// The first "version" value of the front matter; empty without one.
std::string frontmatter_version(std::string_view text);
// The body after the front matter, without the line breaks that follow its closing line.
std::string strip_frontmatter(std::string_view text);
// The value of `line` for `key` ("key: value", trimmed); none when the line has no such key.
std::optional<std::string> strip_key(std::string_view line, std::string_view key);

// A file read whole as UTF-8 text; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path);
// Whether the path is a regular file (links followed); false on any error.
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace skills::types

namespace skills::util {

// "python", "node" or "none" from the files of the folder.
std::string detect_env(const std::filesystem::path& dir);

}  // namespace skills::util
