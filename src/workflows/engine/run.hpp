// The record of one workflow run, of one executed step of it and of one message of an agent
// node's conversation, as the run files (runs/<workflow id>/<run id>.json) and the waiting
// records keep them. Every key is always written, in table order, absent values as null.
// Reading: the first nine keys of a run are required, `finished_at`, `error` and
// `transcripts` may be missing (null, null, empty); unknown keys are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace models { struct Message; }

namespace workflows::engine {

using core::json::Json;

struct Hop {
  std::string node;
  std::string route;  // the node's route; "wait" when the run parked there; the outcome when it resumed
  std::string at;

  bool operator==(const Hop&) const = default;
  static core::Result<Hop> from_json(const Json& v);
  Json to_json() const;
};

// Node id -> the transcript entries of the conversation its agent turn ran in.
using Transcripts = std::map<std::string, std::vector<Json>>;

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
  Transcripts transcripts;

  static core::Result<Run> from_json(const Json& v);
  Json to_json() const;
};

// One message of a conversation as a run's transcript holds it.
struct TranscriptEntry {
  std::string role;
  std::string agent;
  std::string content;
  Json parts = Json::array();
  std::string created_at;

  static core::Result<TranscriptEntry> from_json(const Json& v);
  Json to_json() const;
};

// The transcript entries of `messages`, one per message, in the same order.
std::vector<Json> transcript_entries(const std::vector<models::Message>& messages);

}  // namespace workflows::engine
