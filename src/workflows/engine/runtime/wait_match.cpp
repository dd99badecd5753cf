#include "workflows/engine/runtime/wait_match.hpp"

#include <re2/re2.h>

#include "app_state/app_state.hpp"
#include "core/background.hpp"
#include "core/board_time.hpp"
#include "core/unicode.hpp"
#include "workflows/engine/runtime/walk.hpp"

namespace workflows::waits {

namespace {

std::string text_of(const Json& payload, const char* key) {
  const Json* v = payload.is_object() ? core::json::get(payload, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

bool is_due(const WaitingRecord& record, std::chrono::system_clock::time_point now) {
  auto deadline = core::board_time::parse_rfc3339(record.deadline_iso);
  return deadline && now >= *deadline;
}

bool matches_message_full(const WaitingRecord& record, const std::string& channel_id, const std::string& peer,
                          const std::string& sender_uid, const std::string& text) {
  if (record.wait_kind != "wait.reply") return false;
  if (!record.channel.empty() && record.channel != channel_id &&
      record.channel != channel_id.substr(0, channel_id.find('/')))
    return false;
  if (!record.peer.empty() && record.peer != peer && record.peer != sender_uid) return false;
  if (core::text::trim(record.pattern).empty()) return true;
  // Compiled afresh at every test: the records are read from disk each time as well.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(record.pattern, options);
  return re.ok() && RE2::PartialMatch(text, re);
}

std::vector<WaitingRecord> find_matches(const std::filesystem::path& root, const std::string& channel_id,
                                        const std::string& peer, const std::string& sender_uid,
                                        const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  std::vector<WaitingRecord> out;
  for (auto& record : list(root))
    if (!is_due(record, now) && matches_message_full(record, channel_id, peer, sender_uid, text))
      out.push_back(std::move(record));
  return out;
}

std::map<std::string, Json> reply_values(const std::string& channel_id, const Json& payload) {
  const std::string text = text_of(payload, "text");
  const std::string peer = text_of(payload, "peer");
  std::map<std::string, Json> values{{"reply_text", text}, {"reply_peer", peer}, {"reply_channel", channel_id},
                                     {"text", text},       {"peer", peer},       {"channel", channel_id}};
  if (!payload.is_object()) return values;
  if (const Json* title = core::json::get(payload, "peer_title")) {
    values["peer_title"] = *title;
    values["reply_peer_title"] = *title;
  }
  for (const char* key : {"sender_uid", "sender_label"})
    if (const Json* v = core::json::get(payload, key)) values[key] = *v;
  return values;
}

void resume_for_records(app_state::AppState& app, const std::string&, const std::vector<WaitingRecord>& records,
                        const std::map<std::string, Json>& values) {
  for (const auto& record : records) {
    // Due since the search: the sweeper resumes it on "timeout".
    if (is_due(record, std::chrono::system_clock::now())) continue;
    engine::resume_waiting_run(app, record.run_id, "reply", values);
  }
}

void spawn_resume_for_records(std::shared_ptr<app_state::AppState> app, const std::string& channel_id,
                              std::vector<WaitingRecord> records, const Json& payload) {
  if (records.empty() || !app) return;
  core::background::spawn([app = std::move(app), channel_id, records = std::move(records),
                           values = reply_values(channel_id, payload)] {
    resume_for_records(*app, channel_id, records, values);
  });
}

size_t sweep_once(app_state::AppState& app, std::chrono::system_clock::time_point now) {
  size_t resumed = 0;
  for (const auto& record : list(app.data_dir())) {
    if (!is_due(record, now)) continue;
    if (!load(app.data_dir(), record.run_id)) continue;  // taken by another resumption
    engine::resume_waiting_run(app, record.run_id, record.wait_kind == "wait.delay" ? "done" : "timeout", {});
    ++resumed;
  }
  return resumed;
}

void run_sweeper(std::shared_ptr<app_state::AppState> app, std::stop_token stop, scheduler::LoopClock clock) {
  while (clock.clock->sleep_for(kSweepInterval, stop)) sweep_once(*app, clock.wall());
}

}  // namespace workflows::waits
