// The wisdom document: the user's corrections, the lessons proposed from them and the
// revisions that applying (or undoing) a lesson made. One document per data directory, in
// config/wisdom.json, loaded once and kept in memory behind the wisdom service's mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace wisdom {

using core::json::Json;

// Where a correction or a proposal came from.
struct EvidenceRef {
  std::string session_id;
  std::string message_id;
  std::string excerpt;
  std::string at;

  static core::Result<EvidenceRef> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const EvidenceRef&) const = default;
};

// One durable instruction of the user, possibly seen several times.
struct Correction {
  std::string id;
  std::string intent;
  std::string category;  // "rule", "skill" or "memory"
  std::optional<std::string> trigger;
  std::optional<std::string> staff;
  std::string source;
  float confidence = 0;
  std::string created_at;
  std::vector<EvidenceRef> evidence;
  uint32_t occurrences = 0;
  bool resolved = false;

  static core::Result<Correction> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Correction&) const = default;
};

// A lesson offered for approval: a rule file, a skill or a memory preference.
struct Proposal {
  std::string id;
  std::string kind;  // "rule", "skill" or "memory"
  std::string title;
  std::string summary;
  std::string artifact;
  std::optional<std::string> setup_md;
  std::vector<EvidenceRef> evidence;
  uint32_t occurrences = 0;
  std::string status;  // "pending", "approved", "rejected", "dismissed"
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> staff;
  std::string source = "scribe";
  std::string action = "create";
  std::optional<std::string> target;

  static core::Result<Proposal> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Proposal&) const = default;
};

// One change that applying a proposal, or undoing such a change, made.
struct Revision {
  std::string id;
  std::string proposal_id;
  std::string kind;
  std::string action;  // "create", "update", "delete" (applying); "delete", "restore" (undoing)
  std::optional<std::string> target_path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::string summary;
  std::string at;
  bool reverted = false;

  static core::Result<Revision> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Revision&) const = default;
};

// The action and source of a proposal read without them.
std::string default_action();
std::string default_source();

struct WisdomStore {
  std::vector<Correction> corrections;
  std::vector<Proposal> proposals;
  std::vector<Revision> revisions;

  static core::Result<WisdomStore> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const WisdomStore&) const = default;

  // The proposals whose status is "pending".
  std::vector<Proposal> pending_proposals() const;
  Proposal* find_proposal(const std::string& id);

  // The store of data_dir/config/wisdom.json; empty when the file is missing or does not read
  // as a store. A file that exists but does not read is kept aside (as
  // "wisdom.json.corrupt-<time>") by the next save instead of being overwritten.
  static WisdomStore load(const std::filesystem::path& data_dir);
  // Writes the whole store, pretty-printed, through a temporary file renamed over the old
  // one. Failures are dropped: the file keeps its previous content.
  static void save(const WisdomStore& store, const std::filesystem::path& data_dir);
  // The text that save writes.
  std::string to_text() const;

  static std::filesystem::path path_in(const std::filesystem::path& data_dir);
};

}  // namespace wisdom
