// The embedded plugin's HTTP endpoint, apart from its server: the hand-over records and
// queues between the endpoint and the engine, the answer made of a script's reply, the query
// reader and the Google sign-in page.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plugins::quickjs {

inline constexpr size_t kMaxRequestBody = 16777216;
inline constexpr size_t kRequestQueue = 64;
inline constexpr size_t kCallbackQueue = 16;

// One request handed to the engine. `reply` is called at most once, on the engine thread.
struct DispatchReq {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::function<void(int, std::string)> reply;
};

// A bounded queue of one thread (the engine thread): a sender finding it full waits in line
// and is let in, in order, as the receiver takes items. After `close` nothing more is taken
// in and waiting senders are told so.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  // `queued(true)` once the item is in the queue, `queued(false)` when the queue was closed
  // first. `ready` is called whenever an item comes in.
  void send(T item, std::function<void(bool)> queued) {
    if (closed_) {
      if (queued) queued(false);
      return;
    }
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      if (queued) queued(true);
      if (ready_) ready_();
      return;
    }
    waiting_.emplace_back(std::move(item), std::move(queued));
  }
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    if (!waiting_.empty()) {
      auto [item, queued] = std::move(waiting_.front());
      waiting_.pop_front();
      items_.push_back(std::move(item));
      if (queued) queued(true);
    }
    return out;
  }
  void close() {
    closed_ = true;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [item, queued] : waiting)
      if (queued) queued(false);
  }
  void on_ready(std::function<void()> ready) { ready_ = std::move(ready); }
  size_t size() const { return items_.size(); }
  size_t waiting() const { return waiting_.size(); }

 private:
  size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<std::pair<T, std::function<void(bool)>>> waiting_;
  std::function<void()> ready_;
};

// The value of the first `name=` member of a raw query, percent-decoded ("+" stays "+");
// empty when absent, valueless or not UTF-8 once decoded.
std::string query_param(std::string_view query, std::string_view name);

// The answer of a script's reply text: JSON has its `__status` member (100 to 999, an
// integer) taken as the status and removed, and is sent compact; other text goes as it is.
std::pair<int, std::string> answer_from_text(const std::string& text);
// "application/json" for a body starting with "{" or "[", else plain UTF-8 text.
std::string_view content_type_for(std::string_view body);
// {"ok":false,"error":<message>}
std::string error_body(std::string_view message);

// The page the browser lands on at the end of a Google sign-in.
const std::string& sign_in_page();

}  // namespace plugins::quickjs
