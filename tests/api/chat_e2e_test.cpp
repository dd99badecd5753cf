// The main road of a chat message through the built executable: `tolvane manager` on a free
// port over a temporary data directory with the fake provider configured, a session made
// and followed on both event streams over plain HTTP, a message posted to /api/chat, a
// second one queued while the first turn runs, and the session file checked on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "http_client.hpp"
#include "core/process.hpp"
#include "fake_provider.hpp"
#include "process_support.hpp"
#include "session_fixture.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;

struct Frame {
  std::string type;
  Json data;
  int64_t id = 0;
  std::chrono::steady_clock::time_point at;
};

// "data: <json>\nevent: <type>\nid: <Unix ms>\n\n" (the global stream's frames carry no id);
// nullopt for heartbeats and comments.
std::optional<Frame> parse_frame(const std::string& raw) {
  static const std::regex re("data: (.*)\nevent: (.*)\n(?:id: ([0-9]+)\n)?\n");
  std::smatch m;
  if (!std::regex_match(raw, m, re)) return std::nullopt;
  Frame f;
  f.data = Json::parse(m[1].str());
  f.type = m[2].str();
  f.id = m[3].matched ? std::stoll(m[3].str()) : 0;
  f.at = std::chrono::steady_clock::now();
  return f;
}

class ChatManagerTest : public testing_support::DataDirTest {
 protected:
  void TearDown() override {
    manager_.reset();  // kills the whole group
    reaper_.kill_all();
    DataDirTest::TearDown();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Json post(const std::string& path, const Json& body) {
    test_client::Call c;
    c.method = "POST";
    c.url = url(path);
    c.headers = {"Content-Type: application/json"};
    c.body = body.dump();
    c.send_body = true;
    auto r = test_client::request(c);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    auto j = core::json::parse(r.body);
    return j.ok() ? *j : Json();
  }

  std::unique_ptr<session_tests::FrameReader> open(const std::string& path) {
    std::string head;
    int fd = test_client::open_stream(port_, path, &head);
    EXPECT_GE(fd, 0);
    EXPECT_NE(head.find("200"), std::string::npos) << head;
    size_t end = head.find("\r\n\r\n");
    bool chunked = head.find("chunked") != std::string::npos;
    return std::make_unique<session_tests::FrameReader>(fd, chunked, end == std::string::npos ? "" : head.substr(end + 4));
  }

  // Reads event frames until one of `type` passes `pred` (heartbeats skipped).
  std::vector<Frame> read_until(session_tests::FrameReader& r, const std::string& type,
                                const std::function<bool(const Frame&)>& pred = nullptr) {
    std::vector<Frame> out;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto raw = r.next(30000);
      if (!raw) break;
      auto f = parse_frame(*raw);
      if (!f) continue;
      out.push_back(*f);
      if (f->type == type && (!pred || pred(*f))) break;
    }
    return out;
  }

  uint16_t port_ = testing_support::free_port();
  std::optional<core::process::Child> manager_;
  testing_support::Reaper reaper_;
};

const char* const kFirstAnswer = "The capital of France is Paris, the city on the Seine.";

size_t index_of(const std::vector<Frame>& frames, const std::string& type, size_t from = 0) {
  for (size_t i = from; i < frames.size(); ++i)
    if (frames[i].type == type) return i;
  return frames.size();
}

