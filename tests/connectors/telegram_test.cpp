// The bot channel against a loopback Bot API: the token and address rules, sendMessage and its
// failures, and the poll loop on a manual clock (offsets, the saved state, the pauses).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/telegram_api.hpp"
#include "fake_bot_api.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using connectors::Channel;
using core::json::Json;
using testing_support::BotReply;
using testing_support::FakeBotApi;
namespace tg = connectors::telegram_api;

// Contains the word SECRET so that a test can search error messages for a leaked token.
constexpr const char* kToken = "123456:SECRET-token";

class TelegramTest : public testing_support::DataDirTest {
 protected:
  // The base SetUp comes first because dir() is needed to build the app. The token is stored under
  // "tg", the name that "secret:tg" refers to.
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    channels = connectors::manager::of(app->services);
    app->secrets.with([](secrets::FileSecrets& s) { s.set("tg", kToken); });
  }
  Channel bot(Json config) {
    Channel ch = Channel::discovered("tg", "telegram", "Bot", std::move(config));
    ch.workspace = "w1";
    return ch;
  }
  // Names the token by reference and points base_url at the loopback server, so the tests using it
  // do not contact the public service.
  Channel fake_bot() {
    Json config = Json::object();
    config["token_ref"] = "secret:tg";
    config["base_url"] = fake.base_url();
    return bot(config);
  }

  // Declared first and so destroyed last, after the app and the manager have released their
  // references.
  FakeBotApi fake;
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<connectors::manager::ConnectorManager> channels;
};

TEST_F(TelegramTest, TokenAndAddressRules) {
  struct Case {
    Json config;
    std::string token;  // "" means the failure
  };
  // A token_ref counts only if it is a non-empty text. It is taken literally unless it begins with
  // "secret:", in which case the rest is looked up among the secrets; an unknown name fails with
  // the same message as no token_ref at all.
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {{{"token_ref", 5}}, ""},
      {{{"token_ref", ""}}, ""},
      {{{"token_ref", "plain-token"}}, "plain-token"},
      {{{"token_ref", "secret:tg"}}, kToken},
      {{{"token_ref", "secret:missing"}}, ""},
      {{{"token_ref", "secret:"}}, ""},
  };
  for (const auto& c : cases) {
    auto t = tg::token(*app, bot(c.config));
    if (c.token.empty()) {
      ASSERT_FALSE(t) << c.config.dump();
      EXPECT_EQ(t.error().message, "no token configured for channel 'tg'");
    } else {
      ASSERT_TRUE(t) << c.config.dump();
      EXPECT_EQ(*t, c.token);
    }
  }
  // "secret:" alone names the secret with the empty name.
  app->secrets.with([](secrets::FileSecrets& s) { s.set("", "empty-name"); });
  EXPECT_EQ(*tg::token(*app, bot({{"token_ref", "secret:"}})), "empty-name");

  // A missing or non-text base_url falls back to the public address. A text is used exactly as
  // written, surrounding spaces included.
  EXPECT_EQ(tg::base_url(bot(Json::object())), "https://api.telegram.org");
  EXPECT_EQ(tg::base_url(bot({{"base_url", 7}})), "https://api.telegram.org");
  EXPECT_EQ(tg::base_url(bot({{"base_url", " http://127.0.0.1:9/x "}})), " http://127.0.0.1:9/x ");
}

TEST_F(TelegramTest, SendPostsTheMessageAndReportsFailuresWithoutTheToken) {
  // Replies are queued and handed out in order: the first send gets the 2xx with ok false, the
  // second gets the 400, whose body becomes the tail of the error message.
  fake.push_send(BotReply::json(R"({"ok":false,"description":"ignored"})"));
  fake.push_send(BotReply::text(400, "Bad Request: chat not found"));
  auto ok = tg::send(*app, fake_bot(), "42", "Hello \"there\"");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "delivered");  // a 2xx status is a delivery whatever the body says
  auto bad = tg::send(*app, fake_bot(), "42", "again");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "sendMessage failed: Bad Request: chat not found");

  auto sent = fake.requests("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].token, kToken);
  EXPECT_EQ(sent[0].content_type, "application/json");
  // Compares the raw bytes, which fixes the member order, the chat id as a text rather than a
  // number, and the escaping of the quotes.
  EXPECT_EQ(sent[0].body, R"({"chat_id":"42","text":"Hello \"there\"","disable_web_page_preview":true})");

  // Nothing listens on the address: the transfer's failure, without the address's token.
  Channel gone = fake_bot();
  {
    // Binds an address and gives it up at the end of the block, so the copied base_url then points
    // at nothing that listens.
    FakeBotApi closed;
    gone.config["base_url"] = closed.base_url();
  }
  auto down = tg::send(*app, gone, "42", "x");
  ASSERT_FALSE(down);
  // A transfer that never got a reply says "request failed", while a refused message says just
  // "failed". What follows comes from the transfer layer, so only the prefix is compared.
  EXPECT_TRUE(down.error().message.starts_with("sendMessage request failed: ")) << down.error().message;
  EXPECT_EQ(down.error().message.find("SECRET"), std::string::npos) << down.error().message;

  auto none = tg::send(*app, bot(Json::object()), "42", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no token configured for channel 'tg'");
}

