// Tool calls from agent code through the built executable: `tolvane manager` on a free port,
// the fake provider streaming code actions in a chat turn, the session's event stream watched
// for the running parts and the question, and the next model request read for each result.
// Also a stop while the code waits for the user's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "http_client.hpp"
#include "manager_fixture.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeReply;
using testing_support::next_frame;
namespace fs = std::filesystem;

class CodeHostTest : public ManagerWithFakeTest {
 protected:
  // A streamed step answers the first scripted code action whose result (the marker) the
  // request does not hold yet, then "Done."; side calls answer by their request.
  using Script = std::vector<std::pair<std::string, std::string>>;  // (marker, code)
  void start(Script actions) {
    fake_.on_request([actions](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Code\"");
      if (!r.stream) return FakeReply::text("CONTINUE");
      for (const auto& [marker, code] : actions)
        if (r.body.find(marker) == std::string::npos) return FakeReply::text("<code>\n" + code + "\n</code>");
      return FakeReply::text("Done.");
    });
    start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  }
};

TEST_F(CodeHostTest, CodeActionsReachTheToolsAndTheirResultsReachTheModel) {
  fs::path work = dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "notes.txt") << "the notes say: kiwi-7781";
  start({{"kiwi-7781", "print(read_file(\"notes.txt\"))"},
               {"fs requires 'operation'", "fs()"},
               {"bash-42", "print(run_bash(\"echo bash-$((40+2))\"))"},
               {"User has answered", "print(ask_user(\"Pick\", [\"A\", \"B\"]))"}});
  if (HasFatalFailure()) return;

  const std::string sid = call("POST", "/api/sessions", Json{{"directory", work.string()}})["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"}});

  std::vector<Json> running;
  bool idle = false, asked = false;
  while (auto f = next_frame(*events)) {
    if (f->type == "message.part" && f->data["part"]["id"] == "running-code-active") running.push_back(f->data["part"]);
    if (f->type == "question.asked") {
      asked = true;
      EXPECT_EQ(f->data["question"], "Pick");
      EXPECT_EQ(f->data["options"], (Json{"A", "B"}));
      call("POST", "/api/sessions/" + sid + "/questions/" + f->data["request_id"].get<std::string>() + "/reply",
           Json{{"answers", {"A", "B"}}});
    }
    if (f->type == "session.idle") {
      idle = true;
      break;
    }
  }
  ASSERT_TRUE(idle);
  EXPECT_TRUE(asked);
  // read_file and fs announce themselves; run_bash and ask_user do not.
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0]["name"], "read_file");
  EXPECT_EQ(running[0]["input"], (Json{{"path", "notes.txt"}}));
  EXPECT_EQ(running[0]["state"], "running");
  EXPECT_EQ(running[1]["name"], "fs");
  EXPECT_EQ(running[1]["input"], Json::object());

  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find("the notes say: kiwi-7781"), std::string::npos);
  EXPECT_NE(sent.find(stored("fs requires 'operation' — one of stat,measure,glob,search,mkdir,delete,append,copy,move")),
            std::string::npos);
  EXPECT_NE(sent.find("bash-42"), std::string::npos);
  EXPECT_NE(sent.find(stored("User has answered your question \"Pick\" with: A, B")), std::string::npos);
}

// The handler of `except ... as e` sees the failure's sentence, and host functions take
// their arguments by position: both reach the model and the stored session.
TEST_F(CodeHostTest, AnExceptClauseNamesTheErrorAndPositionalArgumentsArrive) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string year = std::to_string(1900 + tm.tm_year);
  start({{"caught: Division by zero",
          "try:\n    x = 1 / 0\nexcept Exception as e:\n    print('caught: ' + e)\nprint('year ' + time_now('%Y'))"}});
  if (HasFatalFailure()) return;
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "go");
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find("caught: Division by zero"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Name 'e' is not defined"), std::string::npos);
  EXPECT_NE(sent.find("year " + year), std::string::npos);
  ASSERT_TRUE(eventually([&] { return session_files().find("caught: Division by zero") != std::string::npos; }));
  EXPECT_NE(session_files().find("year " + year), std::string::npos);
}

// The side panel and the browser from agent code: the same texts as the native tools, the
// operation errors as error results, and the opened tab in the application's list.
TEST_F(CodeHostTest, SidePanelAndBrowserFromAgentCode) {
  fs::path work = dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "notes.md") << "# Plan\nmango-5521";
  start({{"Opened document tab", "print(sidebar_tab(\"open\", path=\"notes.md\", focus=1))"},
               {"Open tabs (1)", "print(sidebar_tab(\"LIST\"))"},
               {"unknown sidebar_tab operation ' list'", "sidebar_tab(\" list\")"},
               {"No embedded UI runtime in this process", "print(browser(\"tab_list\"))"},
               {"unknown browser operation 'handoff'", "browser(\"handoff\")"}});
  if (HasFatalFailure()) return;

  const std::string sid = call("POST", "/api/sessions", Json{{"directory", work.string()}})["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"}});
  bool idle = false;
  while (auto f = next_frame(*events))
    if (f->type == "session.idle") {
      idle = true;
      break;
    }
  ASSERT_TRUE(idle);
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find("mango-5521"), std::string::npos);  // the document's preview
  EXPECT_NE(sent.find(stored("(shown in the side panel)")), std::string::npos);
  EXPECT_NE(sent.find(stored("unknown sidebar_tab operation ' list' — use list,get,activate,close,undock,dock,open")),
            std::string::npos);
  EXPECT_NE(sent.find(stored("unknown browser operation 'handoff' — use open,snapshot,read,click,fill,type,press,"
                             "scroll,eval,back,forward,reload,close,extract,screenshot,dropdown_options,select_dropdown,"
                             "find_text,find_elements,tab_new,tab_switch,tab_list,tab_close")),
            std::string::npos);
  auto tabs = test_client::get(url("/api/tabs"));
  auto listed = core::json::parse(tabs.body);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ((*listed)["tabs"].size(), 1u);
  EXPECT_EQ((*listed)["tabs"][0]["url"], (work / "notes.md").string());
  EXPECT_EQ((*listed)["active"], (*listed)["tabs"][0]["id"]);
}

TEST_F(CodeHostTest, StopWhileTheCodeWaitsForAnAnswer) {
  fs::path work = dir() / "work";
  fs::create_directories(work);
  start({{"Agent interrupted.", "x = ask_user(\"Wait for me?\")\nrun_bash(\"touch after.txt\")"}});
  if (HasFatalFailure()) return;

  const std::string sid = call("POST", "/api/sessions", Json{{"directory", work.string()}})["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"}});
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  std::optional<std::chrono::steady_clock::duration> took;
  while (auto f = next_frame(*events)) {
    if (f->type == "question.asked" && !stopped_at) {
      stopped_at = std::chrono::steady_clock::now();
      call("POST", "/api/sessions/" + sid + "/abort", Json::object());
    }
    if (f->type == "session.idle") {
      if (stopped_at) took = std::chrono::steady_clock::now() - *stopped_at;
      break;
    }
  }
  ASSERT_TRUE(took.has_value()) << "the session did not go idle after the stop";
  EXPECT_LT(*took, 1s);
  EXPECT_FALSE(fs::exists(work / "after.txt")) << "the next tool call of the program was made";
  // The program's code ended with the stop's error, not with the dismissal text.
  for (const auto& r : fake_.requests())
    EXPECT_EQ(r.body.find("The user dismissed the question"), std::string::npos);
}

}  // namespace
