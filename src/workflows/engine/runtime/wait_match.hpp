// How parked runs come back: an inbound channel message that fits an open "wait.reply"
// record resumes it on "reply" (inbound routing asks before any entry workflow); the sweeper
// resumes, every 15 s, the due records: "done" for a delay, "timeout" for the rest. Every
// decision is taken from the record folder at that moment; a resumption claims its record
// (resume_waiting_run), so a run is never continued twice.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workflows/engine/runtime/scheduler_loop.hpp"
#include "workflows/waits.hpp"

namespace app_state { struct AppState; }

namespace workflows::waits {

inline constexpr std::chrono::seconds kSweepInterval{15};

// True when the record's deadline reads as a time and `now` is at or after it.
bool is_due(const WaitingRecord& record, std::chrono::system_clock::time_point now);

// A "wait.reply" record whose channel (empty, the message's channel, or the part before its
// first "/"), peer (empty, the message's peer or its sender uid) and pattern (blank, or an
// RE2 expression found anywhere in the text; one that does not compile never fits) all fit.
bool matches_message_full(const WaitingRecord& record, const std::string& channel_id, const std::string& peer,
                          const std::string& sender_uid, const std::string& text);

// The open records that fit, in list order (ascending deadline).
std::vector<WaitingRecord> find_matches(const std::filesystem::path& root, const std::string& channel_id,
                                        const std::string& peer, const std::string& sender_uid,
                                        const std::string& text);

// The values a reply hands to the resumed run ("reply_text", "reply_peer", "reply_channel",
// "text", "peer", "channel", and "peer_title", "reply_peer_title", "sender_uid",
// "sender_label" when the payload has them).
std::map<std::string, Json> reply_values(const std::string& channel_id, const Json& payload);

// Resumes the records on "reply", one after another, on one background thread; returns at once.
void spawn_resume_for_records(std::shared_ptr<app_state::AppState> app, const std::string& channel_id,
                              std::vector<WaitingRecord> records, const Json& payload);
// The same on the caller's thread (the background task's body).
void resume_for_records(app_state::AppState& app, const std::string& channel_id,
                        const std::vector<WaitingRecord>& records, const std::map<std::string, Json>& values);

// One pass of the sweeper at `now`; the number of records it resumed.
size_t sweep_once(app_state::AppState& app, std::chrono::system_clock::time_point now);
// Waits 15 s, sweeps, and again, until `stop`.
void run_sweeper(std::shared_ptr<app_state::AppState> app, std::stop_token stop,
                 scheduler::LoopClock clock = {});

}  // namespace workflows::waits