// Runs the poller of one channel on a manual clock and reads its pauses one by one.
class Poller {
 public:
  // The thread starts inside the initialiser list. It owns its copy of the channel but holds the
  // app and the manager by reference, so both must outlive the Poller.
  Poller(app_state::AppState& app, connectors::manager::ConnectorManager& m, Channel ch)
      : thread_([&app, &m, ch = std::move(ch), this](std::stop_token stop) {
          tg::run_daemon(app, m, ch, clock_, stop);
        }) {}
  // The thread may be waiting on a clock that nobody will advance again, so run_daemon has to end
  // that wait on the stop request; otherwise join would hang.
  ~Poller() {
    thread_.request_stop();
    thread_.join();
  }
  // The length of the poller's next pause, which is then let pass (after `meanwhile`).
  std::chrono::milliseconds next_pause(const std::function<void()>& meanwhile = {}) {
    // A pause is under way once a wait with a deadline still ahead is registered (the wait
    // that was just let pass may not have left yet).
    for (int i = 0; clock_.waiters() == 0 || clock_.next_deadline() <= clock_.now(); ++i) {
      // Gives up after about 5000 waits of a millisecond, scaled for slow runs, and returns a zero
      // pause without calling `meanwhile`, so a stuck poller fails the test instead of hanging it.
      if (i > 5000 * testing_support::kTimeScale) ADD_FAILURE() << "the poller never paused";
      if (i > 5000 * testing_support::kTimeScale) return {};
      std::this_thread::sleep_for(1ms);
    }
    // Measured before the clock moves, since advancing brings now() up to the deadline and the
    // difference would be zero.
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.next_deadline() - clock_.now());
    // Runs while the poller is parked in its pause, so the callback can inspect requests or change
    // secrets without racing it.
    if (meanwhile) meanwhile();
    clock_.advance_to_next_deadline();
    return pause;
  }

 private:
  // Must stay above thread_: members are built in order of declaration, and the thread uses the
  // clock as soon as it starts.
  core::ManualClock clock_;
  std::jthread thread_;
};

// Builds one update with the fixed message id 5 and sender -42. The text is pasted in unescaped,
// so it must not contain quotes or backslashes.
std::string update_text(int64_t id, const char* text) {
  return R"({"update_id":)" + std::to_string(id) + R"(,"message":{"message_id":5,"from":{"id":-42},"text":")" +
         text + R"("}})";
}

TEST_F(TelegramTest, PollsFromTheSavedOffsetPublishesTextMessagesAndSavesTheLastId) {
  Channel ch = fake_bot();
  // The record has to be in the store beforehand, because setting the state of an unknown id saves
  // nothing.
  channels->with_store([&](connectors::store::ChannelStore& s) { s.put(ch); });
  // Subscribes before the poller starts so that its first event cannot be missed.
  auto rx = channels->subscribe_inbound();
  fake.push_updates(BotReply::json(R"({"ok":true,"result":[)" + update_text(7, "hi") +
                                   R"(,{"update_id":8,"edited_message":{"message_id":5,"text":"hi!"}}]})"));
  {
    Poller poller(*app, *channels, ch);
    // The first pause comes after the reply has been handled, and the end of the block joins the
    // thread, so the checks below see finished work.
    EXPECT_EQ(poller.next_pause(), 500ms);
  }
  auto polls = fake.requests("getUpdates");
  ASSERT_GE(polls.size(), 1u);
  // With no saved state the poll asks from 1; after update 8 the restarted poller asks from 9,
  // always one past the last id.
  EXPECT_EQ(polls[0].query, "offset=1&timeout=30");
  EXPECT_EQ(polls[0].token, kToken);

  auto got = rx.try_recv();
  ASSERT_EQ(got.kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Value);
  const auto& m = std::get<connectors::InboundMessage>(*got.value);
  EXPECT_EQ(m.channel_id, "tg");
  EXPECT_EQ(m.workspace, "w1");
  EXPECT_EQ(m.peer, "-42");
  EXPECT_EQ(m.text, "hi");
  EXPECT_EQ(m.platform_msg_id, "tg:5");
  // Update 8 is an edit, so it is not published, yet its id still counts towards the saved offset.
  EXPECT_EQ(rx.try_recv().kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Empty);

  auto stored = channels->with_store([](const connectors::store::ChannelStore& s) { return s.get("tg"); });
  EXPECT_EQ(core::json::dump_compact(stored->state), R"({"last_update_id":8})");
  EXPECT_NE(testing_support::read_file(dir() / "data" / "channels.json").find("\"last_update_id\": 8"),
            std::string::npos);

  // A restart works from the saved record and asks for what follows.
  {
    Poller again(*app, *channels, *stored);
    again.next_pause();
  }
  polls = fake.requests("getUpdates");
  EXPECT_EQ(polls.back().query, "offset=9&timeout=30");
}

