// The grouped and bridging functions of agent code: how memory, search, git, codec, skill,
// delegation, workflow and persona calls read their positional values and keywords (run
// through the real interpreter into the built-in table's rows), the argument objects of the
// skill and tool-server calls, the runners' refusals, a Stop during a delegation that never
// answers, and codec and Persian calls from a code action against the fake provider.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "agent/dispatch/builtin_tools.hpp"
#include "agent/dispatch/tool_ops.hpp"
#include "agent/host/host_functions.hpp"
#include "agent/runner/run_loop.hpp"
#include "app_state/app_state.hpp"
#include "executor/exec.hpp"
#include "guard/guard.hpp"
#include "loop_fixture.hpp"
#include "tools/tools.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using executor::value::Value;

// Keeps the operation each row hands on.
class Recorder : public agent::dispatch::ToolOps {
 public:
  agent::dispatch::ToolAnswer call(const agent::dispatch::OpCall& c) override {
    // Each call overwrites the one before. The operation name and the dumped arguments form one
    // line that a test can compare whole.
    last = c.op + " " + c.args.dump();
    return {"ok"};
  }
  std::string last;
};

// Runs `code` with a host function that reads each call as code mode does and hands it to
// the table's row; the program's output is "{op} {args}" of the last call, or "ERR ...".
std::string recorded(const std::string& code) {
  // Shared with the host function, which captures it by value, so the recorder lives as long as
  // either of them.
  auto rec = std::make_shared<Recorder>();
  executor::exec::HostToolFn fn = [rec](const std::string& name, std::vector<Value> args,
                                        executor::exec::KwArgs kw) -> core::Result<Value> {
    // A call that cannot be read ends here with its error, before any row is reached; the
    // interpreter turns it into an execution error.
    auto j = agent::host::host_call_args(name, args, kw);
    if (!j) return j.error();
    auto answer = agent::dispatch::run_builtin(*rec, name, *j, {});
    // A refusal by the table is raised as a failed call, so it would show up as "ERR " and not as
    // output.
    if (answer.refused) return core::Error(answer.text);
    // Hands back the recorded line instead of the row's "ok", so that the print around the code
    // shows what the operation received.
    return Value::str(rec->last);
  };
  executor::exec::PythonExecutor ex;
  auto r = ex.execute("print(" + code + ")", fn);
  if (!r.ok()) return "ERR " + r.error().message;
  std::string out = r->output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HostGroups, CallsReachTheRowsWithTheirSlotsAndKeywords) {
  // A value of the wrong kind falls back to the default instead of failing. For mem, k=3.0 gives 8
  // and only a true integer counts; memory with k='2' gives 5; tags as a list become empty text.
  // Extra positional values are ignored, like the 9 in workspace_search. Paths of a commit may be
  // a list or text with commas, and both end as the same list. create and sync go by truthiness,
  // so 1 is true and '' is false.
  const std::pair<const char*, const char*> rows[] = {
      {"mem('SEARCH', 'global', 'deploy')", R"(mem_search {"scope":"global","query":"deploy","k":8})"},
      {"mem(operation='Search', query='x')", R"(mem_search {"scope":"","query":"x","k":8})"},
      {"mem('search', 'global', 'q', k=3.0)", R"(mem_search {"scope":"global","query":"q","k":8})"},
      {"mem('search', '', 'q', k=3)", R"(mem_search {"scope":"","query":"q","k":3})"},
      {"memory('search', 'q', k='2')", R"(memory_search {"query":"q","k":5})"},
      {"memory('get')", R"(memory_get {"id":""})"},
      {"mem('add', 'workspace:w', 'fact', 'body', tags=['a'])",
       R"(mem_add {"scope":"workspace:w","kind":"fact","body":"body","tags":""})"},
      {"mem('add', 's', 'fact', 'b', tags='a, b')", R"(mem_add {"scope":"s","kind":"fact","body":"b","tags":"a, b"})"},
      {"mem('delete', scope='s', id='7')", R"(mem_delete {"scope":"s","id":"7"})"},
      {"chat_search('pos', query='kw')", R"(chat_search {"query":"pos","k":5})"},
      {"chat_search(query='kw', k=2)", R"(chat_search {"query":"kw","k":2})"},
      {"workspace_search('q', 9, k=2, glob='*.md')", R"(workspace_search {"query":"q","k":2,"glob":"*.md"})"},
      {"workspace_index_status('x', y=1)", "workspace_index_status {}"},
      {"git('STATUS')", R"(git_status {"path":""})"},
      {"git('status', path='sub')", R"(git_status {"path":"sub"})"},
      {"git('push', 'sub')", R"(git_push {"path":"sub","remote":"","branch":"","set_upstream":false})"},
      {"git('commit', 'msg', paths='a.txt, b.txt')", R"(git_commit {"message":"msg","path":"","paths":["a.txt","b.txt"]})"},
      {"git('commit', 'msg', paths=['a.txt', 'b.txt'])", R"(git_commit {"message":"msg","path":"","paths":["a.txt","b.txt"]})"},
      {"git('commit', 'msg')", R"(git_commit {"message":"msg","path":"","paths":[]})"},
      {"git('checkout', 'b', create=1)", R"(git_checkout {"path":"","branch":"b","create":true,"base":""})"},
      {"git('checkout', 'b', create='')", R"(git_checkout {"path":"","branch":"b","create":false,"base":""})"},
      {"git('diff', 'sub', 'HEAD~1')", R"(git_diff {"path":"sub","commit":"HEAD~1"})"},
      {"codec('SHA256', 'x')", R"(codec_sha256 {"text":"x"})"},
      {"codec(operation='base64_decode', text=5)", R"(codec_base64_decode {"text":""})"},
      {"start_workflow('wf1')", R"(start_workflow {"workspace":"","workflow":"wf1","trigger":"on_demand","inputs":{}})"},
      {"start_workflow('wf1', workspace='ws', trigger='cron', inputs={'a': 1})",
       R"(start_workflow {"workspace":"ws","workflow":"wf1","trigger":"cron","inputs":{"a":1}})"},
      {"delegate('ann', 'do it', True)", R"(delegate {"staff":"ann","task":"do it","sync":true})"},
      {"delegate(staff='ann', task='t', sync=1)", R"(delegate {"staff":"ann","task":"t","sync":true})"},
  };
  for (const auto& [code, want] : rows) EXPECT_EQ(recorded(code), want) << code;

  const std::string mem_ops = "scopes,search,list,add,update,delete";
  // The operation is lower-cased but not trimmed, so ' list' is unknown. An empty text and a
  // number both count as no operation given.
  const std::pair<const char*, std::string> errors[] = {
      {"mem(' list')", "unknown mem operation ' list' — use " + mem_ops},
      {"mem()", "mem requires 'operation' — one of " + mem_ops},
      {"mem(operation='')", "mem requires 'operation' — one of " + mem_ops},
      {"memory(5)", "memory requires 'operation' — one of search,get,list,recall,stats,conversation_search"},
      {"codec('sha-256', 'x')", "unknown codec operation 'sha-256' — use sha256,base64_encode,base64_decode"},
      {"git()", "git requires 'operation' — one of init,status,diff,commit,log,branch,checkout,stash,restore,push,"
                "pull,fetch,clone"},
      {"skill('merge')", "skill requires 'operation' — one of load,call,embed,output,status,publish"},
  };
  for (const auto& [code, sentence] : errors)
    EXPECT_EQ(recorded(code), "ERR Code execution error: " + sentence) << code;
}

