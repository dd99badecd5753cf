// A real `tolvane manager` with a server password and sharing on, connected to the fake relay:
// webhook requests and event subscriptions travel through it as an outside caller's would.
#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "fake_websocket.hpp"
#include "core/base64.hpp"
#include "manager_fixture.hpp"
#include "relay_fixture.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;

using relay_tests::assigning_relay;

// The manager runs as a child process, so these tests can judge it only by the frames that
// `relay_` records. Each test calls `start_with_relay` first and then uses `call` or raw frames.
class RelayManagerTest : public ManagerWithFakeTest {
 protected:
  // Parsing doesn't throw: malformed text becomes a discarded value, which is why readers check
  // `is_object()` before using members.
  std::vector<Json> frames() const {
    std::vector<Json> out;
    for (const auto& t : relay_.received()) out.push_back(Json::parse(t, nullptr, false));
    return out;
  }
  // Each poll rescans everything received so far, so a frame that came before the call also counts
  // and the earliest match wins. Nothing is returned on timeout.
  std::optional<Json> wait_frame(const std::function<bool(const Json&)>& match) {
    std::optional<Json> found;
    eventually([&] {
      for (const auto& f : frames())
        if (f.is_object() && match(f)) return found = f, true;
      return false;
    });
    return found;
  }
  // `webhook_frame` fills `id` before the search starts. Because the id is new, scanning old
  // frames can't pick up the reply to an earlier request.
  std::optional<Json> call(Json request) {
    std::string id;
    relay_.send({fake_ws::Frame::text(relay_tests::webhook_frame(std::move(request), id).dump())});
    return wait_frame([&](const Json& f) { return relay_tests::is_reply_to(f, id); });
  }
  // The config and the page are written before the child starts, since it is pointed at them
  // through HOME and TOLVANE_DIST.
  void start_with_relay() {
    Json cfg = {{"local_port", relay_.port()}, {"share", {{"enabled", true}, {"name", "Desk"}}}};
    testing_support::write_file(bridge_config::config_path(dir()), cfg.dump());
    std::filesystem::create_directories(dir() / "ui");
    testing_support::write_file(dir() / "ui" / "index.html", "<html><body>TolVane</body></html>");
    manager_ = std::make_unique<core::process::Child>(
        start({"manager", "--port", port_text()},
              {{"HOME", dir().string()}, {"TOLVANE_SERVER_PASSWORD", "pw-9"}, {"TOLVANE_DIST", (dir() / "ui").string()}},
              core::process::Stdio::Null, core::process::Stdio::Null));
    ASSERT_TRUE(wait_manager_up(30, "pw-9"));
    // Waiting for both entries in the advertisement matters: the tests address "E-api" and
    // "E-stream", which mean nothing to the manager until they are assigned.
    ASSERT_TRUE(wait_frame([](const Json& f) {
      return f.value("type", "") == "share.publish" && f.contains("api_entry") && f.contains("stream_entry");
    })) << "the manager connected, asked for its entries and advertised them";
  }

  fake_ws::FakeWebSocketServer relay_{fake_ws::Options{.script = assigning_relay()}};
};

TEST_F(RelayManagerTest, WebhookRequestsThroughTheRelay) {
  start_with_relay();
  auto health = call({{"method", "GET"}, {"path", "/api/health"}});
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["status"], 200);
  // Comparing the dumped text fixes the member order and rules out extra members.
  EXPECT_EQ((*health)["body"].dump(), R"({"status":"ok","role":"manager"})");

  auto page = call({{"path", "/"}});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["body"]["_encoding"], "base64");
  // `rfind(..., 0) == 0` is a prefix test, so a charset after the type is accepted.
  EXPECT_EQ((*page)["body"]["content_type"].get<std::string>().rfind("text/html", 0), 0u);
  EXPECT_EQ((*page)["body"]["data"], core::base64_encode("<html><body>TolVane</body></html>"));

  auto away = call({{"path", "@127.0.0.2:9/x"}});
  ASSERT_TRUE(away);
  EXPECT_EQ((*away)["status"], 502);
  EXPECT_EQ((*away)["body"]["error"], "local proxy error: path must begin with /");
}

TEST_F(RelayManagerTest, EventsAndShareRequestsThroughTheRelay) {
  start_with_relay();
  Json sub = {{"type", "channel.inbound"}, {"transport", "socket"}, {"entry_id", "E-stream"}, {"upstream_id", "up-1"},
              {"body", {{"type", "subscribe_global"}}}};
  relay_.send({fake_ws::Frame::text(sub.dump())});
  // Sessions made and removed through the webhook entry until the subscription has relayed the
  // removal's event.
  std::optional<Json> created;
  // Subscribing is asynchronous, and a removal that happens before the stream is open is missed.
  // Each poll therefore makes and removes another session.
  ASSERT_TRUE(eventually([&] {
    auto made = call({{"method", "POST"}, {"path", "/api/sessions"},
                      {"headers", {{"content-type", "application/json"}}}, {"body", {{"title", "relayed"}}}});
    if (made && (*made)["body"].contains("id"))
      (void)call({{"method", "DELETE"}, {"path", "/api/sessions/" + (*made)["body"]["id"].get<std::string>()}});
    for (const auto& f : frames())
      if (f.is_object() && f.value("upstream_id", "") == "up-1" && f["body"]["event"] == "session.removed") return created = f, true;
    return false;
  }));
  ASSERT_TRUE((*created)["body"]["data"].is_string());
  // The event's data travels as a string that itself holds JSON, hence the second parse.
  EXPECT_TRUE(Json::parse((*created)["body"]["data"].get<std::string>()).is_object());

  // Two connect requests under one id reach /api/events twice.
  std::string req = R"({"type":"share.connect_request","request_id":"q-7","requester_name":"Other"})";
  relay_.send({fake_ws::Frame::text(req), fake_ws::Frame::text(req)});
  EXPECT_TRUE(eventually([&] {
    size_t n = 0;
    for (const auto& f : frames())
      if (f.is_object() && f.value("upstream_id", "") == "up-1" && f["body"]["event"] == "bridge.share.request") ++n;
    // The count must be two: a request merged with its duplicate by id would leave it at one.
    return n == 2;
  }));
}

}  // namespace
