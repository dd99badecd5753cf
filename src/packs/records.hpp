// The JSON records of a pack: the manifest pack.json with its workspaces, requirements and
// settings, the install wizard's selection and answers, the install answer and the record
// an install leaves in the registry data/packs.json. Every field is written, in table order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace packs {

using core::json::Json;

// The default `kind` of a PackSetting.
std::string default_setting_type();

struct PackWorkspace {
  std::string key;
  std::string name;
  std::string path;
  static core::Result<PackWorkspace> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PackWorkspace&) const = default;
};

struct PackRequirement {
  std::string kind;
  std::string id;
  std::string title;
  std::string description;
  bool optional = false;
  static core::Result<PackRequirement> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PackRequirement&) const = default;
};

struct PackSetting {
  std::string key;
  std::string label;
  std::string kind = default_setting_type();
  std::vector<std::string> options;
  Json default_value;  // JSON key `default`; null when absent
  static core::Result<PackSetting> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PackSetting&) const = default;
};

struct PackManifest {
  int64_t format = 0;
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  std::string company_name;
  std::vector<PackWorkspace> workspaces;
  std::vector<std::string> staff;
  std::vector<PackRequirement> requirements;
  std::vector<PackSetting> settings;
  static core::Result<PackManifest> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PackManifest&) const = default;
};

struct PackWorkflowPick {
  std::string workspace;
  std::string id;
  static core::Result<PackWorkflowPick> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PackWorkflowPick&) const = default;
};

// What an install takes; an unset list means everything of that sort.
struct PackInclude {
  std::optional<std::vector<std::string>> workspaces;
  std::optional<std::vector<std::string>> staff;
  std::optional<std::vector<std::string>> groups;
  std::optional<std::vector<PackWorkflowPick>> workflows;
  static core::Result<PackInclude> from_json(const Json& v);
  Json to_json() const;  // unset lists as null
  bool operator==(const PackInclude&) const = default;
};

struct PackInstallAnswers {
  std::string company_id;
  std::string new_company_name;
  std::string pack_root;
  std::map<std::string, std::string> placements;
  PackInclude include;
  std::vector<std::string> requirements_done;
  Json settings = Json::object();
  static core::Result<PackInstallAnswers> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PackInstallAnswers&) const = default;
};

struct InstalledWorkspace {
  std::string key;
  std::string id;
  std::string name;
  std::string path;
  static core::Result<InstalledWorkspace> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const InstalledWorkspace&) const = default;
};

struct InstalledWorkflow {
  std::string id;
  std::string workspace;
  bool published = false;
  static core::Result<InstalledWorkflow> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const InstalledWorkflow&) const = default;
};

struct PackInstallResult {
  bool ok = true;
  std::string instance_id;
  std::string company_id;
  std::string company_name;
  bool company_created = false;
  std::vector<InstalledWorkspace> workspaces;
  std::vector<std::string> staff;
  std::vector<std::string> groups;
  std::vector<InstalledWorkflow> workflows;
  std::vector<std::string> warnings;
  std::vector<PackRequirement> remaining;
  Json to_json() const;
  bool operator==(const PackInstallResult&) const = default;
};

struct PackInstallRecord {
  std::string pack;
  std::string name;
  std::string version;
  std::string company_id;
  std::string installed_at;
  std::vector<InstalledWorkspace> workspaces;
  std::vector<std::string> staff;
  std::vector<std::string> groups;
  std::vector<InstalledWorkflow> workflows;
  std::vector<std::string> requirements_done;
  Json settings = Json::object();
  static core::Result<PackInstallRecord> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PackInstallRecord&) const = default;
};

// Reads `text` as one JSON value (repeated member names kept) and hands it to `read`; a
// failure of either names the line and column it stands at ("missing field `id` at line 3
// column 1"). Record errors point at the end of the value, where the reader noticed them.
core::Result<Json> parse_json_text(std::string_view text);
std::string with_position(std::string message, std::string_view text);

template <class T>
core::Result<T> read_json_text(std::string_view text) {
  auto v = parse_json_text(text);
  if (!v.ok()) return v.error();
  auto r = T::from_json(*v);
  if (!r.ok()) return core::Error(with_position(r.error().message, text));
  return r;
}

}  // namespace packs
