// Every host function reads each argument in the slot its signature shows as well as by its
// keyword: a call written positionally, in the order the model is shown, gives the operation
// the same arguments as the same call written with keywords.
#include <gtest/gtest.h>

#include "agent/host/host_functions.hpp"

namespace {

using core::json::Json;
using executor::value::Value;

// These helpers keep each row of the table on one line; s takes text, n an integer and b a
// boolean, so a row shows the type each argument carries.
Value s(const char* t) { return Value::str(t); }
Value n(int64_t v) { return Value::integer(v); }
Value b(bool v) { return Value::boolean(v); }
Value list(std::vector<Value> v) { return Value::list(std::move(v)); }
Value dict(const char* k, Value v) { return Value::dict({{Value::str(k), std::move(v)}}); }

// One signature with a sample value for each of its parameters. A grouped function such as "fs" or
// "git" needs a row per operation, because the slots change with the operation: "glob" reads
// pattern then root, while "search" reads query, path, regex.
struct Row {
  std::string name;
  // The order is what is being tested: the index of a name here is the slot its value takes in a
  // positional call. A row needs at least one parameter, since the test calls front() on this
  // list.
  std::vector<std::string> params;  // the signature; "operation" first for the grouped functions
  // values[i] belongs to params[i], so for a grouped function values[0] is the name of the
  // operation. Choose a value that changes the built arguments compared with leaving the parameter
  // out, or the last check of the test fails even though the parameter is read.
  std::vector<Value> values;
};

// Each row goes through host_call_args in two ways, once with the values alone and once with
// keywords alone, and both must build the same members. Both results are parsed again into
// nlohmann::json, which sorts object keys, so only names and values count. Agreement is not
// enough, because an argument ignored both ways would still compare equal; a second loop therefore
// sends the parameters one at a time and looks for a change.
TEST(HostSignatures, EveryFunctionTakesItsArgumentsInTheSlotsItsSignatureShows) {
  // Within a row the values differ from one another, so two swapped slots show up as a difference.
  // With {"fs", "copy", "a", "b"}, swapping src and dst would give src "b" and dst "a" on the
  // positional side only. Keep this property when adding a row.
  const std::vector<Row> rows = {
      {"run_bash", {"command", "timeout"}, {s("ls"), n(5)}},
      {"ask_user", {"question", "options"}, {s("Which?"), list({s("a"), s("b")})}},
      {"time_now", {"format"}, {s("%Y")}},
      {"todowrite", {"todos"}, {list({dict("content", s("x"))})}},
      {"read_file", {"path", "offset", "limit", "toc"}, {s("a.txt"), n(3), n(10), b(true)}},
      {"read_document", {"path", "offset", "limit", "toc"}, {s("a.docx"), n(2), n(5), b(true)}},
      {"write_file", {"path", "content"}, {s("a.txt"), s("hello")}},
      {"edit_file", {"path", "old_string", "new_string"}, {s("a.txt"), s("old"), s("new")}},
      {"list_directory", {"path"}, {s("src")}},
      {"search_web", {"query"}, {s("quickjs")}},
      {"web_fetch", {"url"}, {s("http://127.0.0.1/")}},
      {"guard_check", {"act", "target"}, {s("rm"), s("/tmp/x")}},
      {"guard_mask", {"text"}, {s("token=abc")}},
      {"diag_check", {"path"}, {s("src/a.cpp")}},
      {"run_tests", {"target"}, {s("unit")}},
      {"issues_find", {"budget"}, {n(4)}},
      {"persian_entities", {"text"}, {s("t")}},
      {"persian_finglish", {"text", "direction"}, {s("salam"), s("to_persian")}},
      {"persian_validators", {"value", "pay_id"}, {s("0012345678"), s("12")}},
      {"persian_date_convert", {"date", "direction"}, {s("1403/01/01"), s("to_gregorian")}},
      {"chat_search", {"query", "k"}, {s("q"), n(3)}},
      {"workspace_search", {"query", "k", "glob"}, {s("q"), n(3), s("*.md")}},
      {"delegate", {"staff", "task", "sync"}, {s("ana"), s("do it"), b(true)}},
      {"start_workflow", {"workspace", "workflow", "trigger", "inputs"}, {s("ws"), s("wf"), s("manual"), dict("a", n(1))}},
      {"switch_persona", {"agent"}, {s("plan")}},
      {"text_to_speech", {"text", "voice"}, {s("hi"), s("alloy")}},
      {"ocr_image", {"image_url"}, {s("a.png")}},
      {"transcribe_audio", {"audio_url"}, {s("a.wav")}},
      {"generate_image", {"prompt", "size"}, {s("a cat"), s("512x512")}},
      {"fs", {"operation", "path"}, {s("stat"), s("a")}},
      {"fs", {"operation", "path"}, {s("measure"), s("src")}},
      {"fs", {"operation", "pattern", "root"}, {s("glob"), s("*.c"), s("src")}},
      {"fs", {"operation", "query", "path", "regex"}, {s("search"), s("x+"), s("src"), b(true)}},
      {"fs", {"operation", "path"}, {s("mkdir"), s("d")}},
      {"fs", {"operation", "path"}, {s("delete"), s("d")}},
      {"fs", {"operation", "path", "content"}, {s("append"), s("a"), s("more")}},
      {"fs", {"operation", "src", "dst"}, {s("copy"), s("a"), s("b")}},
      {"fs", {"operation", "src", "dst"}, {s("move"), s("a"), s("b")}},
      {"git", {"operation", "path"}, {s("init"), s(".")}},
      {"git", {"operation", "path"}, {s("status"), s(".")}},
      {"git", {"operation", "path"}, {s("log"), s(".")}},
      {"git", {"operation", "path", "commit"}, {s("diff"), s("a.c"), s("HEAD")}},
      {"git", {"operation", "message", "paths", "path"}, {s("commit"), s("feat"), list({s("a.c")}), s(".")}},
      {"git", {"operation", "path", "name", "base"}, {s("branch"), s("."), s("feat/x"), s("main")}},
      {"git", {"operation", "branch", "path", "create", "base"}, {s("checkout"), s("x"), s("."), b(true), s("main")}},
      {"git", {"operation", "op", "path", "message"}, {s("stash"), s("push"), s("."), s("wip")}},
      {"git", {"operation", "commit", "path"}, {s("restore"), s("abc123"), s(".")}},
      {"git", {"operation", "path", "remote", "branch", "set_upstream"},
       {s("push"), s("."), s("origin"), s("main"), b(true)}},
      {"git", {"operation", "path", "remote", "branch"}, {s("pull"), s("."), s("origin"), s("main")}},
      {"git", {"operation", "path", "remote"}, {s("fetch"), s("."), s("origin")}},
      {"git", {"operation", "url", "path"}, {s("clone"), s("https://example.test/r.git"), s("dest")}},
      {"mem", {"operation", "scope"}, {s("list"), s("workspace")}},
      {"mem", {"operation", "scope", "query", "k"}, {s("search"), s("workspace"), s("q"), n(2)}},
      {"mem", {"operation", "scope", "kind", "body", "tags"}, {s("add"), s("workspace"), s("fact"), s("b"), s("x,y")}},
      {"mem", {"operation", "scope", "id", "body"}, {s("update"), s("workspace"), s("m1"), s("b")}},
      {"mem", {"operation", "scope", "id"}, {s("delete"), s("workspace"), s("m1")}},
      {"memory", {"operation", "query", "k"}, {s("search"), s("q"), n(2)}},
      {"memory", {"operation", "query", "k"}, {s("conversation_search"), s("q"), n(2)}},
      {"memory", {"operation", "id"}, {s("get"), s("m1")}},
      {"memory", {"operation", "context", "k"}, {s("recall"), s("c"), n(2)}},
      {"codec", {"operation", "text"}, {s("sha256"), s("abc")}},
      {"browser", {"operation", "url", "visible"}, {s("open"), s("http://127.0.0.1/"), b(true)}},
      {"browser", {"operation", "target"}, {s("click"), s("3")}},
      {"browser", {"operation", "target", "text"}, {s("fill"), s("3"), s("hi")}},
      {"browser", {"operation", "target", "text"}, {s("type"), s("3"), s("hi")}},
      {"browser", {"operation", "keys"}, {s("press"), s("Enter")}},
      {"browser", {"operation", "target", "direction", "amount"}, {s("scroll"), s("3"), s("down"), n(2)}},
      {"browser", {"operation", "js"}, {s("eval"), s("1+1")}},
      {"browser", {"operation", "query"}, {s("extract"), s("prices")}},
      {"browser", {"operation", "file_name"}, {s("screenshot"), s("shot.png")}},
      {"browser", {"operation", "index", "text"}, {s("dropdown_options"), n(4), s("x")}},
      {"browser", {"operation", "index", "text"}, {s("select_dropdown"), n(4), s("x")}},
      {"browser", {"operation", "text"}, {s("find_text"), s("Sign in")}},
      {"browser", {"operation", "selector"}, {s("find_elements"), s("a.button")}},
      {"browser", {"operation", "url"}, {s("tab_new"), s("http://127.0.0.1/")}},
      {"browser", {"operation", "tab_id"}, {s("tab_switch"), s("t1")}},
      {"browser", {"operation", "tab_id"}, {s("tab_close"), s("t1")}},
      {"sidebar_tab", {"operation", "tab_id"}, {s("activate"), s("t1")}},
      {"sidebar_tab", {"operation", "path", "app", "kind", "content", "title", "focus"},
       {s("open"), s("a.md"), s("browser"), s("markdown"), s("# hi"), s("Notes"), b(true)}},
      {"channel", {"operation", "channel", "to", "text"}, {s("send"), s("c1"), s("ana"), s("hi")}},
      {"subagent", {"operation", "task", "agent"}, {s("spawn"), s("fix it"), s("build")}},
      {"group_notes", {"operation", "group_id", "note_id"}, {s("get"), s("g1"), s("n1")}},
      {"media", {"operation", "path", "output"}, {s("audio"), s("a.mp4"), s("a.mp3")}},
      {"computer", {"operation", "x", "y", "button"}, {s("click"), n(10), n(20), s("left")}},
  };
  for (const auto& r : rows) {
    // The loops below use one index for both lists, so a row of uneven length must stop the test
    // here, before values is read past its end.
    ASSERT_EQ(r.params.size(), r.values.size()) << r.name;
    executor::exec::KwArgs kw;
    // The keywords are added in signature order, and "operation" is passed as a keyword like the
    // others.
    for (size_t i = 0; i < r.params.size(); ++i) kw.emplace_back(r.params[i], r.values[i]);
    // For the "glob" row this passes "glob", "*.c", "src" with no names, and they have to land in
    // operation, pattern and root.
    auto positional = agent::host::host_call_args(r.name, r.values, {});
    auto keywords = agent::host::host_call_args(r.name, {}, kw);
    // Both results must be known to hold a value before they are dereferenced below. The message
    // after << is evaluated only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(positional.ok()) << r.name << ": " << positional.error().message;
    ASSERT_TRUE(keywords.ok()) << r.name << ": " << keywords.error().message;
    // The same members, in whatever order each road wrote them.
    EXPECT_EQ(nlohmann::json::parse(positional->dump()), nlohmann::json::parse(keywords->dump()))
        << r.name << " " << r.values.front().to_display() << ": " << positional->dump() << " vs " << keywords->dump();
    // Every value of the signature reached the operation (none was dropped on either road).
    const std::vector<Value> just_op(r.values.begin(), r.values.begin() + (r.params.front() == "operation" ? 1 : 0));
    // This is the baseline: the operation alone for a grouped function, and no arguments at all
    // for the others.
    auto bare = agent::host::host_call_args(r.name, just_op, {});
    // The call has to succeed although arguments are left out. For "write_file" it has neither
    // path nor content, so building the arguments must not be where a missing one is refused.
    ASSERT_TRUE(bare.ok()) << r.name;
    // Slot 0 of a grouped function is skipped because the baseline already holds the operation;
    // comparing it would find no difference and fail.
    for (size_t i = r.params.front() == "operation" ? 1 : 0; i < r.params.size(); ++i) {
      executor::exec::KwArgs one = {{r.params[i], r.values[i]}};
      // The operation decides which signature applies, so it has to go along with the single
      // keyword. For the "search" row and i = 3 the call is operation "search" plus regex true,
      // compared with operation "search" alone.
      if (r.params.front() == "operation") one.insert(one.begin(), {"operation", r.values[0]});
      // Equal results would mean that the keyword left no trace in the arguments.
      EXPECT_NE(*agent::host::host_call_args(r.name, {}, one), *bare)
          << r.name << " " << r.values.front().to_display() << ": " << r.params[i] << " is not read";
    }
  }
}

// Covers the calls where values and names overlap or a value is left out, which the table above
// does not reach.
TEST(HostSignatures, KeywordsWinAndALoneWorkflowIsTheWorkflow) {
  // A keyword keeps its value when a positional value also stands in its slot.
  EXPECT_EQ(agent::host::host_call_args("time_now", {s("%Y")}, {{"format", s("%H")}}).value(), (Json{{"format", "%H"}}));
  // The three values fill operation, pattern and root in turn, then the keyword replaces "src"
  // with "lib". The slots before it keep their positional values.
  EXPECT_EQ(agent::host::host_call_args("fs", {s("glob"), s("*.c"), s("src")}, {{"root", s("lib")}}).value(),
            (Json{{"operation", "glob"}, {"pattern", "*.c"}, {"root", "lib"}}));
  // The operation given by keyword still leaves slot 0 to itself.
  EXPECT_EQ(agent::host::host_call_args("fs", {s("x"), s("a")}, {{"operation", s("stat")}}).value(),
            (Json{{"operation", "stat"}, {"path", "a"}}));
  // The signature shows workspace in the first slot, yet a single positional value goes to
  // workflow. With all four values, as in the table above, "ws" takes the first slot and "wf" the
  // second.
  EXPECT_EQ(agent::host::host_call_args("start_workflow", {s("wf")}, {}).value()["workflow"], "wf");
  // The workspace is expected as empty text, so the lone value must not be copied into both
  // members.
  EXPECT_EQ(agent::host::host_call_args("start_workflow", {s("wf")}, {}).value()["workspace"], "");
}

}  // namespace
