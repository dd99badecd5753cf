// Native tool calls through the built executable: `tolvane manager` on a free port, the fake
// provider scripting a turn of provider tool calls, and the results read back from the
// session's files on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "canned_server.hpp"
#include "manager_fixture.hpp"
#include "stores/workspaces.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeReply;
namespace fs = std::filesystem;

// The manager with the fake provider: the first streamed step is the test's tool calls, the
// next ones answer "done"; side calls answer "CONTINUE".
class NativeToolsTest : public ManagerWithFakeTest {
 protected:
  // Files that the manager should find at its start have to be written before this call.
  void start(FakeReply calls) {
    script_streamed(std::move(calls));
    start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  }
};

// One scripted step makes six calls that succeed or fail for different reasons, and the turn must
// still reach idle with an answer stored for each.
TEST_F(NativeToolsTest, ResultsOfATurnsToolCallsAreStored) {
  fs::path work = dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "hello.txt") << "hello";
  CannedServer download_site("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  // The letters stand without quotes and the object is never closed, so this cannot be read as
  // JSON. The text is 30 + 140 = 170 characters long, which is enough to show that the error
  // message quotes just the first 120.
  const std::string broken = R"({"operation": "stat", "path": )" + std::string(140, 'y');
  const fs::path outside = dir() / "outside" / "got.bin";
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
  start(calls);
  // A fatal failure inside a helper only leaves the helper, so the test has to check for it and
  // stop itself.
  if (HasFatalFailure()) return;

  Json session = call("POST", "/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  // The stream is opened before the message is posted; otherwise the turn could finish before
  // anyone listens for "session.idle".
  auto events = open_events("/api/sessions/" + sid + "/events");
  // Switching memory off causes the refusal expected for c5, and the "deny" guard the one for c6.
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"},
                         {"enabled_memory", false}, {"guard", "deny"}});
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  const std::string files = session_files();
  // The relative path is found in the session's directory, and size 5 is the length of "hello".
  EXPECT_NE(files.find(stored("path: " + (work / "hello.txt").string() + "\nkind: file\nsize: 5")), std::string::npos)
      << files;
  EXPECT_NE(files.find(stored("The tool call `fs` was NOT executed: its arguments were not valid JSON and could not "
                              "be repaired (start of what was received: " +
                              Json(broken.substr(0, 120)).dump() + ")")),
            std::string::npos);
  // Both unknown names are reported as they were sent, with the case of "MCP_x" kept.
  EXPECT_NE(files.find("Unknown tool: frobnicate"), std::string::npos);
  EXPECT_NE(files.find("Unknown tool: MCP_x"), std::string::npos);
  EXPECT_NE(files.find("Error: the memory system is disabled for this session (enabled_memory is off)."),
            std::string::npos);
  // The download's destination is outside the workspace: the guard refuses before any request.
  EXPECT_NE(files.find(stored("⛔ the guard refused")), std::string::npos);
  EXPECT_FALSE(fs::exists(outside));
  // An empty request list shows that nothing was fetched; a missing file alone would also fit a
  // download that was thrown away.
  EXPECT_TRUE(download_site.requests().empty());
}

