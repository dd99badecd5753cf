/*
 * Routes events from the program to their readers. A keyed emit writes the capture first, then
 * copies the event to the queues under that key, and last, with the map lock released, to the
 * broadcast when the type is on the global list. The two message helpers only build properties and
 * go through the same path, while the global entry points bypass the subscriber map. One mutex
 * guards that map for emitting, subscribing, removing and counting alike.
 */
#include "events/bus.hpp"

#include <algorithm>

#include "events/stream_capture.hpp"

namespace events {

// The length is part of the type and is repeated in the header, so adding a type means raising
// both. A length above the number of entries would leave empty texts at the end, and an empty type
// would then count as global.
const std::array<std::string_view, 39> kGlobalTypes = {
    "question.asked",       "question.replied",        "question.rejected",
    "session.created",      "session.updated",         "session.removed",
    "session.working",      "session.idle",            "session.compacted",
    "skill.setup.started",  "skill.setup.log",         "skill.setup.completed",
    "skill.setup.error",    "skill.server.started",    "skill.server.stopped",
    "skill.installed",      "skill.updated",           "skill.removed",
    "skill.feedback.received",
    "wisdom.proposal.new",
    "apptab.opened",        "apptab.updated",          "apptab.closed",
    "apptab.activated",     "apptab.undocked",         "apptab.docked",
    "group.updated",        "group.message.new",
    "modules.updated",      "debug.updated",
    "channels.updated",     "input.message.routed",
    "routine.fired",        "routine.status",
    "workflow.run.started", "workflow.run.waiting",    "workflow.run.finished",
    "secretary.pipeline_started", "secretary.manager_pairing_started",
};

bool is_global_type(std::string_view type) {
  return std::find(kGlobalTypes.begin(), kGlobalTypes.end(), type) != kGlobalTypes.end();
}

EventBus::EventBus(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

void EventBus::capture(std::string_view key, std::string_view type, const Json& properties) {
  // Repeated on each event because the first call fills the slot; later calls find it filled and
  // change nothing.
  stream_capture::init(data_dir_);
  stream_capture::append(key, type, properties);
}

void EventBus::emit(std::string_view key, std::string_view type, const Json& properties) {
  capture(key, type, properties);
  {
    std::lock_guard g(subscribers_mu_);
    auto it = subscribers_.find(key);
    if (it != subscribers_.end()) {
      auto& queues = it->second;
      // Pruning comes before sending. A queue with 9,999 unread events still gets this one; at
      // 10,000 its sender is dropped here and this event is not queued for it.
      std::erase_if(queues, [](const core::Sender<Event>& s) {
        return s.is_closed() || s.backlog() >= kSubscriberBacklog;
      });
      if (queues.empty()) {
        // A key with no queues left is removed, so has_key turns false and dead sessions do not
        // pile up in the map.
        subscribers_.erase(it);
      } else {
        // Unbounded queues: each send returns at once. A reader that left in between
        // makes its send fail, which drops that copy.
        for (const auto& q : queues) q.send(Event{std::string(type), properties});
      }
    }
  }
  if (is_global_type(type)) {
    global_.send(Event{std::string(type), properties});
    // A global type emitted under a key therefore leaves two capture lines, one under its key and
    // one under "__global".
    capture("__global", type, properties);
  }
}

void EventBus::emit_global(std::string_view type, const Json& properties) {
  capture("__global", type, properties);
  global_.send(Event{std::string(type), properties});
}

void EventBus::broadcast(std::string_view type, const Json& properties) {
  global_.send(Event{std::string(type), properties});
}

void EventBus::emit_message_part(std::string_view session_id, std::string_view message_id,
                                 const Json& part) {
  Json props = Json::object();
  props["message_id"] = std::string(message_id);
  props["part"] = part;
  emit(session_id, "message.part", props);
}

void EventBus::emit_message_update(std::string_view session_id, std::string_view message_id,
                                   std::string_view content) {
  Json props = Json::object();
  props["message_id"] = std::string(message_id);
  props["content"] = std::string(content);
  emit(session_id, "message.updated", props);
}

core::Receiver<Event> EventBus::subscribe(const std::string& key) {
  auto [tx, rx] = core::make_channel<Event>();
  // The channel is made before the lock is taken, so the mutex covers only the map change.
  std::lock_guard g(subscribers_mu_);
  subscribers_[key].push_back(std::move(tx));
  return std::move(rx);
}

void EventBus::unsubscribe(const std::string& key) {
  std::vector<core::Sender<Event>> gone;
  {
    std::lock_guard g(subscribers_mu_);
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return;
    gone = std::move(it->second);
    subscribers_.erase(it);
  }
  // The senders drop here, outside the lock; readers then end after draining.
}

size_t EventBus::subscriber_count(const std::string& key) const {
  std::lock_guard g(subscribers_mu_);
  auto it = subscribers_.find(key);
  return it == subscribers_.end() ? 0 : it->second.size();
}

bool EventBus::has_key(const std::string& key) const {
  std::lock_guard g(subscribers_mu_);
  return subscribers_.count(key) != 0;
}

}  // namespace events
