// The tool dispatch against a recording double of the tool handle: the values that reach
// each operation after the argument kinds and defaults, the operation refusals of every tool
// family, the order in which a name is matched, and the failure template of a blocking task
// that ends without a value.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "agent/args.hpp"
#include "agent/dispatch/native.hpp"
#include "agent/host/host_functions.hpp"
#include "tools/tools.hpp"

namespace {

using agent::dispatch::Json;
using agent::dispatch::NativeRun;
using agent::dispatch::OpCall;
using agent::dispatch::ToolAnswer;

// Answers "ran <op>" and keeps every call it got; throws for the operation named in `fail`.
class RecordingOps : public agent::dispatch::ToolOps {
 public:
  ToolAnswer call(const OpCall& c) override {
    std::lock_guard g(mu);
    calls.push_back(c);
    if (c.op == fail) throw std::runtime_error("boom");
    return {"ran " + c.op};
  }
  std::mutex mu;
  std::vector<OpCall> calls;
  std::string fail;
};

struct Case {
  std::string name;
  std::string args;       // the argument text as the model sent it
  std::string op;         // the operation expected to be reached ("" when none)
  std::string expect;     // the arguments that reach it (JSON), or the answer when no operation runs
};

class DispatchTest : public testing::Test {
 protected:
  agent::dispatch::NativeResult call(const std::string& name, const std::string& args) {
    return agent::dispatch::exec_native_tool(run, llm::ToolCallRef::make("id", name, args));
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      ops->calls.clear();
      auto r = call(c.name, c.args);
      SCOPED_TRACE(c.name + " " + c.args);
      if (c.op.empty()) {
        EXPECT_TRUE(ops->calls.empty());
        EXPECT_EQ(r.text, c.expect);
        continue;
      }
      ASSERT_EQ(ops->calls.size(), 1u);
      EXPECT_EQ(ops->calls[0].op, c.op);
      EXPECT_EQ(ops->calls[0].args, Json::parse(c.expect));
      EXPECT_EQ(r.text, "ran " + c.op);
    }
  }

  void SetUp() override { run.ops = ops; }

  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
  NativeRun run;
};

TEST_F(DispatchTest, WorkspaceToolsReadTheirKeysByKind) {
  check({
      {"run_bash", R"({"command":"ls","timeout":0})", "run_bash", R"({"command":"ls","timeout":1})"},
      {"run_bash", R"({"command":"ls","timeout":-5})", "run_bash", R"({"command":"ls","timeout":1})"},
      {"run_bash", R"({"command":"ls","timeout":2.5})", "run_bash", R"({"command":"ls"})"},
      {"run_bash", R"({"command":"ls","timeout":"5"})", "run_bash", R"({"command":"ls"})"},
      {"read_file", "  ", "read_file", R"({"path":"","offset":0,"limit":0,"toc":false})"},
      {"read_file", R"({"path":"a","offset":-3,"limit":10,"toc":"yes"})", "read_file",
       R"({"path":"a","offset":0,"limit":10,"toc":false})"},
      {"list_directory", R"({"path":5})", "list_directory", R"({"path":"."})"},
      {"fs", R"({"operation":"STAT","path":"a"})", "fs_stat", R"({"path":"a"})"},
      {"fs", R"({"operation":"measure"})", "fs_measure", R"({"path":"."})"},
      {"fs", R"({"operation":"delete"})", "fs_delete", R"({"path":""})"},
      {"fs", R"({"operation":"search","query":"q","regex":"true"})", "fs_search", R"({"query":"q","regex":false})"},
      {"fs", R"({"operation":"List"})", "",
       "Error: unknown fs operation 'list' — use stat,measure,glob,search,mkdir,delete,append,copy,move"},
      {"fs", "{}", "", "Error: fs requires 'operation' — one of stat,measure,glob,search,mkdir,delete,append,copy,move"},
      {"git", R"({"operation":"commit","message":"m","paths":["a",1,"b"]})", "git_commit",
       R"({"message":"m","path":"","paths":["a","b"]})"},
      {"git", R"({"operation":"commit","paths":"a"})", "git_commit", R"({"message":"","path":"","paths":[]})"},
      {"git", R"({"operation":"push","set_upstream":1})", "git_push",
       R"({"path":"","remote":"","branch":"","set_upstream":false})"},
      {"git", R"({"operation":"rebase"})", "",
       "Error: unknown git operation 'rebase' — use "
       "init,status,diff,commit,log,branch,checkout,stash,restore,push,pull,fetch,clone"},
      {"codec", R"({"operation":"Base64_Encode","text":""})", "codec_base64_encode", R"({"text":""})"},
      {"codec", R"({"text":"x"})", "", "Error: codec requires 'operation' — one of sha256,base64_encode,base64_decode"},
      {"todowrite", "{}", "todowrite", R"({"todos":[]})"},
      {"time_now", R"({"format":""})", "time_now", R"({"format":""})"},
      {"issues_find", R"({"budget":0})", "debug_issues_find", R"({"budget":1})"},
      {"issues_find", "{}", "debug_issues_find", "{}"},
      {"issues_find", R"({"budget":"4"})", "debug_issues_find", "{}"},
      {"issues_find", R"({"budget":-5})", "debug_issues_find", R"({"budget":1})"},
      {"issues_find", R"({"budget":1e3})", "debug_issues_find", "{}"},
      {"run_tests", R"({"target":7})", "debug_run_tests", "{}"},
      {"run_tests", R"({"target":"tests/test_a.py"})", "debug_run_tests", R"({"target":"tests/test_a.py"})"},
      {"debug_snapshot", "{}", "debug_snapshot", "{}"},
      {"memory", R"({"operation":"search","query":"q","k":"5"})", "memory_search", R"({"query":"q","k":5})"},
      {"memory", R"({"operation":"conversation_search","k":-2})", "conversation_search", R"({"query":"","k":-2})"},
      {"memory", "{}", "",
       "Error: memory requires 'operation' — one of search,get,list,recall,stats,conversation_search"},
      {"mem", R"({"operation":"search","scope":"s"})", "mem_search", R"({"scope":"s","query":"","k":8})"},
      {"mem", R"({"operation":"forget"})", "",
       "Error: unknown mem operation 'forget' — use scopes,search,list,add,update,delete"},
      {"workspace_search", R"({"query":"q"})", "workspace_search", R"({"query":"q","k":5})"},
      {"download_file", R"({"url":"u","path":"p","headers":{"A":"1","B":2},"resume":"yes","retries":3})",
       "download_file", R"({"url":"u","path":"p","headers":{"A":"1"},"retries":3})"},
      {"download_file", R"([1,2])", "download_file", R"({"url":"","path":""})"},
  });
}

