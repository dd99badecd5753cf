/*
 * Matches JSON-RPC answers to blocked callers. request files an entry in pending_ under a fresh
 * id, sends the message and sleeps on that entry until handle, running on the service thread,
 * fills in the outcome. When the transport ends or breaks, serve calls fail_all, which records the
 * cause and completes whatever is still open. mu_ guards pending_, next_id_, ended_ and the
 * outcomes, and is not held while sending. list_all is built on request, one round trip per page.
 */
#include "mcp/rpc.hpp"

#include <set>

namespace mcp::rpc {

// The thread starts in the body, once the members it uses exist: serve needs the transport, the
// queue and the lock at once.
RpcClient::RpcClient(std::unique_ptr<transport::Transport> t) : transport_(std::move(t)) {
  service_ = std::thread([this] { serve(); });
}

RpcClient::~RpcClient() {
  close();
  if (service_.joinable()) service_.join();
  notifications_->end();
}

// Closing the transport makes a waiting receive return, which lets serve finish; without that the
// join in the destructor would hang.
void RpcClient::close() {
  std::call_once(close_once_, [this] { transport_->close(); });
  fail_all("Transport closed");
}

std::optional<std::string> RpcClient::ended() const {
  std::lock_guard g(mu_);
  return ended_;
}

// The first cause stays: if the transport broke with its own error, a later close does not replace
// it. Later requests are refused with the same text.
void RpcClient::fail_all(const std::string& cause) {
  std::lock_guard g(mu_);
  if (!ended_) ended_ = cause;
  for (auto& [id, p] : pending_) {
    if (!p->outcome) p->outcome = core::Result<Json>(core::Error(*ended_));
    p->cv.notify_one();
  }
  pending_.clear();
}

void RpcClient::serve() {
  while (true) {
    auto next = transport_->receive();
    if (!next.ok()) {
      fail_all(next.error().message);
      notifications_->end();
      return;
    }
    if (!next.value()) {
      fail_all("Transport closed");
      notifications_->end();
      return;
    }
    auto msg = core::json::parse(**next);
    if (!msg.ok()) continue;  // not a protocol message (a server's stray output)
    if (msg->is_array()) {
      for (auto& m : *msg) handle(std::move(m));
    } else {
      handle(std::move(*msg));
    }
  }
}

void RpcClient::handle(Json msg) {
  if (!msg.is_object()) return;
  // A method marks a message the server began: with an id it is a request, without one a
  // notification. Testing this first keeps a server request whose id equals one of ours from
  // completing our entry.
  if (msg.contains("method")) {
    const std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
    if (!msg.contains("id")) {
      const Json* params = msg.contains("params") ? &msg["params"] : nullptr;
      if (auto v = notifications::pass_on(method, params)) notifications_->push(std::move(*v));
      return;
    }
    (void)transport_->send(core::json::dump_compact(notifications::answer_server_request(msg["id"], method)));
    return;
  }
  if (!msg.contains("id") || !msg["id"].is_number_integer()) return;
  const int64_t id = msg["id"].get<int64_t>();
  // Keeps the entry alive after its removal from the map, so the condition variable still exists
  // when it is notified outside the lock, even if the caller has already returned.
  std::shared_ptr<Pending> p;
  {
    std::lock_guard g(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // abandoned or unknown
    p = it->second;
    pending_.erase(it);
    if (msg.contains("error")) {
      const Json& e = msg["error"];
      // Code -32601, message "nope" and data 5 read "Mcp error: -32601: nope(5)"; a missing code
      // shows as 0.
      std::string text = "Mcp error: ";
      if (e.is_object()) {
        text += e.contains("code") ? core::json::dump_compact(e["code"]) : "0";
        text += ": ";
        text += e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
        if (e.contains("data")) text += "(" + core::json::dump_compact(e["data"]) + ")";
      } else {
        text += core::json::dump_compact(e);
      }
      p->outcome = core::Result<Json>(core::Error(text));
    } else if (msg.contains("result")) {
      p->outcome = core::Result<Json>(std::move(msg["result"]));
    } else {
      p->outcome = core::Result<Json>(core::Error("Unexpected response type"));
    }
  }
  p->cv.notify_one();
}

core::Result<Json> RpcClient::request(const std::string& method, std::optional<Json> params,
                                      std::optional<std::chrono::milliseconds> limit) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard g(mu_);
    if (ended_) return core::Error(*ended_);
    id = next_id_++;
    // Filed before sending, since the answer can arrive before send returns and handle would drop
    // it as unknown.
    pending_[id] = p;
  }
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) msg["params"] = std::move(*params);
  if (auto sent = transport_->send(core::json::dump_compact(msg)); !sent.ok()) {
    std::lock_guard g(mu_);
    pending_.erase(id);
    // An answer, or the cause given to fail_all, may have come in while send was failing; it takes
    // precedence over the send error.
    if (p->outcome) return std::move(*p->outcome);
    return core::Error("Transport send error: " + sent.error().message);
  }
  std::unique_lock lk(mu_);
  auto done = [&] { return p->outcome.has_value(); };
  if (limit) {
    if (!p->cv.wait_for(lk, *limit, done)) {
      pending_.erase(id);
      return core::Error("request timed out", kTimedOut);
    }
  } else {
    p->cv.wait(lk, done);
  }
  return std::move(*p->outcome);
}

core::Status RpcClient::notify(const std::string& method, std::optional<Json> params) {
  Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (params) msg["params"] = std::move(*params);
  if (auto sent = transport_->send(core::json::dump_compact(msg)); !sent.ok())
    return core::fail("Transport send error: " + sent.error().message);
  return {};
}

core::Result<std::vector<Json>> RpcClient::list_all(const std::string& method, const std::string& key) {
  std::vector<Json> items;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (size_t page = 0;; ++page) {
    if (page == kMaxPages) return core::fail("the server sent more than 10000 pages");
    std::optional<Json> params;
    if (cursor) params = Json{{"cursor", *cursor}};
    auto r = request(method, std::move(params));
    if (!r.ok()) return std::move(r).error();
    Json& res = *r;
    if (!res.is_object()) return core::fail("Unexpected response type");
    if (res.contains(key) && res[key].is_array())
      for (auto& it : res[key]) items.push_back(std::move(it));
    if (!res.contains("nextCursor") || !res["nextCursor"].is_string()) return items;
    cursor = res["nextCursor"].get<std::string>();
    // Cursors a, b, a fail after the third page instead of looping; the items gathered so far are
    // not returned.
    if (!seen.insert(*cursor).second) return core::fail("the server repeated the page cursor '" + *cursor + "'");
  }
}

}  // namespace mcp::rpc
