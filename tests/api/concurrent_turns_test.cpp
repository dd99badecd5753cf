// Fifty sessions made over HTTP, one message posted to each at the same moment, every turn
// streamed by the fake provider at once: every turn ends, each session gets its own answer
// and token counts, nothing is left running, and every session file on disk parses and holds
// the whole exchange.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "api/chat/chat.hpp"
#include "fake_provider.hpp"
#include "session_fixture.hpp"
#include "app_state/app_state.hpp"
#include "app_state/prices.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using session_tests::SessionApiTest;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using Store = stores::sessions::SessionStore;

constexpr int kSessions = 50;

// The message of session `i` carries a marker no other session's text contains.
std::string marker(int i) { return "zqmark" + std::to_string(1000 + i) + "x"; }
std::string question(int i) { return "Please answer " + marker(i) + " briefly."; }
// The fake answers a streamed step with every marker it finds in the request, so a request
// that carried another session's history shows up in the reply.
std::string answer_for(const std::vector<std::string>& markers) {
  std::string out = "Answer for";
  for (const auto& m : markers) out += " " + m;
  return out + ".";
}
uint64_t input_tokens(int i) { return 100 + static_cast<uint64_t>(i); }

class ConcurrentTurnsTest : public SessionApiTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(30)));
    SessionApiTest::TearDown();
  }
};

TEST_F(ConcurrentTurnsTest, FiftySessionsRunTheirTurnsAtOnceAndKeepTheirFiles) {
  // Streamed steps that named each marker; shared with the responder, which may still be
  // answering a straggler while a failed assertion unwinds this test.
  struct Seen {
    std::mutex mu;
    std::map<std::string, int> streamed_per_marker;
  };
  auto seen = std::make_shared<Seen>();
  FakeProvider fake;
  fake.on_request([seen](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("Concurrent");
    if (!r.stream) return FakeReply::text("CONTINUE");
    static const std::regex re("zqmark([0-9]{4})x");
    std::set<std::string> found;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), re), end; it != end; ++it) found.insert(it->str());
    std::vector<std::string> markers(found.begin(), found.end());
    uint64_t input = 1;
    if (markers.size() == 1) input = input_tokens(std::stoi(markers[0].substr(6, 4)) - 1000);
    {
      std::lock_guard g(seen->mu);
      for (const auto& m : markers) ++seen->streamed_per_marker[m];
    }
    // Several paced fragments per reply so the fifty streams interleave.
    return FakeReply::text(answer_for(markers)).with_usage({.input = input, .output = 7}).split(6).pace(2ms);
  });
  app_->providers.with([&](stores::providers::ProviderStore& s) {
    auto p = s.create_provider("fakeprov", fake.base_url(), "k");
    s.add_model(p.id, "m1", "m1");
  });

  // Sessions over HTTP, each followed on the bus before its message goes out.
  std::vector<std::string> sids;
  std::vector<core::Receiver<events::Event>> receivers;
  for (int i = 0; i < kSessions; ++i) {
    auto r = post("/api/sessions", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    sids.push_back(r.json["id"]);
    receivers.push_back(app_->bus().subscribe(sids.back()));
  }
  ASSERT_EQ(std::set<std::string>(sids.begin(), sids.end()).size(), static_cast<size_t>(kSessions));

  // All fifty messages at once.
  std::vector<session_tests::JsonReply> replies(kSessions);
  {
    std::barrier start(kSessions);
    std::vector<std::jthread> posters;
    for (int i = 0; i < kSessions; ++i)
      posters.emplace_back([&, i] {
        test_client::Call c;
        c.method = "POST";
        c.url = url("/api/chat");
        c.headers = {"Content-Type: application/json"};
        c.body = Json{{"session_id", sids[i]}, {"content", question(i)}, {"model_id", "m1"}}.dump();
        c.send_body = true;
        c.timeout_ms = 30000;
        start.arrive_and_wait();
        auto r = test_client::request(c);
        replies[i].status = r.status;
        replies[i].body = r.body + r.error;
        replies[i].json = Json::parse(r.body, nullptr, false);
      });
  }
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_EQ(replies[i].status, 200) << i << ": " << replies[i].body;
    EXPECT_EQ(replies[i].json["session_id"], sids[i]);
    EXPECT_FALSE(replies[i].json.contains("queued")) << replies[i].body;
  }

  // Every session reaches idle after its reply's completion, within one shared limit.
  auto clock = core::system_clock();
  const auto deadline = clock->now() + 60s;
  std::vector<std::string> completed_reply(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    bool idle = false;
    while (!idle) {
      auto e = receivers[i].recv_until(*clock, deadline);
      if (!e) break;
      if (e->type == "message.completed") completed_reply[i] = e->properties["message_id"];
      idle = e->type == "session.idle";
    }
    ASSERT_TRUE(idle) << "session " << i << " never went idle";
    EXPECT_FALSE(completed_reply[i].empty()) << "session " << i << " went idle without a completed reply";
  }
  ASSERT_TRUE(api::wait_background_idle(std::chrono::seconds(30)));

  // One streamed step per turn, each carrying exactly its own session's text.
  {
    std::lock_guard g(seen->mu);
    EXPECT_EQ(seen->streamed_per_marker.size(), static_cast<size_t>(kSessions));
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(seen->streamed_per_marker[marker(i)], 1) << i;
  }

  // No turn left running (a running turn keeps its abort flag registered), exactly one turn
  // started per session, nothing queued.
  {
    std::lock_guard g(st_.aborts->mu);
    EXPECT_TRUE(st_.aborts->flags.empty());
  }
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(api::current_generation(st_, sids[i]), 1u) << i;
    EXPECT_FALSE(app_->sessions.with([&](Store& s) { return s.has_queued(sids[i]); })) << i;
  }

  // The files on disk, read raw: each parses strictly and holds the session's own exchange.
  const auto sessions_dir = app_->sessions.with([](Store& s) { return s.dir(); });
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    const auto file = sessions_dir / (sids[i] + ".json");
    auto parsed = core::json::parse_strict(testing_support::read_file(file));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const Json& saved = *parsed;
    EXPECT_EQ(saved["session"]["id"], sids[i]);
    EXPECT_EQ(saved["session"]["state"], "idle");
    const Json& messages = saved["messages"];
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"], question(i));
    const Json& reply = messages[1];
    EXPECT_EQ(reply["role"], "assistant");
    EXPECT_EQ(reply["id"], completed_reply[i]);
    EXPECT_EQ(reply["content"], answer_for({marker(i)}));
    EXPECT_FALSE(reply["completed_at"].get<std::string>().empty());
    std::string text;
    for (const auto& p : reply["parts"])
      if (p["type"] == "text") text += p["text"].get<std::string>();
    EXPECT_EQ(text, answer_for({marker(i)})) << reply["parts"].dump();
    EXPECT_EQ(reply["tokens"]["input"], input_tokens(i));
    EXPECT_EQ(reply["tokens"]["output"], 7);
    EXPECT_GT(reply["cost"].get<double>(), 0.0);
    EXPECT_GT(saved["session"]["cost"].get<double>(), 0.0);
  }

  // A fresh store loading the same folder sees the same fifty finished sessions.
  Store reloaded(sessions_dir, app_state::session_price_lookup(), false);
  for (int i = 0; i < kSessions; ++i) {
    auto s = reloaded.get_session(sids[i]);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->state, "idle");
    auto messages = reloaded.get_messages(sids[i]);
    ASSERT_EQ(messages.size(), 2u) << i;
    EXPECT_EQ(messages[1].content, answer_for({marker(i)}));
  }
}

}  // namespace