TEST_F(DispatchTest, BrowserDesktopPanelMediaAndChannelToolsReadTheirKeysByKind) {
  check({
      {"browser", R"({"operation":"Tab_List"})", "browser_tab_list", "{}"},
      {"browser", R"({"operation":"open","url":"u","visible":"true"})", "browser_open", R"({"url":"u","visible":false})"},
      {"browser", R"({"operation":"scroll","amount":2.5})", "browser_scroll", "{}"},
      // A target written as the tool's description teaches, "[1]", reads back as that target
      // although the argument reader decodes it into an array.
      {"browser", R"({"operation":"click","target":"[1]"})", "browser_click", R"({"target":"[1]"})"},
      {"browser", R"({"operation":"click","target":[7]})", "browser_click", R"({"target":"[7]"})"},
      {"browser", R"({"operation":"fill","target":"[\"css:#q\"]","text":"x"})", "browser_fill",
       R"({"target":"css:#q","text":"x"})"},
      {"browser", R"({"operation":"scroll","target":" [3] "})", "browser_scroll", R"({"target":"[3]"})"},
      {"browser", R"({"operation":"click","target":"[1,2]"})", "browser_click", R"({"target":""})"},
      {"browser", R"({"operation":"type","target":[-1],"text":"t"})", "browser_type", R"({"target":"","text":"t"})"},
      {"browser", R"({"operation":"dropdown_options"})", "browser_dropdown_options", R"({"index":0})"},
      {"browser", R"({"operation":"handoff","reason":"login"})", "browser_handoff", R"({"reason":"login"})"},
      {"browser", "{}", "",
       "Error: browser requires 'operation' — one of open,snapshot,read,click,fill,type,press,scroll,eval,back,"
       "forward,reload,close,extract,screenshot,dropdown_options,select_dropdown,find_text,find_elements,tab_new,"
       "tab_switch,tab_list,tab_close,handoff"},
      {"computer", R"({"operation":"click","count":-1})", "computer_click", R"({"x":0.0,"y":0.0})"},
      {"computer", R"({"operation":"click","count":2.5,"x":3})", "computer_click", R"({"x":3.0,"y":0.0})"},
      {"computer", R"({"operation":"click","count":2,"button":"right"})", "computer_click",
       R"({"x":0.0,"y":0.0,"button":"right","count":2})"},
      {"computer", R"({"operation":"scroll"})", "computer_scroll", R"({"dx":0,"dy":1})"},
      {"computer", R"({"operation":"ui_tree","max_depth":-1})", "computer_ui_tree", R"({"app":""})"},
      {"computer", R"({"operation":"zoom"})", "",
       "Error: unknown computer operation 'zoom' — use screenshot,click,move,drag,scroll,type,key,windows,ui_tree,"
       "click_element,type_element,set_value,read_element"},
      {"sidebar_tab", R"({"operation":"open"})", "open_app",
       R"({"app":"document","url":"","focus":false})"},
      {"sidebar_tab", R"({"operation":"open","app":5})", "open_app", R"({"app":"document","url":"","focus":false})"},
      {"sidebar_tab", R"({"operation":"open","app":""})", "open_app", R"({"app":"","url":"","focus":false})"},
      {"sidebar_tab", R"({"operation":"CLOSE","tab_id":"t"})", "close_tab", R"({"tab_id":"t"})"},
      {"search_web", R"({"query":7})", "search_web", R"({"query":""})"},
      {"media", "{}", "media", R"({"operation":""})"},
      {"media", R"({"operation":"Frames","fps":2,"width":-4,"max_frames":3})", "media",
       R"({"operation":"Frames","fps":2.0,"max_frames":3})"},
      {"channel", R"({"operation":"call","channel":"c"})", "channel_call",
       R"({"channel":"c","interface":"","args":{}})"},
      {"channel", R"({"operation":"call","args":[1]})", "channel_call", R"({"channel":"","interface":"","args":[1]})"},
      {"channel", R"({"operation":"list"})", "list_channels", "{}"},
      {"channel", "{}", "",
       "Error: channel requires 'operation' — one of list,send,call,ignore,ignore_list,unignore,group_post,publish"},
  });
  // A headless run's browser cannot be handed to the user, whatever the reason says.
  run.headless_browser = true;
  check({{"browser", R"({"operation":"handoff","reason":"x"})", "",
          "(not available — the browser is headless; ask the user to complete such steps in their own browser or "
          "provide credentials via ask_user)"}});
}