TEST_F(ChatManagerTest, MessageRunsATurnAndASecondOneQueuesBehindIt) {
  FakeProvider fake;
  // Side calls (title, goal, review) answer by their request; the turns' streamed steps
  // take the scripted replies in order. The first turn streams slowly enough for the second
  // message to arrive while it runs.
  auto streams = std::make_shared<std::atomic<int>>(0);
  fake.on_request([streams](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Capital Cities\"");
    if (!r.stream) return FakeReply::text("CONTINUE");
    int n = (*streams)++;
    if (n == 0)
      return FakeReply::text(kFirstAnswer).with_usage({.input = 1200, .output = 9}).split(3).pace(50ms);
    return FakeReply::text("The capital of Italy is Rome.").with_usage({.input = 1300, .output = 8}).split(8);
  });
  {
    stores::providers::ProviderStore store(dir() / "config");
    auto p = store.create_provider("fake", fake.base_url(), "sk-test");
    store.add_model(p.id, "fake-model", "Fake Model");
  }

  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(port_), "--hostname", "127.0.0.1"};
  o.env_set = {{"TOLVANE_DATA_DIR", dir().string()}, {"HOME", dir().string()}};
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Inherit;
  auto child = core::process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  manager_.emplace(std::move(child.value()));
  reaper_.add_pid(manager_->pid());
  bool up = false;
  for (int i = 0; i < 1500 && !up; ++i) {
    up = test_client::get(url("/api/health")).status == 200;
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);

  Json session = post("/api/sessions", Json::object());
  const std::string sid = session["id"];
  ASSERT_FALSE(sid.empty());
  auto events = open("/api/sessions/" + sid + "/events");
  auto global = open("/api/events");

  const auto posted = std::chrono::system_clock::now();
  Json first = post("/api/chat", Json{{"session_id", sid}, {"content", "What is the capital of France?"},
                                      {"model_id", "fake-model"}});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first["session_id"], sid);

  // The turn's reply is streaming (about a second in all): the next message is queued.
  auto head = read_until(*events, "message.part");
  ASSERT_TRUE(fake.wait_for_requests(3));
  ASSERT_FALSE(head.empty());
  Json second = post("/api/chat", Json{{"session_id", sid}, {"content", "And of Italy?"}, {"model_id", "fake-model"}});
  EXPECT_EQ(second["queued"], true);

  auto rest = read_until(*events, "session.idle");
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
  const auto last_byte = fake.last_stream_end();
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(frames[completed2].at - last_byte);
  std::printf("[ latency ] fake provider's last byte to message.completed at the client: %.1f ms\n",
              latency.count() / 1000.0);

  // The global stream carried the session's title updates.
  auto titles = read_until(*global, "session.updated", [](const Frame& f) { return f.data["title"] == "Capital Cities"; });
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
  for (const auto& r : fake.requests()) {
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
  FakeProvider fake;
  auto streams = std::make_shared<std::atomic<int>>(0);
  const std::string command = "echo done > " + outside.string();
  fake.on_request([streams, command](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("CONTINUE");
    // Each turn: the command, then the final answer.
    if ((*streams)++ % 2 == 0)
      return FakeReply::text("").with_tool_call({"c1", "run_bash", Json{{"command", command}}.dump()});
    return FakeReply::text("").with_tool_call({"f", "final_answer", Json{{"answer", "finished"}}.dump()});
  });
  {
    stores::providers::ProviderStore store(dir() / "config");
    auto p = store.create_provider("fake", fake.base_url(), "sk-test");
    store.add_model(p.id, "fake-model", "Fake Model");
  }
  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(port_), "--hostname", "127.0.0.1"};
  o.env_set = {{"TOLVANE_DATA_DIR", dir().string()}, {"HOME", dir().string()}};
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Inherit;
  auto child = core::process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  manager_.emplace(std::move(child.value()));
  reaper_.add_pid(manager_->pid());
  bool up = false;
  for (int i = 0; i < 1500 && !up; ++i) {
    up = test_client::get(url("/api/health")).status == 200;
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);

  const std::string sid = post("/api/sessions", Json::object())["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  for (const std::string answer : {"Allow", "Deny"}) {
    SCOPED_TRACE(answer);
    std::filesystem::remove(outside);
    post("/api/chat", Json{{"session_id", sid}, {"content", "write the file"}, {"model_id", "fake-model"},
                           {"agent", "reviewer"}, {"guard", "confirm"}, {"working_dir", ws.string()}});
    auto frames = read_until(*events, "question.asked");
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
    EXPECT_EQ(post("/api/sessions/" + sid + "/questions/" + rid + "/reply", Json{{"answers", {answer}}}),
              Json({{"ok", true}}));
    ASSERT_FALSE(read_until(*events, "session.idle").empty());
    EXPECT_EQ(fs::exists(outside), answer == "Allow");
  }

  // The persona opened the directives of every step the model received.
  size_t steps = 0;
  for (const auto& r : fake.requests()) {
    if (!r.stream) continue;
    ++steps;
    const std::string system = r.json["messages"][0]["content"];
    EXPECT_NE(system.find("=== AGENT DIRECTIVES ===\nYou are Rita, a careful reviewer.\n==="), std::string::npos)
        << system.substr(0, 2000);
  }
  EXPECT_EQ(steps, 4u);
}

}  // namespace
