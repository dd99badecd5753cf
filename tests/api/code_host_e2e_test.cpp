// Tool calls from agent code through the built executable: `tolvane manager` on a free port,
// the fake provider streaming code actions in a chat turn, the session's event stream watched
// for the running parts and the question, and the next model request read for each result.
// Also a stop while the code waits for the user's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/process.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "session_fixture.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;
namespace fs = std::filesystem;

struct Frame {
  std::string type;
  Json data;
};

class CodeHostTest : public testing_support::DataDirTest {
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

  // A streamed step answers the first scripted code action whose result (the marker) the
  // request does not hold yet, then "Done."; side calls answer by their request.
  using Script = std::vector<std::pair<std::string, std::string>>;  // (marker, code)
  void start(FakeProvider& fake, Script actions) {
    fake.on_request([actions](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Code\"");
      if (!r.stream) return FakeReply::text("CONTINUE");
      for (const auto& [marker, code] : actions)
        if (r.body.find(marker) == std::string::npos) return FakeReply::text("<code>\n" + code + "\n</code>");
      return FakeReply::text("Done.");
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

  // The next frame, or nothing after 30 s.
  std::optional<Frame> next(session_tests::FrameReader& r) {
    static const std::regex re("data: (.*)\nevent: (.*)\n(?:id: ([0-9]+)\n)?\n");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto raw = r.next(30000);
      if (!raw) return std::nullopt;
      std::smatch m;
      if (std::regex_match(*raw, m, re)) return Frame{m[2].str(), Json::parse(m[1].str())};
    }
    return std::nullopt;
  }

  std::string sent_to_model(const FakeProvider& fake) {
    std::string all;
    for (const auto& r : fake.requests()) all += r.body;
    return all;
  }

  uint16_t port_ = testing_support::free_port();
  std::optional<core::process::Child> manager_;
  testing_support::Reaper reaper_;
};

// A text as it appears inside a JSON string.
std::string stored(const std::string& text) {
  std::string d = Json(text).dump();
  return d.substr(1, d.size() - 2);
}

TEST_F(CodeHostTest, CodeActionsReachTheToolsAndTheirResultsReachTheModel) {
  fs::path work = dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "notes.txt") << "the notes say: kiwi-7781";
  FakeProvider fake;
  start(fake, {{"kiwi-7781", "print(read_file(\"notes.txt\"))"},
               {"fs requires 'operation'", "fs()"},
               {"bash-42", "print(run_bash(\"echo bash-$((40+2))\"))"},
               {"User has answered", "print(ask_user(\"Pick\", [\"A\", \"B\"]))"}});
  if (HasFatalFailure()) return;

  const std::string sid = post("/api/sessions", Json{{"directory", work.string()}})["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"}});

  std::vector<Json> running;
  bool idle = false, asked = false;
  while (auto f = next(*events)) {
    if (f->type == "message.part" && f->data["part"]["id"] == "running-code-active") running.push_back(f->data["part"]);
    if (f->type == "question.asked") {
      asked = true;
      EXPECT_EQ(f->data["question"], "Pick");
      EXPECT_EQ(f->data["options"], (Json{"A", "B"}));
      post("/api/sessions/" + sid + "/questions/" + f->data["request_id"].get<std::string>() + "/reply",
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

  const std::string sent = sent_to_model(fake);
  EXPECT_NE(sent.find("the notes say: kiwi-7781"), std::string::npos);
  EXPECT_NE(sent.find(stored("fs requires 'operation' — one of stat,measure,glob,search,mkdir,delete,append,copy,move")),
            std::string::npos);
  EXPECT_NE(sent.find("bash-42"), std::string::npos);
  EXPECT_NE(sent.find(stored("User has answered your question \"Pick\" with: A, B")), std::string::npos);
}

// The side panel and the browser from agent code: the same texts as the native tools, the
// operation errors as error results, and the opened tab in the application's list.
TEST_F(CodeHostTest, SidePanelAndBrowserFromAgentCode) {
  fs::path work = dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "notes.md") << "# Plan\nmango-5521";
  FakeProvider fake;
  start(fake, {{"Opened document tab", "print(sidebar_tab(\"open\", path=\"notes.md\", focus=1))"},
               {"Open tabs (1)", "print(sidebar_tab(\"LIST\"))"},
               {"unknown sidebar_tab operation ' list'", "sidebar_tab(\" list\")"},
               {"No embedded UI runtime in this process", "print(browser(\"tab_list\"))"},
               {"unknown browser operation 'handoff'", "browser(\"handoff\")"}});
  if (HasFatalFailure()) return;

  const std::string sid = post("/api/sessions", Json{{"directory", work.string()}})["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"}});
  bool idle = false;
  while (auto f = next(*events))
    if (f->type == "session.idle") {
      idle = true;
      break;
    }
  ASSERT_TRUE(idle);
  const std::string sent = sent_to_model(fake);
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
  FakeProvider fake;
  start(fake, {{"Agent interrupted.", "x = ask_user(\"Wait for me?\")\nrun_bash(\"touch after.txt\")"}});
  if (HasFatalFailure()) return;

  const std::string sid = post("/api/sessions", Json{{"directory", work.string()}})["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"}});
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  std::optional<std::chrono::steady_clock::duration> took;
  while (auto f = next(*events)) {
    if (f->type == "question.asked" && !stopped_at) {
      stopped_at = std::chrono::steady_clock::now();
      post("/api/sessions/" + sid + "/abort", Json::object());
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
  for (const auto& r : fake.requests())
    EXPECT_EQ(r.body.find("The user dismissed the question"), std::string::npos);
}

}  // namespace
