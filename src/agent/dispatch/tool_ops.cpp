/*
 * Carries out a named operation on a private copy of the run's tool handle. HandleOps::call
 * compares the operation, and for some groups the tool name, with one chain of tests; the matching
 * branch reads its arguments through the small typed readers and returns the handle method's text
 * as the answer. A prefix or tool group with no match inside falls through to the tests after it,
 * down to the closing "not available" answer. Questions and downloads need several steps and live
 * in Impl, while browser operations pass through browser_call, which adds navigation refusals to
 * their text.
 */
#include "agent/dispatch/tool_ops.hpp"

#include "jalali/date_tools.hpp"
#include "parsitext/persian_tools.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

#include "agent/parts.hpp"
#include "app_state/app_state.hpp"
#include "tools/time_codec.hpp"
#include "tools/tools.hpp"
#include "core/base64.hpp"
#include "file_download/download.hpp"
#include "skills/skill_tool.hpp"

namespace agent::dispatch {

namespace {

// Readers of an OpCall's arguments: the dispatch wrote each present key in its kind's form.
std::string s(const OpCall& c, const char* key) {
  // A missing key and a value that is no string both read as an empty string. Use opt_s where the
  // callee has to tell absent from empty.
  auto it = c.args.find(key);
  return it != c.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A present but empty string comes back as an empty string, not as nullopt, so a value_or default
// does not replace it.
std::optional<std::string> opt_s(const OpCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it != c.args.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}
// A fractional number or a numeric string counts as absent; nothing is converted here.
std::optional<int64_t> opt_i(const OpCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it != c.args.end() && it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}
// Absent reads as 0, so a callee that receives an offset or limit of 0 can't tell whether the
// model gave it.
uint64_t u(const OpCall& c, const char* key) {
  auto it = c.args.find(key);
  return it != c.args.end() && it->is_number_integer() ? it->get<uint64_t>() : 0;
}
// Only a JSON true gives true; the string "true" or the number 1 reads as false.
bool b(const OpCall& c, const char* key) {
  auto it = c.args.find(key);
  return it != c.args.end() && it->is_boolean() && it->get<bool>();
}
// The fallback replaces a missing key only. A present value of another type is returned as it is,
// which is why callers that walk a list test the type of each element.
Json v(const OpCall& c, const char* key, Json fallback) {
  auto it = c.args.find(key);
  return it != c.args.end() ? *it : std::move(fallback);
}

// Whole numbers are accepted too, so 2 and 2.0 both read as 2.0.
std::optional<double> opt_real(const OpCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it != c.args.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}
// For counts and sizes, where a negative number has no meaning: -1 gives nullopt like a missing
// key, while 0 is kept as a given 0.
std::optional<uint32_t> opt_count(const OpCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it != c.args.end() && it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it != c.args.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint32_t>(it->get<int64_t>());
  return std::nullopt;
}

// Every field stays empty unless its key is present in the right type, which leaves the defaults
// to Tools::media. The operation name is not part of this set; call reads it separately.
tools::MediaArgs media_args(const OpCall& c) {
  tools::MediaArgs m;
  m.path = opt_s(c, "path");
  m.output = opt_s(c, "output");
  m.format = opt_s(c, "format");
  m.timestamp = opt_s(c, "timestamp");
  m.interval = opt_real(c, "interval");
  m.fps = opt_real(c, "fps");
  m.max_frames = opt_count(c, "max_frames");
  m.scale = opt_count(c, "scale");
  m.width = opt_count(c, "width");
  m.height = opt_count(c, "height");
  m.vcodec = opt_s(c, "vcodec");
  m.acodec = opt_s(c, "acodec");
  m.start = opt_s(c, "start");
  m.duration = opt_s(c, "duration");
  m.extra_args = opt_s(c, "extra_args");
  return m;
}

// Missing, zero and negative indexes all become 0, so -3 gives 0 and 2 gives 2. The sign test
// comes before the cast because a negative number would otherwise wrap to a huge unsigned one.
uint64_t index_of(const OpCall& c) {
  auto i = opt_i(c, "index");
  return i && *i > 0 ? static_cast<uint64_t>(*i) : 0;
}

// The browser tool's operations; none for an operation it does not have.
std::optional<std::string> browser_operation(const tools::Tools& t, const OpCall& c) {
  // Drops the 8 characters of "browser_", so "browser_open" becomes "open". The caller has to
  // check the prefix first: substr throws when the operation is shorter than 8 characters.
  const std::string o = c.op.substr(8);
  if (o == "open") return t.browser_open(s(c, "url"), b(c, "visible"));
  if (o == "snapshot") return t.browser_snapshot();
  if (o == "read") return t.browser_read();
  if (o == "click") return t.browser_click(s(c, "target"));
  if (o == "fill") return t.browser_fill(s(c, "target"), s(c, "text"));
  if (o == "type") return t.browser_type(s(c, "target"), s(c, "text"));
  if (o == "press") return t.browser_press(s(c, "keys"));
  // Absent arguments stay nullopt here, unlike the plain strings of most other operations, so
  // browser_scroll can choose its own target, direction and amount.
  if (o == "scroll") return t.browser_scroll(opt_s(c, "target"), opt_s(c, "direction"), opt_i(c, "amount"));
  if (o == "eval") return t.browser_eval(s(c, "js"));
  if (o == "back") return t.browser_back();
  if (o == "forward") return t.browser_forward();
  if (o == "reload") return t.browser_reload();
  if (o == "close") return t.browser_close();
  if (o == "screenshot") return t.browser_screenshot(opt_s(c, "file_name"));
  if (o == "find_text") return t.browser_find_text(s(c, "text"));
  if (o == "find_elements") return t.browser_find_elements(s(c, "selector"));
  if (o == "dropdown_options") return t.browser_dropdown_options(index_of(c));
  if (o == "select_dropdown") return t.browser_select_dropdown(index_of(c), s(c, "text"));
  if (o == "handoff") return t.browser_handoff(s(c, "reason"));
  if (o == "extract") return t.browser_extract(s(c, "query"));
  if (o == "tab_new") return t.browser_tab_new(s(c, "url"));
  if (o == "tab_list") return t.browser_tab_list();
  if (o == "tab_switch") return t.browser_tab_switch(s(c, "tab_id"));
  if (o == "tab_close") return t.browser_tab_close(s(c, "tab_id"));
  return std::nullopt;
}

// An operation's answer after the navigations the guard refused meanwhile.
std::optional<std::string> browser_call(const tools::Tools& t, const OpCall& c) {
  // The operation has to run first, since the refusals to report are those that came up while it
  // ran. An unknown operation stays nullopt and gets no refusal text.
  auto out = browser_operation(t, c);
  if (out) *out = t.with_navigation_refusals(std::move(*out));
  return out;
}

}  // namespace

// Also the answer of exec_native_tool for an unset run callback, so the wording is shared by both
// places.
std::string not_available(std::string_view tool) {
  return "Error: the " + std::string(tool) + " tool is not available in this process.";
}

// Owns its copy of the handle. Replacing the interrupt pointer on the caller's handle after
// construction has no effect here, so the flag must be set before a HandleOps is made.
struct HandleOps::Impl {
  tools::Tools t;
  // Stamped on question parts and passed to the room and skill tools as the acting agent.
  std::string agent;

