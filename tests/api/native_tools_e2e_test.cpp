// Native tool calls through the built executable: `tolvane manager` on a free port, the fake
// provider scripting a turn of provider tool calls, and the results read back from the
// session's files on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "canned_server.hpp"
#include "core/process.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "session_fixture.hpp"
#include "stores/providers.hpp"
#include "stores/workspaces.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;
namespace fs = std::filesystem;

class NativeToolsTest : public testing_support::DataDirTest {
 protected:
  void TearDown() override {
    manager_.reset();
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
    EXPECT_EQ(r.status, 200) << path << r.body << r.error;
    auto j = core::json::parse(r.body);
    return j.ok() ? *j : Json();
  }

  // Starts the manager with the fake provider: the first streamed step is `calls`, the
  // next ones answer "done"; side calls answer by their request.
  void start(FakeProvider& fake, FakeReply calls) {
    auto streams = std::make_shared<std::atomic<int>>(0);
    fake.on_request([streams, calls](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (!r.stream) return FakeReply::text("CONTINUE");
      if ((*streams)++ == 0) return calls;
      return FakeReply::text("done");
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
  }

  std::unique_ptr<session_tests::FrameReader> open(const std::string& path) {
    std::string head;
    int fd = test_client::open_stream(port_, path, &head);
    EXPECT_GE(fd, 0);
    size_t end = head.find("\r\n\r\n");
    bool chunked = head.find("chunked") != std::string::npos;
    return std::make_unique<session_tests::FrameReader>(fd, chunked, end == std::string::npos ? "" : head.substr(end + 4));
  }

  // Reads frames until one of `type`; the frame's data, or null after 30 s.
  Json wait_for(session_tests::FrameReader& r, const std::string& type) {
    static const std::regex re("data: (.*)\nevent: (.*)\n(?:id: ([0-9]+)\n)?\n");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto raw = r.next(30000);
      if (!raw) break;
      std::smatch m;
      if (std::regex_match(*raw, m, re) && m[2].str() == type) return Json::parse(m[1].str());
    }
    return Json();
  }

  // Every file of the session store, as one text.
  std::string session_files() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir() / "activity" / "sessions"))
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    return all;
  }

  uint16_t port_ = testing_support::free_port();
  std::optional<core::process::Child> manager_;
  testing_support::Reaper reaper_;
};

// The stored form of a text inside a JSON string.
std::string stored(const std::string& text) {
  std::string d = Json(text).dump();
  return d.substr(1, d.size() - 2);
}

TEST_F(NativeToolsTest, ResultsOfATurnsToolCallsAreStored) {
  fs::path work = dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "hello.txt") << "hello";
  CannedServer download_site("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  const std::string broken = R"({"operation": "stat", "path": )" + std::string(140, 'y');
  const fs::path outside = dir() / "outside" / "got.bin";
  FakeProvider fake;
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"c1", "fs", R"({"operation":"stat","path":"hello.txt"})"})
      .with_tool_call({"c2", "fs", broken})
      .with_tool_call({"c3", "frobnicate", "{}"})
      .with_tool_call({"c4", "MCP_x", "{}"})
      .with_tool_call({"c5", "memory", R"({"operation":"list"})"})
      .with_tool_call({"c6", "download_file",
                       Json{{"url", "http://127.0.0.1:" + std::to_string(download_site.port()) + "/f"},
                            {"path", outside.string()}}
                           .dump()});
  start(fake, calls);
  if (HasFatalFailure()) return;

  Json session = post("/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"},
                         {"enabled_memory", false}, {"guard", "deny"}});
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  const std::string files = session_files();
  EXPECT_NE(files.find(stored("path: " + (work / "hello.txt").string() + "\nkind: file\nsize: 5")), std::string::npos)
      << files;
  EXPECT_NE(files.find(stored("The tool call `fs` was NOT executed: its arguments were not valid JSON and could not "
                              "be repaired (start of what was received: " +
                              Json(broken.substr(0, 120)).dump() + ")")),
            std::string::npos);
  EXPECT_NE(files.find("Unknown tool: frobnicate"), std::string::npos);
  EXPECT_NE(files.find("Unknown tool: MCP_x"), std::string::npos);
  EXPECT_NE(files.find("Error: the memory system is disabled for this session (enabled_memory is off)."),
            std::string::npos);
  // The download's destination is outside the workspace: the guard refuses before any request.
  EXPECT_NE(files.find(stored("⛔ the guard refused")), std::string::npos);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(download_site.requests().empty());
}

