// The decision trail: the last 60 routing decisions of every channel together, in memory
// only. Each recorded decision is also announced as "input.message.routed" on the global bus.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/types.hpp"
#include "core/json.hpp"

namespace app_state { struct AppState; }

namespace input_rules {

using core::json::Json;

struct TrailEntry {
  std::string at;
  std::string channel_id;
  std::string peer;
  std::string peer_title;
  std::string sender_uid;
  std::string sender_title;
  std::string peer_kind;
  std::string sender_label;
  bool mentioned = false;
  std::string reply_to;
  std::string reply_to_date;
  std::string random_id;
  std::string date_ms;
  std::string text;  // the first 200 characters
  std::string decision;
  std::string note;
  std::vector<std::string> targets;

  // All 17 keys, always present, in field order.
  Json to_json() const;
};

inline constexpr size_t kTrailCapacity = 60;
inline constexpr size_t kTrailTextChars = 200;

class DecisionTrail {
 public:
  // Appends the decision (the oldest entry leaves past 60), then announces it.
  void record(app_state::AppState& app, const connectors::InboundMessage& msg, const std::string& decision,
              const std::string& note, std::vector<std::string> targets = {});
  // Newest first; an empty channel id selects every channel.
  std::vector<TrailEntry> recent(const std::string& channel_id, size_t limit) const;

  // Appends an already built entry (what record does after building it); the entry as stored.
  void push(TrailEntry entry);

 private:
  mutable std::mutex mu_;
  std::deque<TrailEntry> entries_;
};

// The trail registered in the application state; null when there is none.
std::shared_ptr<DecisionTrail> trail_of(app_state::AppState& app);

// Builds an entry for the message (without touching any trail): the message's fields, the
// sender label, the text cut to 200 characters and the current time.
TrailEntry make_entry(app_state::AppState& app, const connectors::InboundMessage& msg, const std::string& decision,
                      const std::string& note, std::vector<std::string> targets);

}  // namespace input_rules