TEST_F(DispatchTest, QuestionSkillAgentAndWorkflowToolsReadTheirKeysByKind) {
  check({
      {"ask_user", R"({"question":"Which?","options":"a"})", "ask_user", R"({"question":"Which?","options":[]})"},
      {"skill", R"({"operation":" Load ","name":"x"})", "skill_load",
       R"({"arguments":{"operation":"Load","name":"x"}})"},
      {"skill", R"({"operation":"STATUS"})", "skill_status", R"({"arguments":{"operation":"STATUS"}})"},
      {"skill", R"({"operation":"list"})", "",
       "Error: skill requires 'operation' — one of load,call,embed,output,status,publish"},
      {"final_answer", R"({"answer":42})", "", ""},
      {"final_answer", R"({"answer":"done"})", "", "done"},
      {"start_workflow", R"({"workflow":"w"})", "start_workflow",
       R"({"workspace":"","workflow":"w","trigger":"on_demand","inputs":{}})"},
      {"start_workflow", R"({"trigger":""})", "start_workflow",
       R"({"workspace":"","workflow":"","trigger":"","inputs":{}})"},
      {"delegate", R"({"staff":"s","task":"t","sync":"true"})", "delegate", R"({"staff":"s","task":"t","sync":false})"},
      {"subagent", R"({"operation":"spawn","task":"t","agent":""})", "subagent_spawn", R"({"task":"t","agent":"build"})"},
      {"subagent", R"({"operation":"spawn"})", "subagent_spawn", R"({"task":"","agent":"build"})"},
      {"subagent", R"({"operation":"kill"})", "",
       "Error: unknown subagent operation 'kill' — use spawn,list,accept,reject"},
  });
}