// The argument objects built from the call as a whole.
TEST(HostGroups, SkillPersonaAndToolServerArgumentObjects) {
  auto S = [](const char* s) { return Value::str(s); };
  using KW = executor::exec::KwArgs;
  // Calls the reader directly with C++ values, without the interpreter, and turns a failure into
  // an "ERR " text so that both outcomes compare as strings.
  auto args = [](const std::string& name, std::vector<Value> pos, KW kw) {
    auto j = agent::host::host_call_args(name, pos, kw);
    return j ? j->dump() : "ERR " + j.error().message;
  };
  // Without keywords the values of a skill call are only numbered, not interpreted: " Load " keeps
  // its blanks and its capital.
  EXPECT_EQ(args("skill", {S("status")}, {}), R"({"arg1":"status"})");
  EXPECT_EQ(args("skill", {S(" Load ")}, {}), R"({"arg1":" Load "})");
  // With keywords present the positional "x" is dropped. The operation must then be among them, as
  // the next check shows.
  EXPECT_EQ(args("skill", {S("x")}, {{"operation", S("call")}, {"name", S("n")}, {"input", S("i")}}),
            R"({"operation":"call","name":"n","input":"i"})");
  EXPECT_EQ(args("skill", {}, {{"name", S("n")}}),
            "ERR skill requires 'operation' — one of load,call,embed,output,status,publish");
  // A positional persona and a keyword one are the same call; the keyword wins.
  EXPECT_EQ(args("switch_persona", {S("plan")}, {}), args("switch_persona", {}, {{"agent", S("plan")}}));
  EXPECT_EQ(args("switch_persona", {S("build")}, {{"agent", S("plan")}}), R"({"agent":"plan"})");

  // "none" stands for no argument object, which differs from an empty one, dumped as {}.
  auto mcp = [](std::vector<Value> pos, KW kw) {
    auto j = agent::host::mcp_arguments(pos, kw);
    return j ? j->dump() : std::string("none");
  };
  Value list = Value::list({Value::integer(1), Value::integer(2)});
  EXPECT_EQ(mcp({}, {{"a", Value::integer(1)}, {"b", list}}), R"({"a":1,"b":[1,2]})");
  // Keywords win over positional values, so "x" does not appear in the object.
  EXPECT_EQ(mcp({S("x")}, {{"a", Value::integer(1)}}), R"({"a":1})");
  EXPECT_EQ(mcp({Value::dict({{S("q"), S("v")}})}, {}), R"({"q":"v"})");
  EXPECT_EQ(mcp({S("hello")}, {}), R"({"arguments":"hello"})");
  EXPECT_EQ(mcp({S("a"), Value::integer(2)}, {}), R"({"arg1":"a","arg2":2})");
  EXPECT_EQ(mcp({}, {}), "none");
}

