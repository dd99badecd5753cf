// The event bus: an event is addressed to a key (a session's id, or "group:" and a group's
// id) and reaches every live reader subscribed under that key; events of the 39 global
// types are copied to one process-wide broadcast as well, which the global event stream
// reads. Every event is written to the stream capture before it is delivered.
//
// The application state holds one EventBus (data directory, subscriber map, broadcast).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/json.hpp"

namespace events {

// One event: its dotted lower-case type and its properties (as a rule an object).
struct Event {
  std::string type;
  core::json::Json properties;
};

}  // namespace events

namespace events {

using core::json::Json;
using events::Event;

inline constexpr size_t kGlobalCapacity = 256;
// Events a keyed subscriber may leave unread. A reader that falls this far behind (a
// client that stopped reading its stream) has its queue cut off: it receives what is
// queued and then the end, and its stream closes so the client reconnects. This bounds
// the memory one stalled reader can hold.
inline constexpr size_t kSubscriberBacklog = 10'000;

// The types copied from a keyed event to the global broadcast, compared exactly.
extern const std::array<std::string_view, 39> kGlobalTypes;
bool is_global_type(std::string_view type);

class EventBus {
 public:
  explicit EventBus(std::filesystem::path data_dir);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Delivers to the key's subscribers (dropping those with kSubscriberBacklog unread
  // events) and, for a global type, to the broadcast.
  void emit(std::string_view key, std::string_view type, const Json& properties);
  // Puts an event on the broadcast only, whatever its type.
  void emit_global(std::string_view type, const Json& properties);
  // Sends straight on the broadcast without writing the capture (announcements that the
  // capture must not hold).
  void broadcast(std::string_view type, const Json& properties);
  // "message.part" with {"message_id", "part"}.
  void emit_message_part(std::string_view session_id, std::string_view message_id, const Json& part);
  // "message.updated" with {"message_id", "content"}.
  void emit_message_update(std::string_view session_id, std::string_view message_id,
                           std::string_view content);

  // A new unbounded queue under the key. The reader drops the receiver when it stops.
  core::Receiver<Event> subscribe(const std::string& key);
  // Removes the key and its queues; their readers reach the end once drained.
  void unsubscribe(const std::string& key);
  // Joins the global broadcast (receives what is sent from now on).
  core::BroadcastReceiver<Event> subscribe_global() { return global_.subscribe(); }

  // Keys currently in the subscriber map and the queues under one (for checks and tests).
  size_t subscriber_count(const std::string& key) const;
  bool has_key(const std::string& key) const;

 private:
  void capture(std::string_view key, std::string_view type, const Json& properties);

  std::filesystem::path data_dir_;
  mutable std::mutex subscribers_mu_;
  std::map<std::string, std::vector<core::Sender<Event>>, std::less<>> subscribers_;
  core::Broadcast<Event> global_{kGlobalCapacity};
};

// Free-function spellings used across the program; each forwards to the bus.
inline void emit(EventBus& bus, std::string_view key, std::string_view type, const Json& props) {
  bus.emit(key, type, props);
}
inline void emit_global(EventBus& bus, std::string_view type, const Json& props) {
  bus.emit_global(type, props);
}
inline core::Receiver<Event> subscribe(EventBus& bus, const std::string& key) { return bus.subscribe(key); }
inline void unsubscribe(EventBus& bus, const std::string& key) { bus.unsubscribe(key); }

}  // namespace events
