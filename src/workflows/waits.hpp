// Parked runs of workflows: a run that reaches a "wait.reply" or "wait.delay" node is kept as
// one waiting record, runs/.waiting/<run id>.json, holding everything its walk needs to go
// on after a reply, a timeout or the end of a delay, so it survives a restart. The folder is
// the only state; no lock guards it: a resumption claims a record by renaming its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/run.hpp"

namespace workflows::waits {

using core::json::Json;

// All 18 members are required on reading (any order, unknown members ignored, null refused);
// they are written in this order.
struct WaitingRecord {
  std::string run_id;
  std::string workspace;
  Workflow workflow;          // the document being run, walked again on resumption
  std::string trigger;        // the trigger kind
  std::string wait_node;
  std::string wait_kind;      // "wait.reply" or "wait.delay"
  std::string channel;        // a reply must come from this channel; empty: any
  std::string peer;           // ... and from this peer; empty: anyone
  std::string pattern;        // ... and contain a match of this expression; blank: any text
  std::string deadline_iso;   // RFC 3339 UTC: end of the reply timeout or of the delay
  std::map<std::string, Json> context;
  std::vector<std::string> visited;
  std::vector<std::string> stack;  // the last id on top
  std::vector<engine::Hop> hops;   // the last one is the wait node's own, route "wait"
  engine::Transcripts transcripts;
  double cost = 0;
  std::string started_at;
  uint64_t waits_taken = 0;  // pauses the run came back from before this one

  static core::Result<WaitingRecord> from_json(const Json& v);
  Json to_json() const;
};

// runs/.waiting/<run id>.json under the data directory (the id used unchanged).
std::filesystem::path waiting_dir(const std::filesystem::path& root);
std::filesystem::path path_for(const std::filesystem::path& root, const std::string& run_id);

// Creates the folder ("cannot create waiting dir: …"), serialises the record ("cannot
// serialize wait: …", also for a run id that is not one plain file name) and replaces the
// file through a "<run id>.tmp" sibling; a failure of that last write is not reported.
core::Status save(const std::filesystem::path& root, const WaitingRecord& record);
// The record of the run; nothing when the file is missing or holds no readable record. A
// record whose run id is not one plain file name (empty, ".", "..", holding "/") is no
// readable record: its id could not name its own file.
std::optional<WaitingRecord> load(const std::filesystem::path& root, const std::string& run_id);
// Reads a record from text (as `load` reads the file).
std::optional<WaitingRecord> read_record(const std::string& text);
// Every readable record of the folder (files ending exactly in ".json"), sorted by
// `deadline_iso` as text, stable; unreadable files are passed over and stay.
std::vector<WaitingRecord> list(const std::filesystem::path& root);
// Deletes the records whose workflow copy has exactly this id, so those runs never resume.
void clear_for_workflow(const std::filesystem::path& root, const std::string& workflow_id);

// Takes the run's record out of the folder for one resumption: renames the file to a name
// that `list` and `load` ignore, reads it there and removes it. Of several callers for one
// run id only the one whose rename succeeded gets the record; the others get nothing. A
// claimed file that does not read as a record is put back and nothing is returned.
std::optional<WaitingRecord> claim(const std::filesystem::path& root, const std::string& run_id);

// Seconds, at least 1 (the default `fallback` itself for blank text and for values that are
// neither numbers nor strings): a number as seconds; a text as a number of seconds, or as a
// number followed by a unit ("d", "h", "w", "m"/"min…"; anything else counts as seconds).
uint64_t parse_secs(const Json& value, uint64_t fallback);
// The current UTC time plus `secs`, in the form of stores::now_iso; a deadline past the last
// time the form can hold (2262-04-11T23:47:16.854775807+00:00) is that time.
std::string deadline_iso_from_now(uint64_t secs);
std::set<std::string> to_visited_set(const std::vector<std::string>& ids);

}  // namespace workflows::waits
