// A staff member: a named, persistent agent of one company kept as a folder under
// config/ai/staff (staff.toml, persona.md, the brief file and a `state` folder). This module
// holds the records, the manifest reader and writer, the name rule and the default texts;
// the store (store.hpp) keeps every member and the turn runner (run/run.hpp) runs them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace staff {

using core::json::Json;

// One workspace of a member.
struct StaffAssignment {
  std::string workspace;              // the workspace id; required
  std::string task;                   // the standing task there, one line
  std::vector<std::string> channels;  // messaging channels served in that workspace
  bool enabled = true;

  static core::Result<StaffAssignment> from_json(const Json& v);  // object or positional array
  Json to_json() const;
  bool operator==(const StaffAssignment&) const = default;
};

// The member's guard settings.
struct StaffGuard {
  std::vector<std::string> scope;       // stored and handed out; the turn's roots come from elsewhere
  std::vector<std::string> confirm_on;  // regular expressions that need the user's confirmation

  static core::Result<StaffGuard> from_json(const Json& v);  // object or positional array
  Json to_json() const;
  bool operator==(const StaffGuard&) const = default;
};

struct Staff {
  std::string name;  // required; the store's key
  std::string title;
  std::string company = "default";
  std::string model;  // a model id with no provider part; empty: the default model
  std::vector<std::string> skills;
  std::vector<StaffAssignment> assignments;  // the first is the primary one
  std::string brief = "brief.md";            // file of the standing orders, relative to `dir`
  bool enabled = true;
  StaffGuard guard;
  std::filesystem::path dir;  // the member's folder; never part of the manifest or the JSON form

  // The nine manifest keys in order; `dir` is left as it is.
  static core::Result<Staff> from_json(const Json& v);
  Json to_json() const;

  // The first assignment to exactly this workspace id, enabled or not.
  const StaffAssignment* assignment(std::string_view workspace_id) const;
  // Every assignment's workspace, sorted bytewise, without duplicates.
  std::vector<std::string> workspaces() const;
  // A copy of the first assignment, enabled or not.
  std::optional<StaffAssignment> primary_assignment() const;

  // The standing-orders file. The `brief` key is honoured only as a relative path that stays
  // inside the member's folder (no "..", "." or empty component); anything else, a manifest
  // from a pack or edited by hand pointing elsewhere, falls back to brief.md in the folder.
  std::filesystem::path brief_path() const;

  bool operator==(const Staff&) const = default;
};

// "brief.md".
std::string default_brief();

// The staff-name rule: 1 to 64 characters, not a reserved mode name (plan, main, build,
// debug; exact case), only letters, numbers, "-" and "_", and at least one letter or number.
bool valid_name(std::string_view name);

// The persona and standing orders a member gets at creation when none are given.
std::string default_persona(const Staff& s);
std::string default_brief_text(const Staff& s);

// Reads a staff.toml; nothing on any failure (missing, not UTF-8, bad TOML, wrong types).
std::optional<Staff> load_manifest(const std::filesystem::path& path);
// The manifest text in its fixed layout.
core::Result<std::string> render_manifest(const Staff& s);
// Writes staff.toml into `s.dir` (through a temporary sibling and a rename).
core::Status save_manifest(const Staff& s);

}  // namespace staff
