// Chat turns that use the channel tool, on the real server in this process (so that a
// recording plugin host for the channels' plugin connector can be registered in its
// application state) with the fake model provider on loopback: a send under the confirm
// policy asks on the session stream and is answered through the question reply endpoint;
// ignore and unignore change the process's channel store and announce "channels.updated" on
// /api/events.
#include <gtest/gtest.h>

#include "api/chat/chat.hpp"
#include "channel_doubles.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "fake_provider.hpp"
#include "session_fixture.hpp"
#include "stores/providers.hpp"

namespace session_tests {
namespace {

using testing_support::FakeReply;

class ChannelTurnTest : public SessionApiTest {
 protected:
  void SetUp() override {
    SessionApiTest::SetUp();
    if (HasFatalFailure()) return;
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake_.base_url(), "sk-test");
      s.add_model(p.id, "fake-model", "Fake Model");
    });
    // The channels live in the process's channel store; their connector belongs to the
    // recording plugin, to which the connector manager hands every send.
    channels_ = testing_support::connect_recording_plugin(*app_, {"c1", "c2"});
    ASSERT_TRUE(channels_);
    connectors::manager::of(app_->services)->with_store([](connectors::store::ChannelStore& s) {
      auto c1 = *s.get("c1");
      c1.allow_from = {"alice", "carol"};
      s.put(c1);
    });
  }

  // A turn's work after it ends (the retrospective, the title) finishes before the server goes.
  void TearDown() override {
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10 * testing_support::kTimeScale)));
    SessionApiTest::TearDown();
  }

  // The first agent step makes `calls`; every later one answers "done".
  void script(FakeReply calls) {
    auto streamed = std::make_shared<std::atomic<int>>(0);
    fake_.on_request([streamed, calls](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (!r.stream) return FakeReply::text("CONTINUE");
      if ((*streamed)++ == 0) return calls;
      return FakeReply::text("done");
    });
  }
  void chat(const std::string& sid, const std::string& guard) {
    auto r = post("/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"},
                                    {"enabled_memory", false}, {"guard", guard}});
    ASSERT_LT(r.status, 300) << r.body;
  }
  // Frames until one of `type`; its data, or null after the bound.
  Json wait_for(FrameReader& r, const std::string& type) {
    for (int i = 0; i < 200; ++i) {
      auto f = testing_support::next_frame(r, std::chrono::seconds(30 * testing_support::kTimeScale));
      if (!f) return nullptr;
      if (f->type == type) return f->data;
    }
    return nullptr;
  }
  // Everything the model was sent, as one text.
  std::string sent_to_model() const {
    std::string all;
    for (const auto& r : fake_.requests()) all += r.body;
    return all;
  }

  testing_support::FakeProvider fake_;
  std::shared_ptr<testing_support::RecordingPluginHost> channels_;
};

TEST_F(ChannelTurnTest, ConfirmedSendAsksOnTheSessionStreamAndAllowDelivers) {
  script(FakeReply::text("").with_tool_call(
      {"s1", "channel", R"({"operation":"send","channel":"c1","to":"bob","text":"the report is ready"})"}));
  const std::string sid = make_session();
  auto events = open_events("/api/sessions/" + sid + "/events");
  ASSERT_TRUE(events);
  chat(sid, "confirm");
  Json asked = wait_for(*events, "question.asked");
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["question"], "send a message to bob on channel c1 — allow it?");
  EXPECT_EQ(asked["kind"], "guard");
  EXPECT_EQ(asked["options"], Json({"Allow", "Deny"}));
  EXPECT_TRUE(channels_->deliveries().empty());  // nothing goes out while the question is open
  auto reply = post("/api/sessions/" + sid + "/questions/" + asked["request_id"].get<std::string>() + "/reply",
                    Json{{"answers", {"Allow"}}});
  EXPECT_LT(reply.status, 300) << reply.body;
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  auto d = channels_->deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].kind, "send");
  EXPECT_EQ(d[0].peer, "bob");
  EXPECT_EQ(d[0].text, "the report is ready");
  EXPECT_NE(sent_to_model().find("Message sent on 'c1': delivered to bob"), std::string::npos);
}

TEST_F(ChannelTurnTest, DeniedSendReachesNobodyButTheFirstTrustedRecipientHearsOfIt) {
  script(FakeReply::text("")
             .with_tool_call({"s1", "channel", R"({"operation":"send","channel":"c1","to":"bob","text":"secret"})"})
             .with_tool_call({"s2", "channel", R"({"operation":"SEND","channel":"c2","to":"bob","text":"secret"})"}));
  const std::string sid = make_session();
  auto events = open_events("/api/sessions/" + sid + "/events");
  ASSERT_TRUE(events);
  chat(sid, "confirm");
  for (int i = 0; i < 2; ++i) {
    Json asked = wait_for(*events, "question.asked");
    ASSERT_FALSE(asked.is_null()) << i;
    post("/api/sessions/" + sid + "/questions/" + asked["request_id"].get<std::string>() + "/reply",
         Json{{"answers", {"Deny"}}});
  }
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  // c1 alerts alice only; c2 trusts nobody, so nothing at all leaves for it.
  auto d = channels_->deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].peer, "alice");
  EXPECT_EQ(d[0].channel, "c1");
  EXPECT_TRUE(d[0].text.starts_with("Approval needed: send a message to bob on channel c1.\n")) << d[0].text;
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find("⛔ the guard refused send a message to bob on channel c1 — not approved"), std::string::npos);
  EXPECT_NE(sent.find("⛔ the guard refused send a message to bob on channel c2 — not approved"), std::string::npos);
}

TEST_F(ChannelTurnTest, IgnoreAndUnignoreSaveOnceEachAndAnnounceTheChange) {
  script(FakeReply::text("")
             .with_tool_call({"i1", "channel", R"({"operation":"ignore","channel":"c1","peer":"spammer"})"})
             .with_tool_call({"i2", "channel", R"({"operation":"ignore","channel":"c1","peer":"spammer"})"})
             .with_tool_call({"i3", "channel", R"({"operation":"unignore","channel":"c1","peer":"spammer"})"}));
  auto global = open_events("/api/events");
  ASSERT_TRUE(global);
  const std::string sid = make_session();
  auto events = open_events("/api/sessions/" + sid + "/events");
  chat(sid, "allow");
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  EXPECT_TRUE(connectors::manager::of(app_->services)->with_store([](connectors::store::ChannelStore& s) {
    return s.get("c1")->ignore.empty();
  }));
  for (int i = 0; i < 2; ++i) {
    Json updated = wait_for(*global, "channels.updated");
    ASSERT_FALSE(updated.is_null()) << i;
    EXPECT_EQ(updated, Json({{"channel", "c1"}}));
  }
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find("Peer 'spammer' is now ignored on 'c1'."), std::string::npos);
  EXPECT_NE(sent.find("Peer 'spammer' was already ignored on 'c1'."), std::string::npos);
  EXPECT_NE(sent.find("Peer 'spammer' is no longer ignored on 'c1'."), std::string::npos);
}

}  // namespace
}  // namespace session_tests