class HostBridges : public testing_support::DataDirTest {
 protected:
  // Runs the code as it stands, so a test has to print what it wants to see. The context carries
  // the tools and the stop flag and leaves the rest at its defaults; a null flag means the run
  // cannot be stopped.
  std::string call(const std::shared_ptr<tools::Tools>& t, const std::string& code,
                   std::shared_ptr<std::atomic<bool>> interrupt = nullptr) {
    agent::host::HostContext hc;
    hc.tools = t;
    hc.interrupt = interrupt;
    executor::exec::PythonExecutor ex;
    auto r = ex.execute(code, agent::host::make_host_function(hc));
    if (!r.ok()) return "ERR " + r.error().message;
    std::string out = r->output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A handle without question service, application state or runners. Each test adds the runners it
  // needs.
  std::shared_ptr<tools::Tools> handle() {
    return std::make_shared<tools::Tools>(tools::ToolContext{dir(), std::nullopt}, nullptr, nullptr, "s", "m");
  }
  void allow_agents(bool on) {
    fs::path file = guard::Guard::policy_path();
    // Makes sure the policy path lies inside the test's folder before anything is written, so that
    // the policy of the machine running the test cannot be overwritten.
    ASSERT_TRUE(file.string().starts_with(dir().string())) << file;
    fs::create_directories(file.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the next call reads it.
    std::ofstream(file) << Json{{"allow_agent_to_agent", on}}.dump();
  }
};

TEST_F(HostBridges, RunnersAbsentOrRefusedAnswerTheirTexts) {
  auto t = handle();
  int staff_calls = 0;
  std::string session;
  // Stands in for a staff turn: it counts the calls and keeps the session id, so the test can tell
  // whether it was reached and under which session.
  t->staff_runner = std::make_shared<tools::StaffRunner>(
      [&](const std::string& staff, const std::string& task, const std::string& sid, bool) -> core::Result<std::string> {
        ++staff_calls;
        session = sid;
        return staff + " did " + task;
      });
  // With the guard's switch absent every delegation is refused first, known name or not.
  const std::string disabled = "Error: agent-to-agent is disabled (set allow_agent_to_agent: true in guard.json)";
  EXPECT_EQ(call(t, "print(delegate())"), disabled);
  EXPECT_EQ(call(t, "print(delegate('nobody', 'x'))"), disabled);
  // The refusal comes before the runner, so neither call got through to it.
  EXPECT_EQ(staff_calls, 0);

  // The same handle works after the switch is written, which shows that the policy is not fixed
  // when the handle is made.
  allow_agents(true);
  EXPECT_EQ(call(t, "print(delegate('ann', 'the task', sync=True))"), "ann did the task");
  // The prefix "delegate:ann:" is 13 characters long, so a longer id must have something after it.
  // That part keeps sessions apart: the second delegation to the same staff gets a different id.
  EXPECT_TRUE(session.starts_with("delegate:ann:") && session.size() > 13) << session;
  const std::string first = session;
  call(t, "delegate('ann', 'again')");
  EXPECT_NE(session, first);

  // The switch is on by now, so this handle gets past the guard and fails on its absent runner.
  // The first four answers are text the program can read; only the tool-server call fails as a
  // call.
  auto bare = handle();
  EXPECT_EQ(call(bare, "print(delegate('ann', 'x'))"), "Error: delegation unavailable in this context");
  EXPECT_EQ(call(bare, "print(start_workflow('wf'))"), "Error: workflows unavailable in this context");
  EXPECT_EQ(call(bare, "print(subagent('list'))"), "Error: parallel development unavailable in this context");
  EXPECT_EQ(call(bare, "print(skill('status'))"), "Error: the skill tool is not available in this process.");
  EXPECT_EQ(call(bare, "print(mcp_srv_x(1))"), "ERR Code execution error: MCP is not available for this run.");

  t->workflow_runner = std::make_shared<tools::WorkflowRunner>(
      [](const std::string& ws, const std::string& wf, const std::string& trigger, const Json& inputs)
          -> core::Result<std::string> {
        if (wf == "draft") return core::Error("workflow 'draft' is not published");
        return "run-1 " + ws + "|" + trigger + "|" + inputs.dump();
      });
  // The workspace was not given, so nothing stands between the blank after "run-1" and the first
  // bar. The trigger and the inputs show their defaults.
  EXPECT_EQ(call(t, "print(start_workflow('wf'))"), "Started workflow 'wf': run run-1 |on_demand|{}");
  // An error from the runner reaches the program as text with "Error: " in front.
  EXPECT_EQ(call(t, "print(start_workflow('draft'))"), "Error: workflow 'draft' is not published");
}

TEST_F(HostBridges, StopEndsADelegationWhoseStaffNeverAnswers) {
  allow_agents(true);
  auto t = handle();
  auto release = std::make_shared<std::promise<void>>();
  // The runner captures a copy of this shared future, so its body can go on waiting after the
  // delegation has been abandoned.
  auto released = release->get_future().share();
  t->staff_runner = std::make_shared<tools::StaffRunner>(
      [released](const std::string&, const std::string&, const std::string&, bool) -> core::Result<std::string> {
        released.wait();  // a staff turn that never ends by itself
        return std::string("late");
      });
  auto interrupt = std::make_shared<std::atomic<bool>>(false);
  // Runs on another thread because the delegation blocks. The print after it would be reached only
  // if the stop let the program continue.
  auto running = std::async(std::launch::async, [&] { return call(t, "delegate('ann', 'x')\nprint('after')", interrupt); });
  // A timeout is the wanted result here: after 200 milliseconds the call is still waiting, so the
  // stop below ends a running delegation.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto stopped_at = std::chrono::steady_clock::now();
  interrupt->store(true);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));
  // The stop surfaces as a failed call and ends the whole program, not just the delegation.
  EXPECT_EQ(running.get(), "ERR Code execution error: Agent interrupted.");
  release->set_value();  // lets the pooled body end
}

