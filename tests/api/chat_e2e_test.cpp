// The main road of a chat message through the built executable: `tolvane manager` on a free
// port over a temporary data directory with the fake provider configured, a session made
// and followed on both event streams over plain HTTP, a message posted to /api/chat, a
// second one queued while the first turn runs, and the session file checked on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "manager_fixture.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeReply;
using testing_support::Frame;
using testing_support::FrameReader;

class ChatManagerTest : public ManagerWithFakeTest {
 protected:
  // Reads event frames until one of `type` passes `pred` (heartbeats skipped), for up to 30 s;
  // every frame read.
  std::vector<Frame> frames_until(FrameReader& r, const std::string& type,
                                  const std::function<bool(const Frame&)>& pred = nullptr) {
    std::vector<Frame> out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (auto f = testing_support::next_frame(r, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()))) {
      out.push_back(*f);
      if (f->type == type && (!pred || pred(*f))) break;
    }
    return out;
  }

  void start() { start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit); }
};

const char* const kFirstAnswer = "The capital of France is Paris, the city on the Seine.";

size_t index_of(const std::vector<Frame>& frames, const std::string& type, size_t from = 0) {
  for (size_t i = from; i < frames.size(); ++i)
    if (frames[i].type == type) return i;
  return frames.size();
}

TEST_F(ChatManagerTest, MessageRunsATurnAndASecondOneQueuesBehindIt) {
  // Side calls (title, goal, review) answer by their request; the turns' streamed steps
  // take the scripted replies in order. The first turn streams slowly enough for the second
  // message to arrive while it runs.
  auto streams = std::make_shared<std::atomic<int>>(0);
  fake_.on_request([streams](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Capital Cities\"");
    if (!r.stream) return FakeReply::text("CONTINUE");
    int n = (*streams)++;
    if (n == 0)
      return FakeReply::text(kFirstAnswer).with_usage({.input = 1200, .output = 9}).split(3).pace(50ms);
    return FakeReply::text("The capital of Italy is Rome.").with_usage({.input = 1300, .output = 8}).split(8);
  });
  start();
  if (HasFatalFailure()) return;

  Json session = call("POST", "/api/sessions", Json::object());
  const std::string sid = session["id"];
  ASSERT_FALSE(sid.empty());
  auto events = open_events("/api/sessions/" + sid + "/events");
  auto global = open_events("/api/events");

  const auto posted = std::chrono::system_clock::now();
  Json first = call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "What is the capital of France?"},
                                      {"model_id", "fake-model"}});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first["session_id"], sid);

  // The turn's reply is streaming (about a second in all): the next message is queued.
  auto head = frames_until(*events, "message.part");
  ASSERT_TRUE(fake_.wait_for_requests(3));
  ASSERT_FALSE(head.empty());
  Json second = call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "And of Italy?"}, {"model_id", "fake-model"}});
  EXPECT_EQ(second["queued"], true);

  auto rest = frames_until(*events, "session.idle");
  std::vector<Frame> frames = head;
  frames.insert(frames.end(), rest.begin(), rest.end());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, "session.idle");

  // Frame ids are Unix milliseconds of the moment of sending.
  const int64_t posted_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(posted.time_since_epoch()).count();
  for (const auto& f : frames) {
    EXPECT_NE(f.id, 0) << f.type;
    EXPECT_GE(f.id, posted_ms - 1000) << f.type;
    EXPECT_LE(f.id, posted_ms + 60000) << f.type;
  }

  // First turn: user message, working, provisional title, reply placeholder, live parts,
  // the reply's completion; no idle in between because the second message waits.
  size_t user = index_of(frames, "message.created");
  ASSERT_LT(user, frames.size());
  EXPECT_EQ(frames[user].data["role"], "user");
  size_t working = index_of(frames, "session.working", user);
  size_t placeholder = index_of(frames, "message.created", user + 1);
  ASSERT_LT(placeholder, frames.size());
  EXPECT_EQ(frames[placeholder].data["role"], "assistant");
  const std::string reply1 = frames[placeholder].data["id"];
  size_t delta = index_of(frames, "message.part", placeholder);
  size_t updated = index_of(frames, "message.updated", delta);
  size_t completed = index_of(frames, "message.completed", delta);
  EXPECT_LT(working, placeholder);
  EXPECT_LT(delta, updated);
  ASSERT_LT(completed, frames.size());
  EXPECT_EQ(frames[completed].data["message_id"], reply1);
  EXPECT_FALSE(frames[completed].data["message"]["completed_at"].get<std::string>().empty());
  std::string streamed;
  for (size_t i = placeholder; i < completed; ++i)
    if (frames[i].type == "message.part" && frames[i].data["part"]["type"] == "text") streamed = frames[i].data["part"]["text"];
  EXPECT_EQ(streamed, kFirstAnswer);
  EXPECT_GT(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == "message.part"; }), 3);
  EXPECT_EQ(index_of(frames, "session.idle"), frames.size() - 1) << "idle only after the queued turn";

  // Second turn: its user message leaves the queue, a new reply is created and completed.
  size_t unqueued = index_of(frames, "message.updated", completed);
  ASSERT_LT(unqueued, frames.size());
  EXPECT_EQ(frames[unqueued].data["message_id"], second["message_id"]);
  EXPECT_EQ(frames[unqueued].data["message"]["queued"], false);
  size_t placeholder2 = index_of(frames, "message.created", unqueued);
  ASSERT_LT(placeholder2, frames.size());
  const std::string reply2 = frames[placeholder2].data["id"];
  EXPECT_NE(reply2, reply1);
  size_t completed2 = index_of(frames, "message.completed", placeholder2);
  ASSERT_LT(completed2, frames.size());
  EXPECT_EQ(frames[completed2].data["message_id"], reply2);
  // From the fake's last byte of the second reply to its completion frame at the client
  // (both stamped on this process's steady clock).
  const auto last_byte = fake_.last_stream_end();
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(frames[completed2].at - last_byte);
  std::printf("[ latency ] fake provider's last byte to message.completed at the client: %.1f ms\n",
              latency.count() / 1000.0);

  // The global stream carried the session's title updates.
  auto titles = frames_until(*global, "session.updated", [](const Frame& f) { return f.data["title"] == "Capital Cities"; });
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.back().data["title"], "Capital Cities");

  // The session file on disk: both exchanges with parts, usage and cost, and the title.
  const auto file = dir() / "activity" / "sessions" / (sid + ".json");
  Json saved;
  for (int i = 0; i < 500; ++i) {
    auto parsed = core::json::parse(testing_support::read_file(file));
    if (parsed.ok() && (*parsed)["session"]["title"] == "Capital Cities") {
      saved = *parsed;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(saved.is_object()) << testing_support::read_file(file);
  EXPECT_EQ(saved["session"]["state"], "idle");
  const Json& messages = saved["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "What is the capital of France?");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["id"], reply1);
  EXPECT_NE(messages[1]["content"].get<std::string>().find("Paris"), std::string::npos);
  EXPECT_FALSE(messages[1]["parts"].empty());
  EXPECT_EQ(messages[1]["tokens"]["input"], 1200);
  EXPECT_EQ(messages[1]["tokens"]["output"], 9);
  EXPECT_GT(messages[1]["cost"].get<double>(), 0.0);
  EXPECT_EQ(messages[2]["role"], "user");
  EXPECT_EQ(messages[2]["queued"], false);
  EXPECT_EQ(messages[3]["id"], reply2);
  EXPECT_NE(messages[3]["content"].get<std::string>().find("Rome"), std::string::npos);
  EXPECT_GT(saved["session"]["cost"].get<double>(), 0.0);
  // Every model call of the turns went to the configured provider with its stored key.
  size_t streamed_calls = 0;
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer sk-test") << r.path;
    streamed_calls += r.stream;
  }
  EXPECT_EQ(streamed_calls, 2u);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A chat on a custom persona under the "confirm" guard: the persona opens the system prompt
// the model receives, and a command outside the workspace waits for the user's answer,
// which runs it ("Allow") or refuses it ("Deny").
TEST_F(ChatManagerTest, PersonaTurnAsksTheGuardQuestionAndFollowsTheAnswer) {
  testing_support::write_file(dir() / "ai" / "agents" / "reviewer.md",
                              "---\nname: reviewer\ntitle: Reviewer\n---\nYou are Rita, a careful reviewer.\n");
  const fs::path ws = dir() / "ws";
  fs::create_directories(ws);
  const fs::path outside = dir() / "outside.txt";
  auto streams = std::make_shared<std::atomic<int>>(0);
  const std::string command = "echo done > " + outside.string();
  fake_.on_request([streams, command](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("CONTINUE");
    // Each turn: the command, then the final answer.
    if ((*streams)++ % 2 == 0)
      return FakeReply::text("").with_tool_call({"c1", "run_bash", Json{{"command", command}}.dump()});
    return FakeReply::text("").with_tool_call({"f", "final_answer", Json{{"answer", "finished"}}.dump()});
  });
  start();
  if (HasFatalFailure()) return;

  const std::string sid = call("POST", "/api/sessions", Json::object())["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  for (const std::string answer : {"Allow", "Deny"}) {
    SCOPED_TRACE(answer);
    std::filesystem::remove(outside);
    call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "write the file"}, {"model_id", "fake-model"},
                           {"agent", "reviewer"}, {"guard", "confirm"}, {"working_dir", ws.string()}});
    auto frames = frames_until(*events, "question.asked");
    ASSERT_FALSE(frames.empty());
    ASSERT_GE(frames.size(), 2u);
    const Frame& part = frames[frames.size() - 2];
    ASSERT_EQ(part.type, "message.part");
    const Json& q = part.data["part"];
    EXPECT_EQ(q["type"], "question");
    EXPECT_EQ(q["options"], Json({"Allow", "Deny"}));
    EXPECT_EQ(q["state"], "waiting");
    EXPECT_EQ(q["kind"], "guard");
    EXPECT_EQ(q["agent"], "main");
    EXPECT_EQ(q["tool"], "guard");
    const std::string rid = frames.back().data["request_id"];
    EXPECT_EQ(call("POST", "/api/sessions/" + sid + "/questions/" + rid + "/reply", Json{{"answers", {answer}}}),
              Json({{"ok", true}}));
    ASSERT_FALSE(frames_until(*events, "session.idle").empty());
    EXPECT_EQ(fs::exists(outside), answer == "Allow");
  }

  // The persona opened the directives of every step the model received.
  size_t steps = 0;
  for (const auto& r : fake_.requests()) {
    if (!r.stream) continue;
    ++steps;
    const std::string system = r.json["messages"][0]["content"];
    EXPECT_NE(system.find("=== AGENT DIRECTIVES ===\nYou are Rita, a careful reviewer.\n==="), std::string::npos)
        << system.substr(0, 2000);
  }
  EXPECT_EQ(steps, 4u);
}