TEST_F(TelegramTest, UpdatesWithoutSenderOrIdAndRefusedReplies) {
  // Not put in the store this time, so the later offset=4 comes from what the running poller
  // remembers.
  Channel ch = fake_bot();
  auto rx = channels->subscribe_inbound();
  fake.push_updates(BotReply::json(R"({"ok":true,"result":[{"update_id":3,"message":{"text":"anon"}}]})"));
  // Carries update 50 under ok false. Had it been processed, the next poll would ask from 51.
  fake.push_updates(BotReply::json(R"({"ok":false,"result":[)" + update_text(50, "refused") + "]}"));
  Poller poller(*app, *channels, ch);
  EXPECT_EQ(poller.next_pause(), 500ms);
  EXPECT_EQ(poller.next_pause(), 500ms);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value);
  const auto& m = std::get<connectors::InboundMessage>(*got.value);
  EXPECT_EQ(m.peer, "");
  // The message has no id of its own, so one is made up: "tg:" and twelve more characters.
  ASSERT_EQ(m.platform_msg_id.size(), 3u + 12u);
  EXPECT_TRUE(m.platform_msg_id.starts_with("tg:"));
  // The refused reply published nothing and the next poll still asks after update 3.
  EXPECT_EQ(rx.try_recv().kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Empty);
  poller.next_pause();
  EXPECT_EQ(fake.requests("getUpdates").back().query, "offset=4&timeout=30");
}

TEST_F(TelegramTest, TransportFailuresBackOffAndAJsonReplyResetsThePause) {
  for (int i = 0; i < 3; ++i) fake.push_updates(BotReply::drop());
  fake.push_updates(BotReply::text(502, "<html>bad gateway</html>"));  // not JSON: back-off kept
  fake.push_updates(BotReply::drop());
  fake.push_updates(BotReply::json(R"({"ok":false})"));  // JSON: back-off reset
  fake.push_updates(BotReply::drop());
  Poller poller(*app, *channels, fake_bot());
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 11; ++i) pauses.push_back(poller.next_pause());
  // A dropped poll gives two pauses, the back-off and then the usual 500 ms: 1000, 2000 and 4000
  // for the first three. The 502 adds only its 500 and leaves the back-off alone, so the next drop
  // waits 8000. The JSON reply, although refused, resets it, and the last drop starts again at
  // 1000.
  const std::vector<std::chrono::milliseconds> want = {1000ms, 500ms, 2000ms, 500ms, 4000ms, 500ms,
                                                       500ms,  8000ms, 500ms, 500ms, 1000ms};
  EXPECT_EQ(pauses, want);
}

TEST_F(TelegramTest, WithoutATokenThePollerWaitsFiveSecondsAndReadsTheSecretAgain) {
  Channel ch = fake_bot();
  ch.config["token_ref"] = "secret:later";
  Poller poller(*app, *channels, ch);
  EXPECT_EQ(poller.next_pause(), 5000ms);
  // The callback runs during the second wait: nothing has been requested without a token, and the
  // secret set here is picked up when that wait ends, without a restart.
  EXPECT_EQ(poller.next_pause([&] {
    EXPECT_TRUE(fake.requests().empty());
    app->secrets.with([](secrets::FileSecrets& s) { s.set("later", "t2"); });
  }),
            5000ms);
  EXPECT_EQ(poller.next_pause([&] {
    auto polls = fake.requests("getUpdates");
    // Inside the lambda a failed ASSERT leaves only the lambda, which is enough to protect the
    // index on the next line.
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].token, "t2");
  }),
            500ms);
}

}  // namespace
