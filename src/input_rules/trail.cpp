/*
 * Keeps a bounded in-memory record of routing decisions and announces each one. record builds the
 * entry through make_entry, stores it through push and then emits its JSON form on the bus. push
 * and recent share entries_, guarded by mu_, and new entries go in at the back. Readers such as
 * list_entries and peer_history reach the trail through trail_of.
 */
#include "input_rules/trail.hpp"

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "input_rules/lookups.hpp"
#include "stores/json_files.hpp"

namespace input_rules {

Json TrailEntry::to_json() const {
  Json j = Json::object();
  j["at"] = at;
  j["channel_id"] = channel_id;
  j["peer"] = peer;
  j["peer_title"] = peer_title;
  j["sender_uid"] = sender_uid;
  j["sender_title"] = sender_title;
  j["peer_kind"] = peer_kind;
  j["sender_label"] = sender_label;
  j["mentioned"] = mentioned;
  j["reply_to"] = reply_to;
  j["reply_to_date"] = reply_to_date;
  j["random_id"] = random_id;
  j["date_ms"] = date_ms;
  j["text"] = text;
  j["decision"] = decision;
  j["note"] = note;
  j["targets"] = Json::array();
  for (const auto& t : targets) j["targets"].push_back(t);
  return j;
}

TrailEntry make_entry(app_state::AppState& app, const connectors::InboundMessage& msg, const std::string& decision,
                      const std::string& note, std::vector<std::string> targets) {
  TrailEntry e;
  e.at = stores::now_iso();
  e.channel_id = msg.channel_id;
  e.peer = msg.peer;
  e.peer_title = msg.peer_title;
  e.sender_uid = msg.sender_uid;
  e.sender_title = msg.sender_title;
  e.peer_kind = msg.peer_kind;
  // Resolved once, when the decision is recorded, so a later change of manager does not relabel
  // old entries.
  e.sender_label = sender_label(app, msg);
  e.mentioned = msg.mentioned;
  e.reply_to = msg.reply_to;
  e.reply_to_date = msg.reply_to_date;
  e.random_id = msg.random_id;
  e.date_ms = msg.date;
  // Caps the stored text, which bounds what each kept entry, and the event made from it, can hold.
  e.text = std::string(core::text::take_chars(msg.text, kTrailTextChars));
  e.decision = decision;
  e.note = note;
  e.targets = std::move(targets);
  return e;
}

void DecisionTrail::push(TrailEntry entry) {
  std::lock_guard g(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kTrailCapacity) entries_.pop_front();
}

void DecisionTrail::record(app_state::AppState& app, const connectors::InboundMessage& msg,
                           const std::string& decision, const std::string& note, std::vector<std::string> targets) {
  TrailEntry e = make_entry(app, msg, decision, note, std::move(targets));
  // Serialised before the entry is moved into the trail, since its fields cannot be relied on
  // afterwards.
  Json props = e.to_json();
  push(std::move(e));
  // Announced after the trail's lock is released, on the caller's thread: a detached task
  // could outlive the application state and its bus.
  app.bus().emit_global("input.message.routed", props);
}

// Returns copies, newest first, so callers can work on them without the lock. An empty channel id
// matches every channel, and a limit of 0 gives an empty list. With entries a1, b1, a2, a3, asking
// for 2 of channel a gives a3, a2.
std::vector<TrailEntry> DecisionTrail::recent(const std::string& channel_id, size_t limit) const {
  std::vector<TrailEntry> out;
  std::lock_guard g(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it)
    if (channel_id.empty() || it->channel_id == channel_id) out.push_back(*it);
  return out;
}

// Callers test the result for null before use and treat a missing trail as having no records.
std::shared_ptr<DecisionTrail> trail_of(app_state::AppState& app) {
  return app.services.get<DecisionTrail>(app_state::service_name::trail);
}

}  // namespace input_rules