TEST_F(DispatchTest, RoomToolsReadTheirKeysByKind) {
  check({
      {"group_notes", R"({"operation":"LIST","group_id":7})", "group_notes_list", R"({"group_id":""})"},
      {"group_notes", R"({"operation":"pin","group_id":"g","note_id":"n","pinned":"false"})", "group_notes_pin",
       R"({"group_id":"g","note_id":"n","pinned":true})"},
      {"group_notes", R"({"operation":"pin","note_id":"n","pinned":false})", "group_notes_pin",
       R"({"group_id":"","note_id":"n","pinned":false})"},
      {"group_notes", R"({"operation":"write","title":"t"})", "group_notes_write",
       R"({"group_id":"","note_id":"","title":"t","content":""})"},
      {"group_tasks", R"({"operation":"list","include_done":"yes"})", "group_tasks_list",
       R"({"group_id":"","include_done":false})"},
      {"group_tasks", R"({"operation":"create","title":"t","priority":1})", "group_tasks_create",
       R"({"group_id":"","title":"t","details":"","assignee":"","due":"","priority":""})"},
      {"group_tasks", R"({"operation":"done","task_id":"t1"})", "group_tasks_done",
       R"({"group_id":"","task_id":"t1","result":""})"},
      {"group_events", R"({"operation":"add","participants":["a"]})", "group_events_add",
       R"({"group_id":"","title":"","start":"","end":"","location":"","notes":"","participants":""})"},
      {"office", R"({"operation":"today","path":"x"})", "office_today", "{}"},
      {"office", R"({"operation":"archive","path":"x"})", "office_archive",
       R"({"workspace":"","path":"x","category":"","group_id":""})"},
      {"group_events", R"({"operation":"remove"})", "", "Error: unknown group_events operation 'remove' — use list,add"},
  });
}

TEST_F(DispatchTest, NamesAreMatchedInOrder) {
  const std::string broken = R"({"path": "a", )" + std::string(150, 'x');
  const std::string not_executed =
      "The tool call `memory` was NOT executed: its arguments were not valid JSON and could not be repaired (start "
      "of what was received: \"{\\\"path\\\": \\\"a\\\", " +
      std::string(120 - 14, 'x') + "\"). Send the tool call again with properly-formatted JSON arguments.";
  run.enabled_memory = false;
  check({
      {"memory", broken, "", not_executed},
      {"memory", R"({"operation":"list"})", "",
       "Error: the memory system is disabled for this session (enabled_memory is off). Continue without stored "
       "memories."},
      {"mem", R"({"operation":"scopes"})", "mem_scopes", "{}"},
      {"mcp_files_read", "{}", "", "MCP is not available for this run."},
      {"MCP_files_read", "{}", "", "Unknown tool: MCP_files_read"},
      {"ocr_image", "{}", "", "Unknown tool: ocr_image"},
      {"frobnicate", "{}", "", "Unknown tool: frobnicate"},
  });

  // Tool servers get the full name and the arguments, none for JSON null.
  std::vector<std::pair<std::string, std::optional<Json>>> mcp;
  run.mcp_call_tool = [&](const std::string& n, const std::optional<Json>& a) -> core::Result<std::string> {
    mcp.emplace_back(n, a);
    if (n == "mcp_bad") return core::fail("server gone");
    return std::string("served");
  };
  EXPECT_EQ(call("mcp_files_read", "null").text, "served");
  EXPECT_EQ(call("mcp_files_read", "[1]").text, "served");
  EXPECT_EQ(call("mcp_bad", "{}").text, "MCP tool 'mcp_bad' failed: server gone");
  ASSERT_EQ(mcp.size(), 3u);
  EXPECT_FALSE(mcp[0].second.has_value());
  EXPECT_EQ(mcp[1].second, Json::parse("[1]"));

  // A plugin never takes a built-in name, but serves a speech name it declares.
  agent::args::set_plugin_tool_lister([] {
    return std::vector<std::pair<std::string, std::string>>{{"p", "fs"}, {"p", "ocr_image"}};
  });
  std::vector<std::string> plugin_calls;
  run.plugin_call_tool = [&](const std::string& n, const Json&, std::shared_ptr<const guard::Guard>, guard::Policy) {
    plugin_calls.push_back(n);
    return std::string("plugin says hi");
  };
  EXPECT_EQ(call("fs", R"({"operation":"stat","path":"a"})").text, "ran fs_stat");
  EXPECT_EQ(call("ocr_image", "{}").text, "plugin says hi");
  agent::args::set_plugin_tool_lister(nullptr);
  EXPECT_EQ(plugin_calls, std::vector<std::string>{"ocr_image"});
}

TEST_F(DispatchTest, AStoppedRunActsNoMore) {
  run.interrupt = std::make_shared<std::atomic<bool>>(true);
  check({
      {"frobnicate", "{}", "", "Agent interrupted."},
      {"fs", R"({"operation": )", "", "Agent interrupted."},
      {"run_bash", R"({"command":"ls"})", "", "Agent interrupted."},
  });
}

TEST_F(DispatchTest, ABlockingTaskThatFailsAnswersItsToolsTemplate) {
  ops->fail = "fs_stat";
  EXPECT_EQ(call("fs", R"({"operation":"stat","path":"a"})").text, "fs stat error: panicked: boom");
  ops->fail = "run_bash";
  EXPECT_EQ(call("run_bash", R"({"command":"ls"})").text, "Bash task error: panicked: boom");
  ops->fail = "secretary_publish";
  EXPECT_EQ(call("channel", R"({"operation":"publish"})").text, "channel publish error: panicked: boom");
}

