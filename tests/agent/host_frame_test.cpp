// The call frame of code-mode tool calls: the argument readers, the running part and the
// order of the frame's checks, the argument objects each function hands its operation, the
// question to the user (answered, dismissed, cut short by a stop), tool-server calls and the
// pool that long waits run on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "agent/host/drive.hpp"
#include "agent/host/host_functions.hpp"
#include "agent/host/readers.hpp"
#include "app_state/app_state.hpp"
#include "events/bus.hpp"
#include "test_support.hpp"
#include "tools/tools.hpp"

namespace {

using agent::host::CallArgs;
using core::json::Json;
using executor::value::Value;
using namespace std::chrono_literals;

Value list(std::vector<Value> v) { return Value::list(std::move(v)); }

TEST(HostReaders, EachReaderTakesOnlyItsKindAndTheFirstOfRepeatedKeywords) {
  // The slots hold a text, a number and a list in that order, so a reader can be pointed at a slot
  // of the wrong kind. The item "a\\nb" contains a backslash and an n, not a line break.
  std::vector<Value> pos = {Value::str("p0"), Value::integer(7), list({Value::str("a\\nb"), Value::integer(1)})};
  executor::exec::KwArgs kw = {{"t", Value::str("first")}, {"t", Value::str("second")}, {"n", Value::integer(3)},
                               {"f", Value::floating(5.5)}, {"w", Value::floating(5.0)}, {"s", Value::str("4")},    {"e", Value::str("")},
                               {"l", list({})},             {"csv", Value::str(" x, ,y ,")}, {"num", Value::integer(2)}};
  CallArgs a(pos, kw);
  EXPECT_EQ(a.text("t", 0), "first");
  EXPECT_EQ(a.text("n", 0), "p0");     // the keyword is not a text: the slot
  EXPECT_EQ(a.text("n", 1), "");       // neither is
  EXPECT_EQ(a.text("missing", 9), "");
  // This reader looks at the slot first and the keyword second, the reverse of text(). Slot 1
  // holds 7, which is no text, so the next line falls back to keyword t; with n, a number, neither
  // fits and the result is absent rather than empty.
  EXPECT_EQ(a.positional_text(0, "t"), "p0");
  EXPECT_EQ(a.positional_text(1, "t"), "first");
  EXPECT_EQ(a.positional_text(1, "n"), std::nullopt);
  // An empty text is present. Callers can tell it from an absent keyword or one of the wrong kind,
  // which both give nullopt.
  EXPECT_EQ(a.optional_text("e"), "");
  EXPECT_EQ(a.optional_text("n"), std::nullopt);
  EXPECT_EQ(a.integer("n"), 3);
  EXPECT_EQ(a.integer("f"), std::nullopt);  // a fractional Float counts as absent
  EXPECT_EQ(a.integer("w"), 5);             // a whole one is that number
  EXPECT_EQ(a.integer("s"), std::nullopt);
  // Truthiness, absent false.
  EXPECT_TRUE(a.boolean("n"));
  // The fraction that integer() refuses is still true here, because only truthiness counts:
  // nonzero numbers are true, empty text and empty lists false.
  EXPECT_TRUE(a.boolean("f"));
  EXPECT_FALSE(a.boolean("e"));
  EXPECT_FALSE(a.boolean("l"));
  EXPECT_FALSE(a.boolean("missing"));
  // The text is split at commas, each piece is trimmed and empty pieces are dropped, so " x, ,y ,"
  // leaves x and y.
  EXPECT_EQ(a.text_list("csv"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.text_list("n"), std::vector<std::string>{});
  // The string list unescapes its items and keeps only texts; a present keyword that is no
  // List gives nothing rather than the slot.
  EXPECT_EQ(a.string_list("missing", 2), (std::vector<std::string>{"a\nb"}));
  EXPECT_EQ(a.string_list("t", 2), std::vector<std::string>{});
  EXPECT_EQ(a.string_list("missing", 1), std::vector<std::string>{});
  // The operation: lower-cased; its two errors.
  std::vector<Value> op = {Value::str("STAT")};
  EXPECT_EQ(CallArgs(op, {}).operation("fs", "stat,glob").value(), "stat");
  EXPECT_EQ(CallArgs({}, {}).operation("fs", "stat,glob").error().message, "fs requires 'operation' — one of stat,glob");
  std::vector<Value> bad = {Value::str("Sta")};
  // The name must match in full after lower-casing: "Sta" becomes "sta", which is not accepted as
  // a short form of "stat".
  EXPECT_EQ(CallArgs(bad, {}).operation("fs", "stat,glob").error().message,
            "unknown fs operation 'sta' — use stat,glob");
}

// The argument objects of the shell, question, file, web, guard and diagnostics functions.
TEST(HostReaders, FunctionsReadTheirSlotsAndKeywordsInTheirOwnOrder) {
  struct Row {
    const char* name;
    std::vector<Value> pos;
    executor::exec::KwArgs kw;
    // The whole argument object is compared, so a default that appears or a key that goes missing
    // fails the row.
    Json want;
  };
  // Precedence differs by function: run_bash, write_file and web_fetch take the slot over the
  // keyword, while guard_check takes the keyword for its target. Numbers are fitted rather than
  // refused: a timeout or budget of 0 becomes 1 and an offset of -4 becomes 0. A timeout of 5.0 is
  // read as 5, but "5" and 2.5 are dropped as if not given. The options of ask_user must be a
  // list, so "a,b" gives none.
  const Row rows[] = {
      {"run_bash", {Value::str("ls")}, {{"timeout", Value::integer(0)}}, {{"command", "ls"}, {"timeout", 1}}},
      {"run_bash", {Value::str("ls")}, {{"timeout", Value::str("5")}}, {{"command", "ls"}}},
      {"run_bash", {Value::str("ls")}, {{"timeout", Value::floating(2.5)}}, {{"command", "ls"}}},
      {"run_bash", {Value::str("ls")}, {{"timeout", Value::floating(5.0)}}, {{"command", "ls"}, {"timeout", 5}}},
      {"run_bash", {Value::str("ls")}, {{"command", Value::str("pwd")}}, {{"command", "ls"}}},
      {"ask_user", {Value::str("Q\\tx")}, {{"options", Value::str("a,b")}}, {{"question", "Q\tx"}, {"options", Json::array()}}},
      {"ask_user", {Value::str("Q"), list({Value::str("A"), Value::integer(1), Value::str("B\\n")})}, {},
       {{"question", "Q"}, {"options", {"A", "B\n"}}}},
      {"ask_user", {}, {{"question", Value::str("Q")}, {"options", list({Value::str("x")})}},
       {{"question", "Q"}, {"options", {"x"}}}},
      {"read_file", {Value::str("a")}, {{"offset", Value::integer(-4)}, {"limit", Value::integer(0)}},
       {{"path", "a"}, {"offset", 0}, {"limit", 0}, {"toc", false}}},
      {"read_document", {}, {{"path", Value::str("d")}, {"toc", Value::str("yes")}},
       {{"path", "d"}, {"offset", 0}, {"limit", 0}, {"toc", true}}},
      {"list_directory", {}, {}, {{"path", "."}}},
      {"write_file", {Value::str("a")}, {{"path", Value::str("b")}}, {{"path", "a"}, {"content", ""}}},
      {"todowrite", {list({})}, {}, {{"todos", Json::array()}}},
      {"todowrite", {}, {}, {{"todos", Json::array()}}},
      {"time_now", {Value::str("%Y")}, {}, {{"format", "%Y"}}},
      {"fs", {Value::str("measure")}, {}, {{"operation", "measure"}, {"path", "."}}},
      {"fs", {Value::str("append"), Value::str("f")}, {}, {{"operation", "append"}, {"path", "f"}, {"content", ""}}},
      {"fs", {Value::str("append"), Value::str("f"), Value::str("c")}, {}, {{"operation", "append"}, {"path", "f"}, {"content", "c"}}},
      {"fs", {}, {{"operation", Value::str("Copy")}, {"src", Value::str("s")}, {"dst", Value::str("d")}},
       {{"operation", "copy"}, {"src", "s"}, {"dst", "d"}}},
      {"fs", {Value::str("glob"), Value::str("*.c"), Value::str("root")}, {}, {{"operation", "glob"}, {"pattern", "*.c"}, {"root", "root"}}},
      {"search_web", {Value::integer(5)}, {}, {{"query", ""}}},
      {"web_fetch", {Value::str("a")}, {{"url", Value::str("b")}}, {{"url", "a"}}},
      {"guard_check", {Value::str("rm")}, {}, {{"act", "rm"}, {"target", ""}}},
      {"guard_check", {Value::str("rm"), Value::str("x")}, {}, {{"act", "rm"}, {"target", "x"}}},
      {"guard_check", {Value::str("rm"), Value::str("x")}, {{"target", Value::str("y")}}, {{"act", "rm"}, {"target", "y"}}},
      {"guard_mask", {}, {{"text", Value::str("t")}}, {{"text", "t"}}},
      {"diag_check", {Value::str("p")}, {}, {{"path", "p"}}},
      {"issues_find", {}, {{"budget", Value::integer(0)}}, {{"budget", 1}}},
      {"issues_find", {}, {{"budget", Value::str("3")}}, Json::object()},
      {"run_tests", {}, {}, Json::object()},
      {"run_tests", {}, {{"target", Value::str("unit")}}, {{"target", "unit"}}},
      {"run_tests", {}, {{"target", Value::integer(1)}}, Json::object()},
      {"verify_fix", {Value::str("x")}, {{"y", Value::integer(1)}}, Json::object()},
      {"persian_date_convert", {}, {{"direction", Value::str("to_jalali")}}, {{"date", ""}, {"direction", "to_jalali"}}},
  };
  for (const auto& r : rows) {
    // This only builds the argument object; no tool runs, so commands such as "ls" and "rm" in the
    // table are never carried out.
    auto got = agent::host::host_call_args(r.name, r.pos, r.kw);
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().message;
    EXPECT_EQ(*got, r.want) << r.name;
  }
  // final_answer has no argument object of its own and is refused by name.
  EXPECT_EQ(agent::host::host_call_args("final_answer", {}, {}).error().message, "Unknown tool: final_answer");
}

// Asks nothing of a user: answers from a script, or waits until the session's questions are
// dismissed.
class ScriptedQuestions : public questions::QuestionService {
 public:
  // Runs under the mutex from start to end, except while the wait has released it. With answers
  // set it returns at once. Otherwise it blocks until dismissed is true, and if that was set
  // beforehand the wait ends immediately.
  core::Result<questions::Answer> ask(const std::shared_ptr<app_state::AppState>&, const std::string&,
                                      const std::string&, const std::string& question,
                                      const std::vector<std::string>& options, const std::string& kind) override {
    std::unique_lock g(mu);
    // Recorded as question, kind and number of options, for example "Pick|ask|2".
    asked.push_back(question + "|" + kind + "|" + std::to_string(options.size()));
    // Wakes wait_asked(). It shares the condition variable with the wait below, so both sides use
    // notify_all and check their own condition.
    cv.notify_all();
    if (answers) return questions::Answer{"question-1", *answers};
    cv.wait(g, [&] { return dismissed; });
    return core::Error("dismissed");
  }
  // The flag changes under the mutex, so a thread that is about to wait cannot miss the wake-up.
  // It stays set, and later questions to this object are dismissed at once.
  void dismiss() {
    std::lock_guard g(mu);
    dismissed = true;
    cv.notify_all();
  }
  // Lets a test go on only once the question has really been asked. Returns false if that takes
  // longer than ten seconds.
  bool wait_asked() {
    std::unique_lock g(mu);
    return cv.wait_for(g, 10s, [&] { return !asked.empty(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  // Absent means "wait for a dismissal". Tests fill it before making the call, since it is written
  // without the mutex.
  std::optional<std::vector<std::string>> answers;
  bool dismissed = false;
  std::vector<std::string> asked;
};

class HostFrameTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    questions = std::make_shared<ScriptedQuestions>();
    // The tools get the test's own folder as their workspace, so the file calls in the tests below
    // work there.
    ctx.tools = std::make_shared<tools::Tools>(tools::ToolContext{dir(), std::nullopt}, questions, app, "s1", "m1");
    ctx.app = app;
    ctx.session_id = "s1";
    ctx.message_id = "m1";
    ctx.agent = "build";
    // The flag is shared, not copied: a test can raise it after the host function was made, or
    // from another thread, and the running call sees it.
    ctx.interrupt = flag;
  }

  // The running parts sent so far.
  std::vector<Json> parts() {
    std::vector<Json> out;
    while (auto e = rx->try_recv())
      if (e->type == "message.part" && e->properties["part"]["id"] == "running-code-active")
        out.push_back(e->properties["part"]);
    return out;
  }

  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<ScriptedQuestions> questions;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  agent::host::HostContext ctx;
  // Left empty by SetUp, since a test may move to another session and has to subscribe to that
  // one.
  std::optional<core::Receiver<events::Event>> rx;
};

TEST_F(HostFrameTest, RunningPartsAndTheOrderOfTheChecks) {
  // Subscribed before the first call, under the session id that ctx carries, so that no running
  // part is missed.
  rx.emplace(app->bus().subscribe("s1"));
  // Switches memory off so that the "memory" row meets that check. It has to be set before the
  // host function is made from ctx.
  ctx.enabled_memory = false;
  auto host = agent::host::make_host_function(ctx);
  struct Row {
    const char* name;
    std::vector<Value> pos;
    executor::exec::KwArgs kw;
    std::optional<Json> input;  // none: no running part
    const char* error;          // "" when the call succeeds
  };
  // The running part shows the raw call, not the argument object: search_web shows the number 5
  // where the operation gets an empty text, and of a repeated keyword the last one is shown while
  // the readers take the first. The rows also fix the order of the checks. Memory being off is
  // refused before a part is sent, whereas a missing operation or an absent tool server is found
  // only after it.
  const Row rows[] = {
      {"read_file", {Value::str("a.txt")}, {{"path", Value::str("b.txt")}}, Json{{"path", "b.txt"}}, ""},
      {"read_file", {Value::str("notes.txt")}, {}, Json{{"path", "notes.txt"}}, ""},
      {"search_web", {Value::integer(5)}, {}, Json{{"query", 5}}, ""},
      {"fs", {}, {{"operation", Value::str("stat")}, {"path", Value::str("x")}, {"path", Value::str("y")}},
       Json{{"operation", "stat"}, {"path", "y"}}, ""},
      {"guard_check", {Value::str("rm")}, {}, Json::object(), ""},
      {"datetime", {}, {}, Json::object(), ""},
      {"write_file", {Value::str("w.txt"), Value::str("x")}, {}, std::nullopt, ""},
      {"todowrite", {list({})}, {}, std::nullopt, ""},
      {"final_answer", {Value::str("x")}, {}, std::nullopt, "Unknown tool: final_answer"},
      {"learn_lesson", {Value::str("x")}, {}, Json::object(), "Unknown tool: learn_lesson"},
      {"download_file", {}, {{"url", Value::str("u")}}, Json{{"url", "u"}}, "Unknown tool: download_file"},
      {"memory", {Value::str("list")}, {}, std::nullopt,
       "the memory system is disabled for this session (enabled_memory is off)"},
      {"mem", {}, {}, Json::object(), "mem requires 'operation' — one of scopes,search,list,add,update,delete"},
      {"mcp_x_y", {}, {}, Json::object(), "MCP is not available for this run."},
      {"fs", {}, {}, Json::object(), "fs requires 'operation' — one of stat,measure,glob,search,mkdir,delete,append,copy,move"},
      {"computer", {}, {}, Json::object(),
       "computer requires 'operation' — one of screenshot,click,move,drag,scroll,type,key,windows,ui_tree,"
       "click_element,type_element,set_value,read_element"},
  };
  for (const auto& r : rows) {
    auto got = host(r.name, r.pos, r.kw);
    EXPECT_EQ(got.ok() ? std::string() : got.error().message, r.error) << r.name;
    // Reading the parts also clears them, so each row sees just its own.
    auto sent = parts();
    if (!r.input) {
      EXPECT_TRUE(sent.empty()) << r.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << r.name;
    EXPECT_EQ(sent[0]["name"], r.name);
    EXPECT_EQ(sent[0]["state"], "running");
    EXPECT_EQ(sent[0]["agent"], "build");
    EXPECT_EQ(sent[0]["input"], *r.input) << r.name;
  }
  // The debug tools answer as text, here their refusal in a folder without a toolchain.
  auto debug = host("verify_fix", {}, {});
  ASSERT_TRUE(debug.ok());
  // The refusal is the result of a successful call, so the program can read it and go on.
  EXPECT_EQ(debug->as_str(),
            "no recognized toolchain in this workspace (Cargo.toml / pyproject.toml / package.json / go.mod / pom.xml)");
  // After a stop nothing is sent and nothing runs.
  parts();
  // The line above discards the running part of the verify_fix call. Without that, the emptiness
  // check below would find it and fail.
  flag->store(true);
  EXPECT_EQ(host("datetime", {}, {}).error().message, "Agent interrupted.");
  EXPECT_TRUE(parts().empty());
}

TEST_F(HostFrameTest, AnAnsweredQuestionEndsTheBrowserHandOff) {
  questions->answers = std::vector<std::string>{"A", "B"};
  // Marks the session as handed over to the user's browser. The answer to the question has to
  // remove this entry.
  app->browser_handoffs.with([](auto& m) { m["s1"] = "login"; });
  auto host = agent::host::make_host_function(ctx);
  auto r = host("ask_user", {Value::str("Pick"), list({Value::str("A"), Value::str("B")})}, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Several answers are joined with a comma and a space.
  EXPECT_EQ(r->as_str(), "User has answered your question \"Pick\" with: A, B");
  EXPECT_EQ(questions->asked, std::vector<std::string>{"Pick|ask|2"});
  EXPECT_TRUE(app->browser_handoffs.with([](auto& m) { return m.empty(); }));
}

TEST_F(HostFrameTest, AStopEndsAWaitingQuestionAtOnce) {
  auto host = agent::host::make_host_function(ctx);
  std::optional<core::Result<Value>> got;
  // The call blocks until it is answered, dismissed or stopped, so it needs a thread of its own.
  // The result is read only after join().
  std::thread code([&] { got = host("ask_user", {Value::str("Pick")}, {}); });
  ASSERT_TRUE(questions->wait_asked());
  auto stopped_at = std::chrono::steady_clock::now();
  // Only the flag is raised and the question service keeps waiting, so the call has to return
  // without help from it.
  flag->store(true);
  code.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message, "Agent interrupted.");
  questions->dismiss();  // lets the abandoned wait end

  // A question dismissed by the stop itself fails the same way, not with the dismissal text.
  flag->store(false);
  // A new service is needed because the first one stays dismissed and already has a recorded
  // question, so its wait_asked() would return before the second question was asked.
  auto q2 = std::make_shared<ScriptedQuestions>();
  // The service is swapped inside the shared tools object, where the host function made earlier
  // finds it at the next call.
  ctx.tools->questions = q2;
  std::thread code2([&] { got = host("ask_user", {Value::str("Again")}, {}); });
  ASSERT_TRUE(q2->wait_asked());
  // The flag goes up before the dismissal. The other way round, the call could finish with the
  // dismissal text before it saw the stop.
  flag->store(true);
  q2->dismiss();
  code2.join();
  EXPECT_EQ(got->error().message, "Agent interrupted.");
  // Without a stop, a dismissal is text for the program.
  flag->store(false);
  auto q3 = std::make_shared<ScriptedQuestions>();
  // Dismissed in advance, so ask() returns at once and the call can run on the test's own thread.
  q3->dismissed = true;
  ctx.tools->questions = q3;
  auto r = host("ask_user", {Value::str("Third")}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_str(), "The user dismissed the question. Ask them again or adjust your approach.");
}

TEST_F(HostFrameTest, ToolServerCallsSendTheirArgumentObject) {
  // The optional keeps "no arguments at all" apart from an empty object; the last call below
  // relies on it.
  std::vector<std::optional<Json>> sent;
  ctx.mcp_call_tool = [&](const std::string& name, const std::optional<Json>& args) -> core::Result<std::string> {
    sent.push_back(args);
    if (name == "mcp_srv_fail") return core::Error("boom");
    return "ok " + name;
  };
  auto host = agent::host::make_host_function(ctx);
  Value dict = Value::dict({{Value::str("q"), Value::integer(1)}});
  // As soon as there are keywords they make up the whole object, and the positional "ignored" is
  // dropped.
  EXPECT_EQ(host("mcp_srv_a", {Value::str("ignored")}, {{"a", Value::integer(1)}, {"b", list({Value::integer(2)})}})->as_str(),
            "ok mcp_srv_a");
  // Without keywords the positional values decide. A single dict is the object itself, a single
  // other value goes under "arguments", and several become arg1, arg2 and so on.
  EXPECT_TRUE(host("mcp_srv_a", {dict}, {}).ok());
  EXPECT_TRUE(host("mcp_srv_a", {Value::str("hello")}, {}).ok());
  EXPECT_TRUE(host("mcp_srv_a", {Value::str("x"), Value::integer(2)}, {}).ok());
  (void)host("mcp_srv_a", {}, {});
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], (Json{{"a", 1}, {"b", {2}}}));
  EXPECT_EQ(sent[1], (Json{{"q", 1}}));
  EXPECT_EQ(sent[2], (Json{{"arguments", "hello"}}));
  EXPECT_EQ(sent[3], (Json{{"arg1", "x"}, {"arg2", 2}}));
  EXPECT_EQ(sent[4], std::nullopt);
  // The message begins with a line break, which is part of the expected text.
  EXPECT_EQ(host("mcp_srv_fail", {}, {}).error().message, "\nMCP tool 'mcp_srv_fail' failed: boom");
  // The bare prefix is a tool-server name as well.
  EXPECT_EQ(host("mcp_", {}, {})->as_str(), "ok mcp_");
}

// 32 code actions wait on bodies at the same time; each body finishes only once all 32 have
// started, so the pool must run them side by side.
TEST(HostDrive, ThirtyTwoWaitsAtOnceAllFinish) {
  constexpr int kActions = 32;
  std::latch all_started(kActions);
  std::vector<std::thread> actions;
  std::atomic<int> finished{0};
  for (int i = 0; i < kActions; ++i)
    actions.emplace_back([&, i] {
      auto r = agent::host::drive(nullptr, [&, i] {
        all_started.count_down();
        // Counting down and then waiting holds each body in its thread until the last one arrives.
        // With only 31 workers the count would stop at 1 and the test would hang instead of
        // failing.
        all_started.wait();
        return std::to_string(i);
      });
      // Each body returns its own number, so this also shows that a result reaches the action that
      // asked for it. The index is captured by value because the loop goes on changing it.
      if (r && *r == std::to_string(i)) ++finished;
    });
  for (auto& t : actions) t.join();
  EXPECT_EQ(finished.load(), kActions);
}

// A produced image lands in the stored assistant message: the same id twice leaves one
// part (the newer one), a new id is appended after the existing parts.
TEST_F(HostFrameTest, MediaPartsMergeIntoTheStoredMessageById) {
  std::string sid, mid;
  {
    // The inner block ends the hold on the sessions before store_message_part has to work on the
    // same message.
    auto store = app->sessions.lock();
    sid = store->create_session("t", "", dir().string()).id;
    mid = store->add_message(sid, "assistant", "", {Json{{"type", "text"}, {"id", "t1"}, {"text", "hi"}}}).id;
  }
  // The ids exist only once the message has been created, so the context and the subscription move
  // here from "s1" to the real session.
  ctx.session_id = sid;
  ctx.message_id = mid;
  rx.emplace(app->bus().subscribe(sid));
  auto image = [](const char* id, const char* url) { return Json{{"type", "image"}, {"id", id}, {"url", url}}; };
  agent::host::store_message_part(ctx, image("image-1", "data:a"));
  agent::host::store_message_part(ctx, image("image-1", "data:b"));
  agent::host::store_message_part(ctx, image("image-2", "data:c"));
  auto stored = app->sessions.lock()->get_message(sid, mid);
  ASSERT_TRUE(stored);
  // The text part and two images: the second image-1 took the place of the first, which is why its
  // url is "data:b" below.
  ASSERT_EQ(stored->parts.size(), 3u);
  EXPECT_EQ(stored->parts[0]["id"], "t1");
  EXPECT_EQ(stored->parts[1], image("image-1", "data:b"));
  EXPECT_EQ(stored->parts[2], image("image-2", "data:c"));
  int announced = 0;
  while (auto e = rx->try_recv())
    if (e->type == "message.part" && e->properties["part"]["type"] == "image") ++announced;
  // Each of the three calls is announced, including the one that replaced a part.
  EXPECT_EQ(announced, 3);
}

}  // namespace