// The two questions of one step cover both ways to end the wait: the first is answered with two
// options, the second is rejected. The turn goes on to idle after either.
TEST_F(NativeToolsTest, AskUserAnswersAndDismissals) {
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"q1", "ask_user", R"({"question":"Which colours?","options":["red","blue","green"]})"})
      .with_tool_call({"q2", "ask_user", R"({"question":"Sure?","options":["yes"]})"});
  start(calls);
  if (HasFatalFailure()) return;

  Json session = call("POST", "/api/sessions", Json::object());
  const std::string sid = session["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "ask me"}, {"model_id", "fake-model"}});
  Json first = wait_for(*events, "question.asked");
  ASSERT_FALSE(first.is_null());
  // The reply is addressed by the request id that came with the event, so the event has to be read
  // first.
  call("POST", "/api/sessions/" + sid + "/questions/" + first["request_id"].get<std::string>() + "/reply",
       Json{{"answers", {"red", "blue"}}});
  Json second = wait_for(*events, "question.asked");
  ASSERT_FALSE(second.is_null());
  call("POST", "/api/sessions/" + sid + "/questions/" + second["request_id"].get<std::string>() + "/reject", Json::object());
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  // The parts are stored in the session file; the result texts go to the model's next step.
  const std::string files = session_files();
  // Several chosen options are stored as one text, joined with a comma and a blank.
  EXPECT_NE(files.find(R"("answer": "red, blue")"), std::string::npos) << files;
  EXPECT_NE(files.find(R"("answer": "Dismissed")"), std::string::npos);
  // The model gets fuller sentences than the stored part holds, so what was sent to it is checked
  // separately.
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find(stored("User has answered your question \"Which colours?\" with: red, blue")), std::string::npos);
  EXPECT_NE(sent.find("The user dismissed the question. Ask them again or adjust your approach."), std::string::npos);
}

TEST_F(NativeToolsTest, MemToolCuratesTheCompanyMemoryAndJournals) {
  fs::path work = dir() / "work";
  // With this folder and the channel record below, the SCOPES call has a channel to list; being
  // empty, it counts 0 memories.
  fs::create_directories(dir() / "ai" / "channels" / "chan-a" / "memory");
  FakeReply calls = FakeReply::text("");
  // The second body differs from the first only by its full stop, so it reinforces the first entry
  // instead of adding another. The capitals in "Fact" and "SCOPES" are accepted, but the scope
  // "Global" is not.
  calls.with_tool_call({"m1", "mem", R"({"operation":"add","kind":"Fact","tags":" a, ,b,","body":"Invoices go out on the first Monday"})"})
      .with_tool_call({"m2", "mem", R"({"operation":"add","kind":"fact","body":"Invoices go out on the first Monday."})"})
      .with_tool_call({"m3", "mem", R"({"operation":"SCOPES"})"})
      .with_tool_call({"m4", "mem", R"({"operation":"list","scope":"Global"})"});
  {
    // The workspace and the channel record are written before the manager starts, and the block
    // ends the store's life by then. The channel belongs to the default company through this
    // workspace.
    stores::workspaces::WorkspaceStore store(dir() / "activity");
    auto ws = store.create_workspace_for("Work", work.string(), "default");
    fs::create_directories(dir() / "data");
    std::ofstream(dir() / "data" / "channels.json") << Json{{"chan-a", {{"workspace", ws.id}}}}.dump();
  }
  start(calls);
  if (HasFatalFailure()) return;

  Json session = call("POST", "/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "curate"}, {"model_id", "fake-model"}});
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  const std::string files = session_files();
  EXPECT_NE(files.find(stored("added:\n[")), std::string::npos) << files;
  EXPECT_NE(files.find(stored("A near-duplicate already exists — reinforced it instead:\n[")), std::string::npos);
  // The count of 1 confirms that two add calls left a single memory.
  EXPECT_NE(files.find(stored("global — 1 memories (shared big picture)\nchannel:chan-a — 0 memories")),
            std::string::npos);
  EXPECT_NE(files.find("scope error: unknown scope 'Global' — use global, workspace:<id> or channel:<id>"),
            std::string::npos);
  // The test does not depend on the name of the file that holds the entry, so it joins the
  // contents of the folder's files and searches the whole.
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
  // Up to 500 tries with pauses of 10 ms allow about five seconds. A file that is missing, half
  // written or still short of two reports fails the test below and is simply read again.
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
  // If the reports never came, journal is still null and this stops the test before it is indexed.
  ASSERT_EQ(journal.size(), 2u) << journal.dump();
  // The newest report stands first: the reinforcement from m2 is at 0 and the addition from m1 at
  // 1.
  EXPECT_EQ(journal[0]["reinforced"], 1);
  EXPECT_EQ(journal[0]["source"], "chat");
  EXPECT_EQ(journal[0]["session_id"], sid);
  EXPECT_EQ(journal[1]["added"][0]["preview"], "Invoices go out on the first Monday");
}

}  // namespace
