// A workspace: a named working folder owned by one company. Stored by the workspace store
// in workspaces.json; the company helpers also read that file directly.
#pragma once

#include <string>

#include "core/json.hpp"

namespace models {

struct Workspace {
  std::string id;
  std::string name;
  std::string path;  // kept as given: not made absolute, not normalised
  std::string created_at;
  std::string updated_at;
  bool builtin = false;  // true only for a company's built-in Zaderurud workspace
  std::string company_id = "default";

  static core::Result<Workspace> from_json(const core::json::Json& v);
  // All seven keys, always, in declaration order.
  core::json::Json to_json() const;
  bool operator==(const Workspace&) const = default;
};

}  // namespace models