TEST_F(NativeToolsTest, AskUserAnswersAndDismissals) {
  FakeProvider fake;
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"q1", "ask_user", R"({"question":"Which colours?","options":["red","blue","green"]})"})
      .with_tool_call({"q2", "ask_user", R"({"question":"Sure?","options":["yes"]})"});
  start(fake, calls);
  if (HasFatalFailure()) return;

  Json session = post("/api/sessions", Json::object());
  const std::string sid = session["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "ask me"}, {"model_id", "fake-model"}});
  Json first = wait_for(*events, "question.asked");
  ASSERT_FALSE(first.is_null());
  post("/api/sessions/" + sid + "/questions/" + first["request_id"].get<std::string>() + "/reply",
       Json{{"answers", {"red", "blue"}}});
  Json second = wait_for(*events, "question.asked");
  ASSERT_FALSE(second.is_null());
  post("/api/sessions/" + sid + "/questions/" + second["request_id"].get<std::string>() + "/reject", Json::object());
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  // The parts are stored in the session file; the result texts go to the model's next step.
  const std::string files = session_files();
  EXPECT_NE(files.find(R"("answer": "red, blue")"), std::string::npos) << files;
  EXPECT_NE(files.find(R"("answer": "Dismissed")"), std::string::npos);
  std::string sent;
  for (const auto& r : fake.requests()) sent += r.body;
  EXPECT_NE(sent.find(stored("User has answered your question \"Which colours?\" with: red, blue")), std::string::npos);
  EXPECT_NE(sent.find("The user dismissed the question. Ask them again or adjust your approach."), std::string::npos);
}

TEST_F(NativeToolsTest, MemToolCuratesTheCompanyMemoryAndJournals) {
  fs::path work = dir() / "work";
  fs::create_directories(dir() / "ai" / "channels" / "chan-a" / "memory");
  FakeProvider fake;
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"m1", "mem", R"({"operation":"add","kind":"Fact","tags":" a, ,b,","body":"Invoices go out on the first Monday"})"})
      .with_tool_call({"m2", "mem", R"({"operation":"add","kind":"fact","body":"Invoices go out on the first Monday."})"})
      .with_tool_call({"m3", "mem", R"({"operation":"SCOPES"})"})
      .with_tool_call({"m4", "mem", R"({"operation":"list","scope":"Global"})"});
  {
    stores::workspaces::WorkspaceStore store(dir() / "activity");
    auto ws = store.create_workspace_for("Work", work.string(), "default");
    fs::create_directories(dir() / "data");
    std::ofstream(dir() / "data" / "channels.json") << Json{{"chan-a", {{"workspace", ws.id}}}}.dump();
  }
  start(fake, calls);
  if (HasFatalFailure()) return;

  Json session = post("/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "curate"}, {"model_id", "fake-model"}});
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  const std::string files = session_files();
  EXPECT_NE(files.find(stored("added:\n[")), std::string::npos) << files;
  EXPECT_NE(files.find(stored("A near-duplicate already exists — reinforced it instead:\n[")), std::string::npos);
  EXPECT_NE(files.find(stored("global — 1 memories (shared big picture)\nchannel:chan-a — 0 memories")),
            std::string::npos);
  EXPECT_NE(files.find("scope error: unknown scope 'Global' — use global, workspace:<id> or channel:<id>"),
            std::string::npos);
  std::string memory_file;
  for (const auto& e : fs::directory_iterator(dir() / "ai" / "memory")) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    memory_file += ss.str();
  }
  EXPECT_NE(memory_file.find("Invoices go out on the first Monday"), std::string::npos);
  EXPECT_NE(memory_file.find("curated"), std::string::npos);

  // The journal is written by its own task: wait for the two reports.
  Json journal;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(dir() / "ai" / "memory_reports.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = core::json::parse(ss.str());
    if (j.ok() && j->is_array() && j->size() == 2) {
      journal = *j;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(journal.size(), 2u) << journal.dump();
  EXPECT_EQ(journal[0]["reinforced"], 1);
  EXPECT_EQ(journal[0]["source"], "chat");
  EXPECT_EQ(journal[0]["session_id"], sid);
  EXPECT_EQ(journal[1]["added"][0]["preview"], "Invoices go out on the first Monday");
}

}  // namespace
