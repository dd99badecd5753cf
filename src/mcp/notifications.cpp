/*
 * Carries a tool server's own messages to subscribers and answers its requests. A connection
 * pushes notices into a NotificationQueue, and each NotificationStream runs a thread that moves
 * them into its own small buffer, from which next() reads. When that buffer is full the thread
 * waits and the backlog builds up in the queue. Streams on the same queue share its notices: a
 * value taken by one is not seen by another.
 */
#include "mcp/notifications.hpp"

namespace mcp::notifications {

std::optional<Json> pass_on(const std::string& method, const Json* params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  if (method == "notifications/resources/updated") {
    Json p = Json::object();
    // The uri is passed on whatever its JSON type, and a missing one becomes an empty string;
    // other params are dropped.
    p["uri"] = params && params->is_object() && params->contains("uri") ? (*params)["uri"] : Json("");
    out["params"] = std::move(p);
    return out;
  }
  if (method == "notifications/resources/list_changed" || method == "notifications/tools/list_changed" ||
      method == "notifications/prompts/list_changed")
    return out;
  return std::nullopt;
}

Json answer_server_request(const Json& id, const std::string& method) {
  Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (method == "ping") reply["result"] = Json::object();
  else if (method == "roots/list") reply["result"] = Json{{"roots", Json::array()}};
  else if (method == "elicitation/create") reply["result"] = Json{{"action", "decline"}};
  else reply["error"] = Json{{"code", -32601}, {"message", method}};
  return reply;
}

void NotificationQueue::push(Json value) {
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    items_.push_back(std::move(value));
    // A push adds one item, so removing one from the front restores the limit at the cost of the
    // oldest notice.
    if (items_.size() > kMaxQueued) items_.pop_front();
  }
  cv_.notify_all();
}

void NotificationQueue::end() {
  {
    std::lock_guard g(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::optional<Json> NotificationQueue::pop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // Readers queue up here until the current one clears reading_, so one at a time waits for items.
  if (!cv_.wait(lk, stop, [&] { return !reading_; })) return std::nullopt;
  reading_ = true;
  const bool got = cv_.wait(lk, stop, [&] { return !items_.empty() || ended_; });
  // Cleared on a stop as well, or the next reader would wait forever.
  reading_ = false;
  cv_.notify_all();
  if (!got || items_.empty()) return std::nullopt;
  Json v = std::move(items_.front());
  items_.pop_front();
  return v;
}

size_t NotificationQueue::size() const {
  std::lock_guard g(mu_);
  return items_.size();
}

NotificationStream::NotificationStream(std::shared_ptr<NotificationQueue> queue) : state_(std::make_shared<State>()) {
  // The thread holds its own references to the queue and the state, not to the stream object.
  forwarder_ = std::jthread([queue = std::move(queue), st = state_](std::stop_token stop) {
    while (true) {
      auto v = queue->pop(stop);
      if (!v) break;
      std::unique_lock lk(st->mu);
      if (!st->cv.wait(lk, stop, [&] { return st->items.size() < kCapacity; })) break;  // the value is lost
      st->items.push_back(std::move(*v));
      st->cv.notify_all();
    }
    std::lock_guard g(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
}

NotificationStream::~NotificationStream() {
  forwarder_.request_stop();
  if (forwarder_.joinable()) forwarder_.join();
}

std::optional<Json> NotificationStream::next(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  // done also ends the wait, so a finished stream answers at once instead of using up the limit.
  state_->cv.wait_for(lk, limit, [&] { return !state_->items.empty() || state_->done; });
  if (state_->items.empty()) return std::nullopt;
  Json v = std::move(state_->items.front());
  state_->items.pop_front();
  state_->cv.notify_all();
  return v;
}

bool NotificationStream::ended() const {
  std::lock_guard g(state_->mu);
  return state_->done && state_->items.empty();
}

size_t NotificationStream::buffered() const {
  std::lock_guard g(state_->mu);
  return state_->items.size();
}

}  // namespace mcp::notifications