  ToolAnswer ask_user(const OpCall& c) {
    std::string question = s(c, "question");
    // Options that are not strings are dropped without a message: ["A", 3, "B"] offers A and B.
    std::vector<std::string> options;
    for (const auto& o : v(c, "options", Json::array()))
      if (o.is_string()) options.push_back(o.get<std::string>());
    const std::string dismissed = "The user dismissed the question. Ask them again or adjust your approach.";
    // A run without a question service or application state answers as if the user had dismissed
    // the question, so the model still gets a usable reply.
    if (!t.questions || !t.state) return {dismissed};
    // A missing answer and an empty list both count as dismissed, and that return comes before the
    // hand-off entry is erased, so a dismissed question leaves the hand-off in place.
    auto answer = t.questions->ask(t.state, t.session_id, t.message_id, question, options, "ask");
    // The question service stores the dismissed question's part itself (answer "Dismissed").
    if (!answer || answer->answers.empty()) return {dismissed};
    // The user's answer ends a hand-off of the session's browser window to the user.
    t.state->browser_handoffs.with([&](auto& m) { m.erase(t.session_id); });
    // Several choices become one string: "A" and "B" give "A, B", a single choice stays as it is.
    // The same string goes into the stored part and the text for the model.
    std::string joined;
    for (size_t i = 0; i < answer->answers.size(); ++i) {
      if (i) joined += ", ";
      joined += answer->answers[i];
    }
    Json part = Json::object();
    part["type"] = "question";
    // Reuses the id the question service gave, so the part refers to the question that was asked.
    part["id"] = answer->question_id;
    part["question"] = question;
    part["answer"] = joined;
    part["state"] = "answered";
    part["kind"] = "ask";
    return {"User has answered your question \"" + question + "\" with: " + joined, agent::tag_part(part, agent)};
  }

