// An application state over a temporary data directory with its relay registry on a manual
// clock, a fake relay on loopback, and helpers to run one session and read the frames the
// relay received.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "api/http/serve.hpp"
#include "api/state.hpp"
#include "bridge_entries/bridge_entries.hpp"
#include "core/json.hpp"
#include "fake_websocket.hpp"
#include "test_support.hpp"

namespace relay_tests {

using core::json::Json;

// The channels a test gives the session, with the inbound messages it publishes.
class FakeChannels : public bridge_entries::ChannelAccess {
 public:
  std::vector<bridge_entries::RelayChannel> channels;
  std::vector<bridge_entries::InboundMessage> published;
  std::mutex mu;

  std::vector<bridge_entries::RelayChannel> list() override {
    std::lock_guard g(mu);
    return channels;
  }
  std::optional<bridge_entries::RelayChannel> get(const std::string& id) override {
    std::lock_guard g(mu);
    for (const auto& c : channels)
      if (c.id == id) return c;
    return std::nullopt;
  }
  std::optional<Secret> secret_or_mint(const std::string& id, const std::string& fresh) override {
    std::lock_guard g(mu);
    for (auto& c : channels)
      if (c.id == id) {
        if (!c.secret_token.empty()) return Secret{c.secret_token, false};
        c.secret_token = fresh;
        return Secret{fresh, true};
      }
    return std::nullopt;
  }
  void publish_inbound(const bridge_entries::InboundMessage& m) override {
    std::lock_guard g(mu);
    published.push_back(m);
  }
};

// The SHA-256 of `text` in lower-case hexadecimal, as the system's sha256sum writes it.
std::string sha256sum(const std::string& text);

// `request` as a webhook request frame through the entry "E-api", under a fresh request id
// (returned in `id`).
Json webhook_frame(Json request, std::string& id);
// Whether `f` is the reply to request `id`.
bool is_reply_to(const Json& f, const std::string& id);

// A relay script that assigns the two app-API entries ("E-api", "E-stream") when asked.
fake_ws::Script assigning_relay();

class RelayTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes config/bridge.json with `local_port` pointing at `port` and the other members given.
  void write_config(uint16_t port, Json extra = Json::object());
  // Starts the local API server in this process (with a password when given).
  void start_local_server(std::optional<std::string> password = std::nullopt);

  // Runs one session on a thread of its own; its result arrives in `session_result`.
  void start_session();
  bool session_ended(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The frames the relay received, parsed.
  std::vector<Json> frames(const fake_ws::FakeWebSocketServer& relay) const;
  // Waits (bounded) until a received frame matches; that frame.
  std::optional<Json> wait_frame(const fake_ws::FakeWebSocketServer& relay,
                                 const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Polls `f` every 5 ms for up to `limit` (scaled).
  bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::shared_ptr<bridge_entries::BridgeRegistry> reg_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread server_thread_;
  std::thread session_;
  std::promise<bool> result_promise_;
  std::future<bool> session_result_;
};

}  // namespace relay_tests