// Returns what the command writes to standard output, read in pieces of up to 255 characters. If
// the command cannot be started the result is empty.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

class HostGroupsRunTest : public LoopFixture {};

TEST_F(HostGroupsRunTest, CodecAndPersianFromACodeAction) {
  // One scripted reply does the whole run: its code action joins six results with bars and passes
  // them to final_answer. The text to decode has a blank in front and a line break behind, and has
  // to decode all the same.
  fake.push(testing_support::FakeReply::text(
      "Thought: hash.\n<code>\nfinal_answer(codec('sha256', 'héllo') + '|' + codec('sha256', '') + '|' + "
      "codec('base64_encode', 'héllo') + '|' + codec('base64_decode', ' aMOpbGxv\\n') + '|' + "
      "persian_date_convert('2024-03-20', 'to_jalali') + '|' + persian_date_convert(direction='to_jalali'))\n</code>"));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "hash", {});
  ASSERT_TRUE(r.ok()) << r.error->message;
  // sha256sum prints the hash followed by blanks and a file name, and base64 ends with a line
  // break, so the text is cut at the first blank or line break.
  auto first_word = [](std::string s) { return s.substr(0, s.find_first_of(" \n")); };
  // The expected values come from the system's own tools, not from constants. The octal bytes 303
  // 251 are é in UTF-8, so both sides work on the same bytes whatever encoding the shell assumes.
  const std::string want = first_word(shell("printf 'h\\303\\251llo' | sha256sum")) + "|" +
                           first_word(shell("printf '' | sha256sum")) + "|" +
                           first_word(shell("printf 'h\\303\\251llo' | base64")) + "|héllo|";
  ASSERT_TRUE(r.answer->text.starts_with(want)) << r.answer->text;
  // Only the Persian year is looked for, not the layout of the date: 20 March 2024 falls on the
  // first day of 1403.
  EXPECT_NE(r.answer->text.find("1403"), std::string::npos) << r.answer->text;
  // The last call gives a direction but no date. It answers with a text, so the other five results
  // are not lost.
  EXPECT_TRUE(r.answer->text.ends_with("persian_date_convert: provide a non-empty `date`.")) << r.answer->text;
}