  // The download writes where the model says: the destination is judged as a write first,
  // like every other tool that writes a file.
  ToolAnswer download_file(const OpCall& c) {
    std::string path = s(c, "path");
    // The guard judges the resolved path, so a relative path is checked as the place it points to.
    // A refusal returns before the download starts.
    if (!path.empty())
      if (auto refused = t.guard_gate(guard::Act::write(t.resolve_path(path).string()))) return {*refused};
    file_download::DownloadOptions o;
    o.method = opt_s(c, "method");
    // Header values that are not strings are skipped; the remaining headers are still sent.
    if (auto it = c.args.find("headers"); it != c.args.end() && it->is_object())
      for (const auto& [k, val] : it->items())
        if (val.is_string()) o.headers.emplace_back(k, val.get<std::string>());
    // Clamped before narrowing: -1 becomes 0 and anything above kMaxRetries becomes kMaxRetries. A
    // missing key keeps the default of DownloadOptions.
    if (auto r = opt_i(c, "retries")) o.retries = static_cast<uint32_t>(std::clamp<int64_t>(*r, 0, file_download::kMaxRetries));
    // Not read with b(), which would turn a missing key into false and overwrite the default of
    // DownloadOptions.
    if (auto it = c.args.find("resume"); it != c.args.end() && it->is_boolean()) o.resume = it->get<bool>();
    o.accept = opt_s(c, "accept");
    o.body = opt_s(c, "body");
    file_download::Context ctx;
    // Shares the handle's abort flag, so a stop of the run can reach a download in progress.
    ctx.abort = t.interrupt;
    auto done = file_download::download_with_options(s(c, "url"), path, t.ctx.workdir, o, ctx);
    // A failed download is an ordinary text answer carrying its own "Error: " prefix.
    return {done.ok() ? *done : "Error: " + done.error().message};
  }
};

// Copies the handle into Impl; the caller's object need not outlive this one.
HandleOps::HandleOps(const tools::Tools& tools, std::string agent)
    : impl_(std::make_unique<Impl>(Impl{tools, std::move(agent)})) {}
// Defined here because destroying the unique_ptr needs the complete Impl type, which only this
// point has.
HandleOps::~HandleOps() = default;

// Tests run from top to bottom and the first match returns. A new operation whose name starts with
// a prefix used below must be placed with care, since that group sees it first.
ToolAnswer HandleOps::call(const OpCall& c) {
  const tools::Tools& t = impl_->t;
  const std::string& op = c.op;
  if (op == "run_bash") {
    // A missing timeout is passed as nullopt, which run_bash_sync can tell from a given number.
    std::optional<uint64_t> timeout;
    if (auto secs = opt_i(c, "timeout")) timeout = static_cast<uint64_t>(*secs);
    return {t.run_bash_sync(s(c, "command"), timeout)};
  }
  // Persian text and calendar tools: pure functions over their arguments.
  if (op == "persian_validators") return {tools::persian_tools::persian_validators(s(c, "value"), s(c, "pay_id"))};
  if (op == "persian_entities") return {tools::persian_tools::persian_entities(s(c, "text"))};
  if (op == "persian_finglish") return {tools::persian_tools::persian_finglish(s(c, "text"), s(c, "direction"))};
  if (op == "persian_date_convert") return {tools::persian_tools::persian_date_convert(s(c, "date"), s(c, "direction"))};
  if (op == "read_file") return {t.read_file(s(c, "path"), u(c, "offset"), u(c, "limit"), b(c, "toc"))};
  if (op == "read_document") return {t.read_document(s(c, "path"), u(c, "offset"), u(c, "limit"), b(c, "toc"))};
  if (op == "write_file") return {t.write_file(s(c, "path"), s(c, "content"))};
  if (op == "edit_file") return {t.edit_file(s(c, "path"), s(c, "old_string"), s(c, "new_string"))};
  if (op == "list_directory") return {t.list_directory(s(c, "path"))};
  if (op == "fs_stat") return {t.fs_stat(s(c, "path"))};
  if (op == "fs_measure") return {t.fs_measure(s(c, "path"))};
  // The root is optional, so fs_glob learns whether one was given, while a missing pattern arrives
  // as an empty string.
  if (op == "fs_glob") return {t.fs_glob(s(c, "pattern"), opt_s(c, "root"))};
  if (op == "fs_search") return {t.fs_search(s(c, "query"), b(c, "regex"), opt_s(c, "path"))};
  if (op == "fs_mkdir") return {t.fs_mkdir(s(c, "path"))};
  if (op == "fs_delete") return {t.fs_delete(s(c, "path"))};
  if (op == "fs_append") return {t.fs_append(s(c, "path"), s(c, "content"))};
  if (op == "fs_copy") return {t.fs_copy(s(c, "src"), s(c, "dst"))};
  if (op == "fs_move") return {t.fs_move(s(c, "src"), s(c, "dst"))};
  if (op == "todowrite") return {t.todowrite(v(c, "todos", Json::array()))};
  if (op == "datetime") return {t.datetime()};
  if (op == "time_now") return {t.time_now(opt_s(c, "format"))};
  if (op == "diag_check") return {t.diag_check(opt_s(c, "path"))};
  if (op == "guard_check") return {t.guard_check(s(c, "act"), s(c, "target"))};
  if (op == "guard_mask") return {t.guard_mask(s(c, "text"))};
  if (op == "codec_sha256") return {t.codec_sha256(s(c, "text"))};
  // Encoding needs nothing from the run and calls the core function directly; decoding goes
  // through the handle.
  if (op == "codec_base64_encode") return {core::base64_encode(s(c, "text"))};
  if (op == "codec_base64_decode") return {t.codec_base64_decode(s(c, "text"))};
  // The debug engine's operations.
  if (op == "debug_run_tests") return {t.debug_run_tests(opt_s(c, "target"))};
  if (op == "debug_issues_find") return {t.debug_issues_find(opt_i(c, "budget"))};
  if (op == "debug_verify_fix") return {t.debug_verify_fix()};
  if (op == "debug_rank_suspects") return {t.debug_rank_suspects()};
  if (op == "debug_coverage_report") return {t.debug_coverage_report()};
  if (op == "debug_snapshot") return {t.debug_snapshot()};
  if (op == "debug_revert") return {t.debug_revert()};
  // Memory and search: they read the application's stores and the data directory.
  if (op.starts_with("mem_") || op.starts_with("memory_") || op == "conversation_search" || op == "chat_search" ||
      op == "workspace_search" || op == "workspace_index_status") {
    // Checked once for the whole group, before any of its methods runs. The answer names the tool,
    // not the operation.
    if (!t.state) return {not_available(c.tool)};
    // A missing k is passed as 0, so the search methods have to give 0 a meaning of their own.
    const int64_t k = opt_i(c, "k").value_or(0);
    if (op == "mem_scopes") return {t.mem_scopes()};
    if (op == "mem_search") return {t.mem_search(s(c, "scope"), s(c, "query"), k)};
    if (op == "mem_list") return {t.mem_list(s(c, "scope"))};
    if (op == "mem_add") return {t.mem_add(s(c, "scope"), s(c, "kind"), s(c, "body"), s(c, "tags"))};
    if (op == "mem_update") return {t.mem_update(s(c, "scope"), s(c, "id"), s(c, "body"))};
    if (op == "mem_delete") return {t.mem_delete(s(c, "scope"), s(c, "id"))};
    if (op == "memory_search") return {t.memory_search(s(c, "query"), k)};
    if (op == "memory_get") return {t.memory_get(s(c, "id"))};
    if (op == "memory_list") return {t.memory_list()};
    if (op == "memory_recall") return {t.memory_recall(s(c, "context"), k)};
    if (op == "memory_stats") return {t.memory_stats()};
    if (op == "conversation_search") return {t.conversation_search(s(c, "query"), k)};
    if (op == "chat_search") return {t.chat_search(s(c, "query"), k)};
    if (op == "workspace_search") return {t.workspace_search(s(c, "query"), k, opt_s(c, "glob"))};
    if (op == "workspace_index_status") return {t.workspace_index_status()};
  }
  // The git tool: local operations on the repository of a folder, remote ones through the shell.
  if (op.starts_with("git_")) {
    if (op == "git_status") return {t.git_status(s(c, "path"))};
    if (op == "git_log") return {t.git_log(s(c, "path"))};
    if (op == "git_init") return {t.git_init(s(c, "path"))};
    if (op == "git_diff") return {t.git_diff(s(c, "path"), s(c, "commit"))};
    if (op == "git_commit") {
      std::vector<std::string> paths;
      // Elements that are not strings are left out of the list. An absent list gives an empty
      // vector, which git_commit receives as such.
      for (const auto& p : v(c, "paths", Json::array()))
        if (p.is_string()) paths.push_back(p.get<std::string>());
      return {t.git_commit(s(c, "message"), paths, s(c, "path"))};
    }
    if (op == "git_branch") return {t.git_branch(s(c, "path"), s(c, "name"), s(c, "base"))};
    if (op == "git_checkout") return {t.git_checkout(s(c, "path"), s(c, "branch"), b(c, "create"), s(c, "base"))};
    // The "op" argument here is the stash action the model chose, not the operation name in c.op.
    if (op == "git_stash") return {t.git_stash(s(c, "path"), s(c, "op"), s(c, "message"))};
    // Takes the commit before the path, the reverse of git_diff; both are strings, so a swap would
    // compile unnoticed.
    if (op == "git_restore") return {t.git_restore(s(c, "commit"), s(c, "path"))};
    if (op == "git_push") return {t.git_push(s(c, "path"), s(c, "remote"), s(c, "branch"), b(c, "set_upstream"))};
    if (op == "git_pull") return {t.git_pull(s(c, "path"), s(c, "remote"), s(c, "branch"))};
    if (op == "git_fetch") return {t.git_fetch(s(c, "path"), s(c, "remote"))};
    if (op == "git_clone") return {t.git_clone(s(c, "url"), s(c, "path"))};
  }
  // The room tools: the operation after the tool's own prefix ("group_notes_list" → "list").
  if (c.tool == "group_notes" || c.tool == "group_tasks" || c.tool == "group_events" || c.tool == "office") {
    // The extra 1 skips the underscore: "group_notes" has 11 characters, so the cut is at 12. The
    // operation must begin with the tool's name, as substr throws when it is shorter than the cut.
    // The room methods get the whole argument object and read it themselves.
    const std::string room_op = op.substr(c.tool.size() + 1);
    if (c.tool == "group_notes") return {t.group_notes(room_op, c.args, impl_->agent)};
    if (c.tool == "group_tasks") return {t.group_tasks(room_op, c.args, impl_->agent)};
    if (c.tool == "group_events") return {t.group_events(room_op, c.args, impl_->agent)};
    return {t.office(room_op, c.args, impl_->agent)};
  }
  // The channel tool: channels, their ignore lists, room posts and the filtered feed.
  if (c.tool == "channel") {
    // This group is chosen by tool name because its operations share no prefix;
    // group_message_post, for one, belongs to the channel tool and not to a room tool.
    if (op == "list_channels") return {t.list_channels()};
    if (op == "channel_send")
      return {t.channel_send(s(c, "channel"), s(c, "to"), s(c, "text"), s(c, "reply_to"), s(c, "reply_date"))};
    if (op == "channel_call") return {t.channel_call(s(c, "channel"), s(c, "interface"), v(c, "args", Json::object()))};
    if (op == "channel_ignore") return {t.channel_ignore(s(c, "channel"), s(c, "peer"), s(c, "title"))};
    if (op == "channel_ignore_list") return {t.channel_ignore_list(s(c, "channel"))};
    if (op == "channel_unignore") return {t.channel_unignore(s(c, "channel"), s(c, "peer"))};
    if (op == "group_message_post") return {t.group_message_post(s(c, "group_id"), s(c, "text"))};
    if (op == "secretary_publish") return {t.secretary_publish(s(c, "text"))};
  }
  if (op == "media") return {t.media(s(c, "operation"), media_args(c))};
  // Subagents, workflows and delegation: forwarded to the run's runners.
  if (op == "subagent_list") return {t.subagent_list()};
  // "build" applies only when agent is missing or no string; an empty string is passed on as
  // given.
  if (op == "subagent_spawn") return {t.subagent_spawn(s(c, "task"), opt_s(c, "agent").value_or("build"))};
  if (op == "subagent_accept") return {t.subagent_accept(s(c, "proposal_id"))};
  if (op == "subagent_reject") return {t.subagent_reject(s(c, "proposal_id"), s(c, "feedback"))};
  if (op == "start_workflow")
    return {t.start_workflow(s(c, "workspace"), s(c, "workflow"), s(c, "trigger"), v(c, "inputs", Json::object()))};
  if (op == "delegate") return {t.delegate(s(c, "staff"), s(c, "task"), b(c, "sync"))};
  // Desktop control: the computer tool's operations.
  if (op.starts_with("computer_")) {
    // Keeps a missing coordinate apart from 0, which computer_scroll needs; click, move and drag
    // replace a missing one with 0.
    auto real = [&](const char* key) -> std::optional<double> {
      auto it = c.args.find(key);
      if (it != c.args.end() && it->is_number()) return it->get<double>();
      return std::nullopt;
    };
    // Negative numbers count as missing, and large ones are capped before narrowing: 5000000000
    // becomes 4294967295 instead of wrapping to a small count.
    auto count = [&](const char* key) -> std::optional<uint32_t> {
      if (auto n = opt_i(c, key); n && *n >= 0) return static_cast<uint32_t>(std::min<int64_t>(*n, UINT32_MAX));
      return std::nullopt;
    };
    // Caps at the 32-bit limits in both directions, so 3000000000 becomes 2147483647 and does not
    // turn negative. The fallback serves only a missing or non-integer value.
    auto i32 = [&](const char* key, int32_t fallback) {
      auto n = opt_i(c, key);
      return n ? static_cast<int32_t>(std::clamp<int64_t>(*n, INT32_MIN, INT32_MAX)) : fallback;
    };
    if (op == "computer_screenshot") return {t.computer_screenshot()};
    if (op == "computer_click")
      return {t.computer_click(real("x").value_or(0), real("y").value_or(0), opt_s(c, "button"), count("count"))};
    if (op == "computer_move") return {t.computer_move(real("x").value_or(0), real("y").value_or(0))};
    if (op == "computer_drag")
      return {t.computer_drag(real("from_x").value_or(0), real("from_y").value_or(0), real("to_x").value_or(0),
                              real("to_y").value_or(0))};
    // Without dx and dy this is a vertical scroll of 1; a given dy of 0 stays 0. The point is
    // passed as optional, so computer_scroll can tell when none was given.
    if (op == "computer_scroll") return {t.computer_scroll(real("x"), real("y"), i32("dx", 0), i32("dy", 1))};
    if (op == "computer_type") return {t.computer_type(s(c, "text"))};
    if (op == "computer_key") return {t.computer_key(s(c, "keys"))};
    if (op == "computer_windows") return {t.computer_windows()};
    if (op == "computer_ui_tree") return {t.computer_ui_tree(s(c, "app"), count("max_depth"))};
    if (op == "computer_click_element") return {t.computer_click_element(s(c, "app"), s(c, "selector"), s(c, "action"))};
    if (op == "computer_type_element")
      return {t.computer_type_element(s(c, "app"), s(c, "selector"), s(c, "text"), b(c, "clear"), b(c, "submit"))};
    if (op == "computer_set_value") return {t.computer_set_value(s(c, "app"), s(c, "selector"), s(c, "value"))};
    if (op == "computer_read_element") return {t.computer_read_element(s(c, "app"), s(c, "selector"), count("depth"))};
  }
  if (op == "search_web") return {t.search_web(s(c, "query"))};
  if (op == "web_fetch") return {t.web_fetch(s(c, "url"))};
  if (op.starts_with("browser_")) {
    // An operation the browser tool lacks gives no answer here and goes on to the closing line of
    // the chain.
    if (auto answer = browser_call(t, c)) return {*answer};
  }
  // Matched by tool name, since names such as list_tabs and open_app have no prefix in common.
  if (c.tool == "sidebar_tab") {
    if (op == "list_tabs") return {t.list_tabs()};
    if (op == "get_tab") return {t.get_tab(s(c, "tab_id"))};
    if (op == "activate_tab") return {t.activate_tab(s(c, "tab_id"))};
    if (op == "close_tab") return {t.close_tab(s(c, "tab_id"))};
    if (op == "undock_tab") return {t.undock_tab(s(c, "tab_id"))};
    if (op == "dock_tab") return {t.dock_tab(s(c, "tab_id"))};
    if (op == "open_app")
      return {t.open_app(s(c, "app"), s(c, "url"), opt_s(c, "title"), opt_s(c, "kind"), opt_s(c, "content"),
                         opt_s(c, "path"), b(c, "focus"))};
  }
  // The skill tool over the skills of the run's company; its answers are its own sentences.
  if (c.tool == "skill" && op.starts_with("skill_")) {
    // The skill context below carries the state pointer, so a run without state is answered before
    // the context is built.
    if (!t.state) return {not_available(c.tool)};
    skills::SkillRunContext ctx{t.session_id, t.message_id, impl_->agent, t.run_company(), t.state};
    // The operation keeps its "skill_" prefix, unlike the room tools, and the skill's own input is
    // read from the nested "arguments" key.
    auto [text, part] = skills::run_skill_tool(op, v(c, "arguments", Json::object()), ctx);
    return {std::move(text), std::move(part)};
  }
  if (op == "ask_user") return impl_->ask_user(c);
  if (op == "download_file") return impl_->download_file(c);
  // Reached by unknown operations and by those a group above did not match. It names the tool, so
  // the model does not see which operation was missing.
  return {not_available(c.tool)};
}

}  // namespace agent::dispatch
