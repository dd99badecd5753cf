// The outbound road of the connector manager: the order of its checks, the path each runtime
// takes for sends and interface calls, webhook replies to a loopback receiver, relay frames on
// a session's queue, and plugin connector calls through a plugin host.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

#include "app_state/app_state.hpp"
#include "bridge_entries/registry.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "fake_bot_api.hpp"
#include "test_support.hpp"
#include "tools/channel_seams.hpp"

namespace {

using connectors::Channel;
using core::json::Json;
using testing_support::write_file;

// A loopback receiver of webhook replies: answers each POST with the next scripted status.
class Receiver {
 public:
  // Returns only once the server is running, so url() can be used at once and a very short test
  // cannot call stop() before listening has begun.
  Receiver() {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test reads and changes the same fields, so
      // each side takes the mutex.
      std::lock_guard g(mu_);
      bodies_.push_back(req.body);
      res.status = status_;
      // A 204 response carries no body, so the reply text is set only for other statuses.
      if (status_ != 204) res.set_content(reply_, "text/plain");
    });
    // Port 0 semantics: the system picks a free port, so receivers of parallel test runs do not
    // collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The server has to stop first: listen_after_bind() returns only then, and the join would
  // otherwise wait forever.
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // The status and text stay in force for all later posts until the next call.
  void answer(int status, std::string body = "") {
    std::lock_guard g(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  // Hands out a copy, so that the test can compare it while the server may still be adding bodies.
  std::vector<std::string> bodies() {
    std::lock_guard g(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 204;
  std::string reply_;
  std::vector<std::string> bodies_;
};

// The plugin manager as the connector runtime sees it; records what it was asked.
class RecordingPluginHost final : public connectors::PluginHost {
 public:
  // Knows two plugins. "nobody" is not among them, which gives the tests a plugin runtime without
  // an owner.
  bool installed(const std::string& name) override { return name == "vodirerad-azider" || name == "shop"; }
  void ensure_started(const std::string& name) override { started.push_back(name); }
  core::Result<Json> call(const std::string& name, const std::string& method, const std::string& path,
                          const Json& body) override {
    // Joins the whole call into one line, with the JSON body last; tests find the body at the
    // first brace.
    calls.push_back(name + " " + method + " " + path + " " + core::json::dump_compact(body));
    return answer;
  }
  std::vector<std::string> started, calls;
  // The reply to every call until a test replaces it.
  Json answer = Json::parse(R"({"ok":true,"result":{"id":9}})");
};

class OutboundTest : public testing_support::DataDirTest {
 protected:
  // Writes the connector manifests before the application is created, so that they are in place
  // when the manager comes up. "ghost" is left out on purpose: it is the connector that is not
  // installed.
  void SetUp() override {
    DataDirTest::SetUp();
    connector("telegram", "");
    connector("side", "sidecar");
    connector("plug", "plugin:shop");
    connector("mobile", "plugin:mobile");
    connector("ghostly", "plugin:nobody");
    app = app_state::AppState::new_in_dir(dir());
    channels = connectors::manager::of(app->services);
  }
  void connector(const std::string& name, const std::string& runtime) {
    std::string toml = "name = \"" + name + "\"\n";
    // An empty runtime leaves the line out of the manifest, so the connector falls back to the
    // default runtime, as telegram does here.
    if (!runtime.empty()) toml += "runtime = \"" + runtime + "\"\n";
    write_file(dir() / "config" / "ai" / "connectors" / name / "connector.toml", toml);
  }
  // Stores a channel and returns a reference to the single kept_ slot. The next add() overwrites
  // that slot, so earlier references then show the newer channel. Changes made through the
  // reference reach the store only with put(), which must come before the next add().
  Channel& add(const std::string& id, const std::string& connector, Json config = Json::object()) {
    Channel ch = Channel::discovered(id, connector, id, std::move(config));
    channels->with_store([&](connectors::store::ChannelStore& s) { s.put(ch); });
    kept_ = ch;
    return kept_;
  }
  void put(const Channel& ch) {
    channels->with_store([&](connectors::store::ChannelStore& s) { s.put(ch); });
  }
  // Folds success and failure into one string, so that a table can hold either: "ok: delivered" or
  // the bare error message.
  std::string send(const std::string& id, const std::string& to = "42", const std::string& text = "hi") {
    auto r = channels->send(*app, id, to, text);
    return r ? "ok: " + *r : r.error().message;
  }
  std::string call(const std::string& id, const std::string& interface, Json args) {
    auto r = channels->call_interface(*app, id, interface, std::move(args));
    return r ? "ok: " + *r : r.error().message;
  }

  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<connectors::manager::ConnectorManager> channels;
  Channel kept_;
};

TEST_F(OutboundTest, AnEmptyStoreNamesNoChannels) {
  EXPECT_EQ(send("x"), "unknown channel 'x' (connected: no channels are connected)");
  EXPECT_EQ(call("x", "reply", Json::object()), "unknown channel 'x' (connected: no channels are connected)");
}

TEST_F(OutboundTest, SendTakesOnePathByRuntime) {
  testing_support::FakeBotApi bot;
  add("tg", "telegram", {{"token_ref", "T"}, {"base_url", bot.base_url()}});
  // Disabled and without an installed connector at once, so the answer shows which check comes
  // first.
  Channel off = add("off", "ghost");
  off.enabled = false;
  put(off);
  add("ghost", "ghost");
  add("side", "side");
  add("hook", "generic-webhook", {{"reply_url", "http://127.0.0.1:9/"}});
  add("relay", "zelm-bridge-entry");
  add("plug", "plug");
  add("nobody", "ghostly");
  add("web", "secretary-webapp", {{"webapp", "bale"}});
  add("net", "webapp-network", {{"webapp", "bale"}});
  struct Case {
    std::string id, want;
  };
  // Ids match exactly, so other letter case or a leading blank makes them unknown. The list of
  // connected channels is sorted and includes the disabled one. A disabled channel is reported
  // before its missing connector, and the sidecar is refused before any token is looked for.
  const std::vector<Case> cases = {
      {"TG", "unknown channel 'TG' (connected: ghost, hook, net, nobody, off, plug, relay, side, tg, web)"},
      {" tg", "unknown channel ' tg' (connected: ghost, hook, net, nobody, off, plug, relay, side, tg, web)"},
      {"off", "channel 'off' is disabled"},
      {"ghost", "connector 'ghost' not installed"},
      {"side", "sidecar outbound not wired yet — use a native connector"},
      // The webhook and relay connectors, and a plugin runtime without a plugin host, take the bot path.
      {"hook", "no token configured for channel 'hook'"},
      {"relay", "no token configured for channel 'relay'"},
      {"plug", "no token configured for channel 'plug'"},
      {"nobody", "no token configured for channel 'nobody'"},
      {"web", "unknown web app 'bale' — it may have been removed"},
      {"net", "channel 'net' has no webapp binding"},
      {"tg", "ok: delivered"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.id), c.want) << c.id;
  // Quoting values change nothing on the bot path; an empty recipient and text pass on.
  auto r = channels->send_reply(*app, "tg", "", "", "77", "1700000000000");
  ASSERT_TRUE(r);
  auto sent = bot.requests("sendMessage");
  // One request comes from the table's last case and one from the reply just sent; the failed
  // cases reached no bot.
  ASSERT_EQ(sent.size(), 2u);
  // Neither the quoted message id nor its date shows up in the body.
  EXPECT_EQ(sent[1].body, R"({"chat_id":"","text":"","disable_web_page_preview":true})");
}

TEST_F(OutboundTest, PluginRuntimesGoToTheOwningPlugin) {
  auto host = std::make_shared<RecordingPluginHost>();
  // With a host registered, the same "plug" connector that asked for a bot token in the previous
  // test is now served by its plugin.
  ASSERT_TRUE(app->services
                  .add(app_state::Service::of<connectors::PluginHost>(std::string(connectors::kPluginHostService), host))
                  .ok());
  add("plug", "plug", {{"k", "v"}});
  add("phone", "mobile");
  EXPECT_EQ(send("plug", "7", "yo"), "ok: {\"id\":9}");
  // The ok flag must be the boolean true; as text it counts as failure, and the error field
  // becomes the message.
  host->answer = Json::parse(R"({"ok":"true","error":"nope"})");
  EXPECT_EQ(call("phone", "send_message", {{"to", "7"}}), "nope");  // the text set a plugin connector gets
  // The last add() was for "phone", so the slot still holds that channel and can be extended and
  // stored again.
  Channel phone = kept_;
  phone.capabilities.interfaces.push_back(connectors::InterfaceDef{"dial", "", "", {}});
  put(phone);
  EXPECT_EQ(call("phone", "dial", {{"n", 1}}), "nope");
  host->answer = Json::parse(R"({"ok":true})");
  // A success without a result is reported as null rather than as an error.
  EXPECT_EQ(call("phone", "dial", Json::array()), "ok: null");
  // One send and three interface calls; the two that answered "nope" did reach the plugin.
  ASSERT_EQ(host->calls.size(), 4u);
  Json first = Json::parse(host->calls[0].substr(host->calls[0].find('{')));
  EXPECT_TRUE(host->calls[0].starts_with("shop POST /connector/send {\"channel\":{\"id\":\"plug\""));
  EXPECT_EQ(first["channel"]["config"], Json::parse(R"({"k":"v"})"));
  // The plugin gets the whole channel record, not just its id and config, so a field added to that
  // record changes this count.
  EXPECT_EQ(first["channel"].size(), 13u);
  EXPECT_EQ(first["to"], "7");
  EXPECT_EQ(first["text"], "yo");
  // The runtime names "mobile", but the call goes to the plugin vodirerad-azider, while "shop" is
  // addressed by its own name.
  EXPECT_TRUE(host->calls[2].starts_with("vodirerad-azider POST /connector/call {\"channel\":"));
  EXPECT_NE(host->calls[2].find(R"("interface":"dial","args":{"n":1}})"), std::string::npos);
  // The plugin is asked to start for every call, even when it was used just before.
  EXPECT_EQ(host->started, (std::vector<std::string>{"shop", "vodirerad-azider", "vodirerad-azider", "vodirerad-azider"}));
}

// Goes through the checks of an interface call in their order, then through the branch each
// runtime takes.
TEST_F(OutboundTest, InterfaceCallsCheckInOrderAndTakeTheirRuntimeBranch) {
  testing_support::FakeBotApi bot;
  // This and the references below all name the one kept_ slot, which is why each channel is stored
  // before the next one is added.
  Channel& tg = add("tg", "telegram", {{"token_ref", "T"}, {"base_url", bot.base_url()}});
  tg.capabilities.interfaces = {connectors::InterfaceDef{"send_message", "", "", {}},
                                connectors::InterfaceDef{"poke", "", "", {}}};
  put(tg);
  Channel off = add("off", "ghost");
  off.enabled = false;
  put(off);
  Channel& ghost = add("ghost", "ghost");
  ghost.capabilities.interfaces = {connectors::InterfaceDef{"x", "", "", {}}};
  put(ghost);
  Channel& side = add("side", "side");
  side.capabilities.interfaces = {connectors::InterfaceDef{"x", "", "", {}}};
  put(side);
  Channel& plug = add("nobody", "ghostly");
  plug.capabilities.interfaces = {connectors::InterfaceDef{"x", "", "", {}}};
  put(plug);
  struct Case {
    std::string id, interface;
    Json args;
    std::string want;
  };
  // Each case fails at one check while passing those before it: disabled, then undeclared
  // interface, then missing connector, then runtime. For the native call, 'to' must be text, so 42
  // is refused like a missing value, and an array holds no 'to' at all. Without a text, an empty
  // one is sent.
  const std::vector<Case> cases = {
      {"off", "undeclared", Json::object(), "channel 'off' is disabled"},
      {"ghost", "y", Json::object(), "channel 'ghost' does not expose interface 'y' (available: x)"},
      {"ghost", "x", Json::object(), "connector 'ghost' not installed"},
      {"side", "x", Json::object(), "interface call not supported for runtime 'sidecar'"},
      {"nobody", "x", Json::object(), "interface call not supported for runtime 'plugin:nobody'"},
      {"tg", "poke", Json::object(), "native interface 'poke' not implemented"},
      {"tg", "send_message", {{"to", 42}, {"text", "a"}}, "interface send_message: 'to' is required"},
      {"tg", "send_message", Json::array(), "interface send_message: 'to' is required"},
      {"tg", "send_message", {{"to", "42"}}, "ok: delivered"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.id, c.interface, c.args), c.want) << c.id << " " << c.interface;
  auto sent = bot.requests("sendMessage");
  // Only the last case got as far as the bot; the refused calls sent nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"chat_id":"42","text":"","disable_web_page_preview":true})");
}

TEST_F(OutboundTest, WebhookRepliesPostThePayloadAndFailWithoutAnAddress) {
  Receiver hook;
  Channel& h = add("hook", "generic-webhook", {{"reply_url", hook.url()}});
  h.capabilities.interfaces.push_back(connectors::InterfaceDef{"send_webhook", "", "", {}});
  put(h);
  add("bare", "generic-webhook");
  // A reply address that is a number counts as none, the same as leaving it out.
  add("odd", "generic-webhook", {{"reply_url", 5}});
  // Only the payload is posted and its neighbours are dropped. Without a payload key, as in the
  // next call, the whole argument object is the body, while an explicit null is still a payload
  // and goes out as null.
  EXPECT_EQ(call("hook", "reply", {{"payload", {{"a", 1}}}, {"other", true}}), "ok: delivered");
  EXPECT_EQ(call("hook", "send_webhook", {{"text", "whole"}}), "ok: delivered");
  EXPECT_EQ(call("hook", "reply", {{"payload", nullptr}}), "ok: delivered");
  hook.answer(500, "boom");
  // A status of 500 is a failure, and the receiver's response text becomes the reason.
  EXPECT_EQ(call("hook", "reply", {{"payload", "x"}}), "webhook reply failed: boom");
  // The failed post is in the list too, and a text payload goes out as a JSON string with its
  // quotes.
  EXPECT_EQ(hook.bodies(), (std::vector<std::string>{R"({"a":1})", R"({"text":"whole"})", "null", R"("x")"}));
  // The channel declared only send_webhook itself; reply is there as well without being declared.
  EXPECT_EQ(call("hook", "ping", Json::object()), "channel 'hook' does not expose interface 'ping' (available: reply, send_webhook)");
  // Nothing would hold or send a payload without a reply address: that is no success.
  EXPECT_EQ(call("bare", "reply", {{"payload", 1}}), "channel 'bare' has no reply_url — nothing was sent");
  EXPECT_EQ(call("odd", "reply", {{"payload", 1}}), "channel 'odd' has no reply_url — nothing was sent");
  // The slot holds "odd", the last channel added, which now gets an address.
  Channel gone = kept_;
  {
    // The receiver is destroyed at the end of the block, which leaves an address where nothing
    // listens any more. The post then fails to connect, and only the start of the message is
    // compared, as the rest depends on the connection error.
    Receiver closed;
    gone.config["reply_url"] = closed.url();
  }
  put(gone);
  EXPECT_TRUE(call("odd", "reply", {{"payload", 1}}).starts_with("webhook reply failed: "));
}

TEST_F(OutboundTest, RelayChannelsQueueAFrameOnTheSession) {
  Receiver hook;
  Channel& relay = add("relay", "generic-webhook", {{"reply_url", hook.url()}});
  // The mode takes precedence over the connector's usual way: with "bridge" a reply goes to the
  // session's queue, although the channel also has a reply address.
  relay.connection.mode = "bridge";
  put(relay);
  // Without a session's queue the call fails at once; it does not fall back to the reply address.
  EXPECT_EQ(call("relay", "reply", {{"payload", {{"a", 1}}}}), "bridge not connected");
  auto reg = bridge_entries::registry(*app);
  auto queue = std::make_shared<bridge_entries::FrameQueue>(1 << 20, [] {});
  reg->outbound.set(queue);
  EXPECT_EQ(call("relay", "reply", {{"payload", {{"a", 1}}}}), "ok: queued on bridge");
  // The frame wraps the payload with the channel id, so the other end can tell which channel it
  // belongs to.
  EXPECT_EQ(queue->try_pop(), std::optional<std::string>(R"({"type":"entry.outbound","channel_id":"relay","body":{"a":1}})"));
  // A closed queue is still registered, so the failure now comes from pushing the frame and has a
  // different message than a missing session.
  queue->close();
  EXPECT_EQ(call("relay", "reply", {{"payload", 2}}), "bridge send failed");
  // Neither the queued frame nor the two failures led to a post.
  EXPECT_TRUE(hook.bodies().empty());
}

TEST_F(OutboundTest, TheChannelToolsSendThroughTheManager) {
  testing_support::FakeBotApi bot;
  add("tg", "telegram", {{"token_ref", "T"}, {"base_url", bot.base_url()}});
  // Fetches the delivery service that the tools use, to show that it leads to the same manager and
  // store as the direct calls above.
  auto delivery = app->services.get<tools::ChannelDelivery>(tools::seam_name::channel_delivery);
  ASSERT_TRUE(delivery);
  auto r = delivery->send("tg", "5", "from the tool");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "delivered");
  auto missing = delivery->call_interface("nope", "x", Json::object());
  ASSERT_FALSE(missing);
  // The manager's own error text passes through the service unchanged.
  EXPECT_EQ(missing.error().message, "unknown channel 'nope' (connected: tg)");
}

}  // namespace
