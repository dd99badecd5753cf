#include "models/workspace.hpp"

namespace models {

using core::json::Json;
using core::json::Need;

core::Result<Workspace> Workspace::from_json(const Json& v) {
  Workspace w;
  core::json::RecordReader r("Workspace");
  r.field("id", w.id, Need::Required)
      .field("name", w.name, Need::Required)
      .field("path", w.path, Need::Required)
      .field("created_at", w.created_at, Need::Required)
      .field("updated_at", w.updated_at, Need::Required)
      .field("builtin", w.builtin)
      .field("company_id", w.company_id);
  TV_CHECK(r.read(v));
  return w;
}

Json Workspace::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["path"] = path;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["builtin"] = builtin;
  j["company_id"] = company_id;
  return j;
}

}  // namespace models