// The code road's persona switch is the native tool's: refused outside AUTO mode, listing
// and switching inside it.
TEST_F(HostGroupsRunTest, SwitchPersonaFromACodeAction) {
  // The three calls depend on their order: the first lists, the second switches, and the third
  // asks for the persona that is active by then.
  const char* code =
      "Thought: switch.\n<code>\nfinal_answer(switch_persona() + '|' + switch_persona(' plan ') + '|' + "
      "switch_persona(agent='plan'))\n</code>";
  fake.push(testing_support::FakeReply::text(code));
  auto plain = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*plain, "go", {});
  ASSERT_TRUE(r.ok()) << r.error->message;
  // The refusal is the same for all three, with or without a name, and comes back as text, so the
  // run still finishes normally.
  EXPECT_EQ(r.answer->text, "switch_persona is only available in AUTO mode.|switch_persona is only available in AUTO "
                            "mode.|switch_persona is only available in AUTO mode.");

  // The first run used up its reply, so the same code is queued again.
  fake.push(testing_support::FakeReply::text(code));
  auto ctx = loop_context();
  // The only difference from the first run. It is set on the context before the run is made from
  // it.
  ctx.config.auto_mode = true;
  auto automatic = make_run(std::move(ctx), {});
  r = agent::runner::run_agent(*automatic, "go", {});
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_TRUE(r.answer->text.starts_with("Available agents for switch_persona")) << r.answer->text;
  // The name was given as ' plan ' and is trimmed. The mode after it is not compared.
  EXPECT_NE(r.answer->text.find("|Switched persona to 'plan' (mode: "), std::string::npos) << r.answer->text;
  // The switch takes effect within the same code action, so the third call already finds 'plan'
  // active.
  EXPECT_TRUE(r.answer->text.ends_with("|Already on persona 'plan'. Nothing to switch.")) << r.answer->text;
}

}  // namespace
}  // namespace runner_test
