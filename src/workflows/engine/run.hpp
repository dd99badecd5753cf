// The record of one workflow run and of one executed step of it, as the run files keep them
// (runs/<workflow id>/<run id>.json).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace workflows::engine {

using core::json::Json;

struct Hop {
  std::string node;
  std::string route;
  std::string at;

  bool operator==(const Hop&) const = default;
  static core::Result<Hop> from_json(const Json& v);
  Json to_json() const;
};

struct Run {
  std::string id;
  std::string workflow_id;
  std::string version;
  Json trigger;  // {"kind": <trigger kind>} for runs of the walk
  std::string status = "running";
  Json context = Json::object();
  std::vector<Hop> hops;
  double cost = 0;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  Json transcripts = Json::object();  // node id -> list of JSON values

  static core::Result<Run> from_json(const Json& v);
  Json to_json() const;
};

}  // namespace workflows::engine
