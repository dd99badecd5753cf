/*
 * Serves two bot endpoints from a background thread, each with its own first-in, first-out queue
 * of scripted replies. Both routes go through Impl::answer, which logs the request, takes the next
 * reply or the fallback, and writes it out. Tests push replies and read the log from their own
 * thread, so mu covers the queues and the log.
 */
#include "fake_bot_api.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <chrono>
#include <thread>

#include <httplib.h>

namespace testing_support {

struct FakeBotApi::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::deque<BotReply> updates, sends;
  std::vector<BotRequest> log;

  // The caller passes the queue by reference, but it is touched only under mu. Logging and taking
  // the reply share one lock, so concurrent requests get their replies in the order they are
  // logged.
  void answer(const httplib::Request& req, httplib::Response& res, const std::string& method,
              std::deque<BotReply>& queue, const char* fallback) {
    BotReply reply{200, fallback, false};
    {
      std::lock_guard g(mu);
      BotRequest r;
      r.method = method;
      // Group 1 of the route pattern: "/bot12:ab/getUpdates" gives "12:ab".
      r.token = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
      auto q = req.target.find('?');
      if (q != std::string::npos) r.query = req.target.substr(q + 1);
      r.content_type = req.get_header_value("Content-Type");
      r.body = req.body;
      log.push_back(std::move(r));
      if (!queue.empty()) {
        // Each scripted reply serves one request; once the queue is empty the fallback answers
        // again.
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    res.status = reply.status;
    if (reply.cut) {
      // A length is promised and nothing follows: the client sees the connection break.
      res.set_content_provider(
          64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, "application/json");
  }
};

FakeBotApi::FakeBotApi() : impl_(std::make_unique<Impl>()) {
  Impl* d = impl_.get();
  d->server.Get(R"(/bot([^/]*)/getUpdates)", [d](const httplib::Request& req, httplib::Response& res) {
    d->answer(req, res, "getUpdates", d->updates, R"({"ok":true,"result":[]})");
  });
  d->server.Post(R"(/bot([^/]*)/sendMessage)", [d](const httplib::Request& req, httplib::Response& res) {
    d->answer(req, res, "sendMessage", d->sends, R"({"ok":true,"result":{}})");
  });
  // The port is known before the thread starts, and the constructor returns only when the server
  // is running.
  d->port = d->server.bind_to_any_port("127.0.0.1");
  d->thread = std::thread([d] { d->server.listen_after_bind(); });
  while (!d->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBotApi::~FakeBotApi() {
  // The handlers hold a raw pointer to Impl, so the listener has to be stopped and joined before
  // impl_ is freed.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t FakeBotApi::port() const { return static_cast<uint16_t>(impl_->port); }
std::string FakeBotApi::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeBotApi::push_updates(BotReply reply) {
  std::lock_guard g(impl_->mu);
  impl_->updates.push_back(std::move(reply));
}
void FakeBotApi::push_send(BotReply reply) {
  std::lock_guard g(impl_->mu);
  impl_->sends.push_back(std::move(reply));
}
std::vector<BotRequest> FakeBotApi::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->log;
}
std::vector<BotRequest> FakeBotApi::requests(const std::string& method) const {
  std::vector<BotRequest> out;
  // The other overload takes the lock and returns a copy. Locking here as well would deadlock on
  // the non-recursive mutex, and moving out of the copy leaves the log intact.
  for (auto& r : requests())
    if (r.method == method) out.push_back(std::move(r));
  return out;
}

}  // namespace testing_support