// A stored provider with an empty address (and no models) must not take over a message that
// names its own address and key: the turn and the title call go there with that key, and the
// reply is the model's answer rather than an error from asking the stored provider.
TEST_F(ChatManagerTest, RequestsOwnAddressAndKeyCarryTheTurnPastAStoredProviderWithoutOne) {
  fake_.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Own Address\"");
    if (!r.stream) return FakeReply::text("CONTINUE");
    return FakeReply::text("Answered at the request's own address.");
  });
  start_manager(false, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  if (HasFatalFailure()) return;
  // Creating such a provider stays allowed.
  Json stored = call("POST", "/api/providers", Json{{"name", "blank"}, {"base_url", ""}, {"api_key", ""}});
  EXPECT_EQ(stored["base_url"], "");

  const std::string sid = call("POST", "/api/sessions", Json::object())["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "hello there"}, {"model_id", "fake-model"},
                                 {"api_base", fake_.base_url()}, {"api_key", "sk-request"}});
  auto frames = frames_until(*events, "session.idle");
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, "session.idle");
  size_t completed = index_of(frames, "message.completed");
  ASSERT_LT(completed, frames.size());
  EXPECT_EQ(frames[completed].data["message"]["content"], "Answered at the request's own address.");

  bool title = false, step = false;
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.header("authorization").value_or(""), "Bearer sk-request") << r.path;
    title = title || r.body.find("Return ONLY a short title") != std::string::npos;
    step = step || r.stream;
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(step);
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : call("GET", "/api/sessions"))
      if (s.value("id", "") == sid) return s.value("title", "") == "Own Address";
    return false;
  }));
}

}  // namespace