// The tools trim nothing but the skill operation. (The native road's argument repair trims
// every text before the table sees it; code hands values on as written.)
TEST(DispatchTable, OnlyTheSkillOperationIsTrimmed) {
  RecordingOps ops;
  auto padded = agent::dispatch::run_builtin(ops, "sidebar_tab", Json{{"operation", " list "}});
  EXPECT_TRUE(padded.refused);
  EXPECT_EQ(padded.text, "unknown sidebar_tab operation ' list ' — use list,get,activate,close,undock,dock,open");
  auto skill = agent::dispatch::run_builtin(ops, "skill", Json{{"operation", " Load "}});
  EXPECT_EQ(skill.text, "ran skill_load");
  ASSERT_EQ(ops.calls.size(), 1u);
  EXPECT_EQ(ops.calls[0].args["arguments"]["operation"], " Load ");
}

// Operations whose subsystem this process lacks answer so on both roads; code reaches them
// through the same table.
TEST(DispatchSeams, MissingSubsystemsSayWhichToolIsMissing) {
  auto tools = std::make_shared<tools::Tools>(tools::ToolContext{}, nullptr, nullptr, "s", "m");
  NativeRun run;
  run.tools = tools;
  auto native = [&](const std::string& n, const std::string& a) {
    return agent::dispatch::exec_native_tool(run, llm::ToolCallRef::make("id", n, a)).text;
  };
  const std::string no_runtime =
      "No embedded UI runtime in this process — the browser engine needs the TolVane desktop app (or a manager "
      "started with an embedded runtime). Headless Chromium/CDP was removed.";
  EXPECT_EQ(native("browser", R"({"operation":"open","url":"u"})"), no_runtime);
  // The seven debug tools reach the engine on both roads; without a working folder each refuses.
  for (const char* n : {"run_tests", "issues_find", "rank_suspects", "coverage_report", "verify_fix", "debug_snapshot",
                        "debug_revert"})
    EXPECT_EQ(native(n, "{}"), "debug tools need a working directory") << n;

  agent::host::HostContext hc;
  hc.tools = tools;
  auto host = agent::host::make_host_function(hc);
  using executor::value::Value;
  auto r = host("browser", {Value::str("open")}, {{"url", Value::str("u")}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().as_str(), no_runtime);
  // The git tool is built: both roads reach it.
  EXPECT_EQ(native("git", R"({"operation":"status","path":"/nonexistent-folder"})"),
            R"({"ok":true,"repo":false,"root":"","status":[]})");
  auto git = host("git", {Value::str("log")}, {});
  ASSERT_TRUE(git.ok()) << git.error().message;
  EXPECT_EQ(git.value().as_str(), "Error: no working directory — pass a `path`");
  auto missing = host("subagent", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "subagent requires 'operation' — one of spawn,list,accept,reject");
  for (const char* n : {"run_tests", "issues_find", "rank_suspects", "coverage_report", "verify_fix", "debug_snapshot",
                        "debug_revert"}) {
    auto d = host(n, {}, {});
    ASSERT_TRUE(d.ok()) << n;
    EXPECT_EQ(d.value().as_str(), "debug tools need a working directory") << n;
  }
}

// The Persian text and calendar tools are built: both roads reach them.
TEST(DispatchSeams, PersianToolsAnswerOnBothRoads) {
  auto tools = std::make_shared<tools::Tools>(tools::ToolContext{}, nullptr, nullptr, "s", "m");
  NativeRun run;
  run.tools = tools;
  std::string native = agent::dispatch::exec_native_tool(
                           run, llm::ToolCallRef::make("id", "persian_date_convert",
                                                       R"({"date":"2024-03-20","direction":"to_jalali"})"))
                           .text;
  EXPECT_EQ(native.find("not available"), std::string::npos) << native;
  EXPECT_NE(native.find("1403"), std::string::npos) << native;

  agent::host::HostContext hc;
  hc.tools = tools;
  auto host = agent::host::make_host_function(hc);
  using executor::value::Value;
  auto r = host("persian_date_convert", {Value::str("2024-03-20"), Value::str("to_jalali")}, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().as_str(), native);
  auto ids = host("persian_validators", {}, {{"value", Value::str("0084575948")}, {"pay_id", Value::str("")}});
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(ids.value().as_str().find("not available"), std::string::npos) << ids.value().as_str();
}

}  // namespace
