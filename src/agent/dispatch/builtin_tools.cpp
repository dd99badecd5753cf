// The rows of the built-in tools: each reads its keys by kind with their defaults, lower-cases
// and checks the operation, and hands the operation on, on the blocking pool where the
// operation does blocking work.
#include "agent/dispatch/builtin_tools.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "agent/args.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "tools/tools.hpp"

namespace agent::dispatch {

namespace {

// The eight ways a key is read. Arguments that are not an object read every key as absent.
class Args {
 public:
  // Keeps a reference, so the JSON passed in must outlive this reader.
  explicit Args(const Json& v) : v_(v), obj_(v.is_object()) {}

  const Json& whole() const { return v_; }

  // The pointer leads into the caller's JSON. A key holding JSON null is found, so the result is
  // not a null pointer; the typed readers then treat it as absent because its kind does not match,
  // while `value` hands the null on.
  const Json* get(const char* key) const {
    if (!obj_) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  // A JSON string, else the empty text.
  std::string text(const char* key) const { return opt_text(key).value_or(std::string()); }
  // A JSON string (the empty one included), else absent.
  std::optional<std::string> opt_text(const char* key) const {
    const Json* j = get(key);
    if (j && j->is_string()) return j->get<std::string>();
    return std::nullopt;
  }
  // A JSON integer that fits a signed 64-bit value.
  std::optional<int64_t> integer(const char* key) const {
    const Json* j = get(key);
    if (!j) return std::nullopt;
    // The unsigned kind is tested first because is_number_integer is true for it as well, and a
    // large value would turn negative in the conversion. 9223372036854775808 therefore reads as
    // absent.
    if (j->is_number_unsigned()) {
      auto n = j->get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n);
      return std::nullopt;
    }
    // Negative integers arrive here. A number written as 2.0 is of the float kind and reads as
    // absent.
    if (j->is_number_integer()) return j->get<int64_t>();
    return std::nullopt;
  }
  // A JSON integer of zero or more that fits 32 bits.
  std::optional<uint32_t> count(const char* key) const {
    auto n = integer(key);
    // 4294967295 is accepted; 4294967296 and -1 read as absent.
    if (n && *n >= 0 && *n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(*n);
    return std::nullopt;
  }
  // Any JSON number.
  std::optional<double> real(const char* key) const {
    const Json* j = get(key);
    // Integers count as numbers here, so 3 reads as 3.0.
    if (j && j->is_number()) return j->get<double>();
    return std::nullopt;
  }
  // JSON true or false.
  std::optional<bool> flag(const char* key) const {
    const Json* j = get(key);
    if (j && j->is_boolean()) return j->get<bool>();
    return std::nullopt;
  }
  // The string elements of a JSON list, in order.
  std::vector<std::string> text_list(const char* key) const {
    std::vector<std::string> out;
    const Json* j = get(key);
    // Elements of other kinds are dropped rather than converted: ["a", 1, "b"] gives a and b. A
    // missing key and a value that is not a list both give an empty list.
    if (j && j->is_array())
      for (const auto& e : *j)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }
  // The JSON value unchanged.
  std::optional<Json> value(const char* key) const {
    const Json* j = get(key);
    if (j) return *j;
    return std::nullopt;
  }

 private:
  const Json& v_;
  bool obj_;
};

// One operation being put together: the values read for it and where it runs.
class Call {
 public:
  // Keeps a reference to the Args, which must outlive this object. The readers return *this so
  // that a row can chain them, and `run` comes last.
  Call(const Args& a, std::string tool, std::string op) : a_(a) {
    c_.tool = std::move(tool);
    c_.op = std::move(op);
  }

  // Runs on the blocking pool; a task that ends without a value answers `fail` with "{}"
  // replaced by the failure's description.
  Call& blocking(std::string fail) {
    // Setting this text is also what moves the call to the blocking pool; without it, `run` calls
    // the operation on the current thread.
    fail_ = std::move(fail);
    return *this;
  }
  // The key is written even when the argument is missing, as empty text. The opt_ form leaves the
  // key out instead, so use that one when the operation has to tell empty from absent.
  Call& text(const char* k) { return set(k, a_.text(k)); }
  // The text, or `fallback` in place of the empty text.
  Call& text_or(const char* k, const char* fallback) {
    std::string t = a_.text(k);
    // Absent, not a string and empty all end in the fallback; text_default differs in keeping an
    // empty string.
    return set(k, t.empty() ? std::string(fallback) : t);
  }
  Call& opt_text(const char* k) { return put(k, a_.opt_text(k)); }
  // An element target: a text, or the same written as a one-element array. The argument
  // reader decodes the text "[1]" into the array [1]; the target is still "[1]". Absent
  // (or of another kind) it is the empty text, or left out when `optional`.
  Call& target(const char* k, bool optional = false) {
    if (const Json* j = a_.get(k); j && j->is_array() && j->size() == 1) {
      const Json& only = (*j)[0];
      // The brackets are rebuilt only around a number: [12] becomes the text "[12]", while ["#go"]
      // becomes plain "#go".
      if (only.is_number_unsigned()) return set(k, "[" + only.dump() + "]");
      if (only.is_string()) return set(k, only.get<std::string>());
    }
    // Longer arrays, and single elements of another kind, end here and are handled like a missing
    // target.
    return optional ? opt_text(k) : text(k);
  }
  // The string, or `fallback` when the value is absent or not a string (an empty string stays).
  Call& text_default(const char* k, const char* fallback) { return set(k, a_.opt_text(k).value_or(fallback)); }
  // The paging triple of the read tools.
  Call& paging() {
    // All three keys are written on every call, as 0, 0 and false where the argument is absent or
    // unusable.
    auto slice = agent::args::read_slice_args(a_.whole().is_object() ? a_.whole() : Json::object());
    return set("offset", slice.offset).set("limit", slice.limit).set("toc", slice.toc);
  }
  Call& integer(const char* k) { return put(k, a_.integer(k)); }
  Call& integer_or(const char* k, int64_t fallback) { return set(k, a_.integer(k).value_or(fallback)); }
  // An integer of which a present value below 1 is taken as 1.
  Call& at_least_one(const char* k) {
    auto n = a_.integer(k);
    // 0 and -5 both become 1, but an absent value stays absent and is left out of the call.
    if (n && *n < 1) n = 1;
    return put(k, n);
  }
  // An integer carried as a signed 32-bit value (one that does not fit takes the default).
  Call& int32_or(const char* k, int32_t fallback) {
    auto n = a_.integer(k);
    // 3000000000 is a valid 64-bit integer but lies outside this range, so the fallback is used
    // rather than a truncated number.
    bool fits = n && *n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max();
    return set(k, fits ? *n : fallback);
  }
  Call& count(const char* k) { return put(k, a_.count(k)); }
  Call& real(const char* k) { return put(k, a_.real(k)); }
  Call& real_or(const char* k, double fallback) { return set(k, a_.real(k).value_or(fallback)); }
  Call& flag(const char* k) { return put(k, a_.flag(k)); }
  Call& flag_or(const char* k, bool fallback) { return set(k, a_.flag(k).value_or(fallback)); }
  Call& text_list(const char* k) { return set(k, a_.text_list(k)); }
  // The fallback covers an absent key only. A present value of any kind, JSON null included, is
  // passed on as it is, so the operation has to check it.
  Call& value_or(const char* k, Json fallback) { return set(k, a_.value(k).value_or(std::move(fallback))); }
  // The readers of this class end here or in `put`. Setting a key twice keeps the later value.
  Call& set(const char* k, Json v) {
    c_.args[k] = std::move(v);
    return *this;
  }

  // Without a failure text the operation's whole answer is returned. On the pool only the answer's
  // text is carried back, so an operation whose other answer fields matter must not be marked
  // blocking.
  ToolAnswer run(ToolOps& ops) {
    if (!fail_) return ops.call(c_);
    // The call is copied into the task, but `ops` is captured by reference and has to stay alive
    // until the task has ended.
    auto r = core::blocking::run([&ops, call = c_] { return ops.call(call).text; });
    if (r) return {std::move(*r)};
    std::string text = *fail_;
    // Only the first pair of braces is replaced: "Bash task error: {}" with the message "no
    // worker" gives "Bash task error: no worker". A text without braces is returned unchanged.
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, r.error().message);
    return {std::move(text)};
  }

 private:
  template <class T>
  Call& put(const char* k, const std::optional<T>& v) {
    // An empty optional writes nothing, which is how absent and unusable arguments stay out of the
    // call.
    if (v) c_.args[k] = *v;
    return *this;
  }

  const Args& a_;
  OpCall c_;
  std::optional<std::string> fail_;
};

// ---- operations ----

// The lower-cased operation when the tool has it; otherwise the tool's refusal.
struct Op {
  // Check `refusal` before using this: on a refusal it is empty or not an operation of the tool.
  std::string name;
  std::optional<ToolAnswer> refusal;
};

// Compares whole entries of a comma-separated list. For "list,get" and the operation "get", the
// first entry fails, five characters are removed, and the rest has no comma and matches. The lists
// must hold no spaces, since nothing is trimmed here.
bool in_list(std::string_view list, std::string_view op) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == op) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string missing_op(std::string_view tool, std::string_view ops) {
  return std::string(tool) + " requires 'operation' — one of " + std::string(ops);
}

// The refusal quotes the same list that is checked, so adding a name to a row's list updates the
// message as well. Case is folded but blanks are kept: "Stat" is accepted, " stat" is refused.
Op operation(const Args& a, std::string_view tool, std::string_view ops) {
  Op op{core::text::to_lower(a.text("operation")), std::nullopt};
  if (op.name.empty()) op.refusal = ToolAnswer{missing_op(tool, ops), std::nullopt, true};
  else if (!in_list(ops, op.name))
    op.refusal = ToolAnswer{"unknown " + std::string(tool) + " operation '" + op.name + "' — use " + std::string(ops),
                            std::nullopt, true};
  return op;
}

// ---- rows ----

using Row = std::function<ToolAnswer(ToolOps&, const Args&, const RunFlags&)>;

// Shows the pattern of the rows with operations: check the operation, build the served name from a
// prefix, read only the keys that operation takes, then run. "copy" is served as fs_copy.
ToolAnswer fs_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "fs", "stat,measure,glob,search,mkdir,delete,append,copy,move");
  if (op.refusal) return *op.refusal;
  Call c(a, "fs", "fs_" + op.name);
  c.blocking("fs " + op.name + " error: {}");
  // The chain ends in a plain else, which is correct only while each remaining operation in the
  // list takes just a path. A new operation with other keys needs its own branch, or they are
  // silently not passed on.
  if (op.name == "measure") c.text_or("path", ".");
  else if (op.name == "glob") c.text("pattern").opt_text("root");
  else if (op.name == "search") c.text("query").flag_or("regex", false).opt_text("path");
  else if (op.name == "append") c.text("path").text("content");
  else if (op.name == "copy" || op.name == "move") c.text("src").text("dst");
  else c.text("path");  // stat, mkdir, delete
  return c.run(ops);
}

ToolAnswer git_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "git", "init,status,diff,commit,log,branch,checkout,stash,restore,push,pull,fetch,clone");
  if (op.refusal) return *op.refusal;
  // Each git operation goes to the blocking pool, and a task that fails there is reported under
  // the operation's name, such as "git push error:".
  Call c(a, "git", "git_" + op.name);
  c.blocking("git " + op.name + " error: {}");
  const std::string& o = op.name;
  // Clone is served by the final else, so an operation added to the list without a branch would be
  // read as if it were a clone. Stash takes a second key, `op`, beside `operation`.
  if (o == "init" || o == "status" || o == "log") c.text("path");
  else if (o == "diff") c.text("path").text("commit");
  else if (o == "commit") c.text("message").text("path").text_list("paths");
  else if (o == "branch") c.text("path").text("name").text("base");
  else if (o == "checkout") c.text("path").text("branch").flag_or("create", false).text("base");
  else if (o == "stash") c.text("path").text("op").text("message");
  else if (o == "restore") c.text("commit").text("path");
  else if (o == "push") c.text("path").text("remote").text("branch").flag_or("set_upstream", false);
  else if (o == "pull") c.text("path").text("remote").text("branch");
  else if (o == "fetch") c.text("path").text("remote");
  else c.text("url").text("path");  // clone
  return c.run(ops);
}

ToolAnswer codec_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "codec", "sha256,base64_encode,base64_decode");
  if (op.refusal) return *op.refusal;
  // The three codec operations take the same single text, so no branching is needed.
  return Call(a, "codec", "codec_" + op.name).blocking("codec " + op.name + " error: {}").text("text").run(ops);
}

ToolAnswer memory_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "memory", "search,get,list,recall,stats,conversation_search");
  if (op.refusal) return *op.refusal;
  // conversation_search is served under its bare name; the others get the memory_ prefix.
  Call c(a, "memory", op.name == "conversation_search" ? op.name : "memory_" + op.name);
  c.blocking("memory " + op.name + " error: {}");
  // `list` and `stats` match no branch and run with no arguments.
  if (op.name == "search" || op.name == "conversation_search") c.text("query").integer_or("k", 5);
  else if (op.name == "get") c.text("id");
  else if (op.name == "recall") c.text("context").integer_or("k", 5);
  return c.run(ops);
}

ToolAnswer mem_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "mem", "scopes,search,list,add,update,delete");
  if (op.refusal) return *op.refusal;
  Call c(a, "mem", "mem_" + op.name);
  c.blocking("mem " + op.name + " error: {}");
  const std::string& o = op.name;
  // This search defaults to 8 results where the `memory` row uses 5. `scopes` reads nothing.
  if (o == "search") c.text("scope").text("query").integer_or("k", 8);
  else if (o == "list") c.text("scope");
  else if (o == "add") c.text("scope").text("kind").text("body").text("tags");
  else if (o == "update") c.text("scope").text("id").text("body");
  else if (o == "delete") c.text("scope").text("id");
  return c.run(ops);
}

constexpr std::string_view kBrowserOps =
    "open,snapshot,read,click,fill,type,press,scroll,eval,back,forward,reload,close,extract,screenshot,"
    "dropdown_options,select_dropdown,find_text,find_elements,tab_new,tab_switch,tab_list,tab_close,handoff";

ToolAnswer browser_row(ToolOps& ops, const Args& a, const RunFlags& flags) {
  auto op = operation(a, "browser", kBrowserOps);
  if (op.refusal) return *op.refusal;
  const std::string& o = op.name;
  // Answered before a Call is built, so a headless run never passes a handoff to the operations.
  if (o == "handoff" && flags.headless_browser)
    return {"(not available — the browser is headless; ask the user to complete such steps in their own browser or "
            "provide credentials via ask_user)"};
  // No failure text is set, so browser operations run on the calling thread and keep their full
  // answer.
  Call c(a, "browser", "browser_" + o);
  // Operations without a branch, such as snapshot, back and tab_list, are sent with no arguments.
  // Scroll is the one whose target is left out when missing; click, fill and type send an empty
  // text instead.
  if (o == "open") c.text("url").flag_or("visible", false);
  else if (o == "click") c.target("target");
  else if (o == "fill" || o == "type") c.target("target").text("text");
  else if (o == "press") c.text("keys");
  else if (o == "scroll") c.target("target", true).opt_text("direction").integer("amount");
  else if (o == "eval") c.text("js");
  else if (o == "extract") c.text("query");
  else if (o == "screenshot") c.opt_text("file_name");
  else if (o == "dropdown_options") c.integer_or("index", 0);
  else if (o == "select_dropdown") c.integer_or("index", 0).text("text");
  else if (o == "find_text") c.text("text");
  else if (o == "find_elements") c.text("selector");
  else if (o == "tab_new") c.text("url");
  else if (o == "tab_switch" || o == "tab_close") c.text("tab_id");
  else if (o == "handoff") c.text("reason");
  return c.run(ops);
}

ToolAnswer computer_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "computer",
                      "screenshot,click,move,drag,scroll,type,key,windows,ui_tree,click_element,type_element,set_value,"
                      "read_element");
  if (op.refusal) return *op.refusal;
  const std::string& o = op.name;
  Call c(a, "computer", "computer_" + o);
  // Click, move and drag fall back to coordinate 0, but scroll leaves x and y out when they are
  // missing, so the operation can see that no point was given. A scroll with no amounts is sent as
  // dx 0 and dy 1.
  if (o == "click") c.real_or("x", 0).real_or("y", 0).opt_text("button").count("count");
  else if (o == "move") c.real_or("x", 0).real_or("y", 0);
  else if (o == "drag") c.real_or("from_x", 0).real_or("from_y", 0).real_or("to_x", 0).real_or("to_y", 0);
  else if (o == "scroll") c.real("x").real("y").int32_or("dx", 0).int32_or("dy", 1);
  else if (o == "type") c.text("text");
  else if (o == "key") c.text("keys");
  else if (o == "ui_tree") c.text("app").count("max_depth");
  else if (o == "click_element") c.text("app").text("selector").opt_text("action");
  else if (o == "type_element")
    c.text("app").text("selector").text("text").flag_or("clear", false).flag_or("submit", false);
  else if (o == "set_value") c.text("app").text("selector").text("value");
  else if (o == "read_element") c.text("app").text("selector").count("depth");
  return c.run(ops);
}

ToolAnswer sidebar_tab_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "sidebar_tab", "list,get,activate,close,undock,dock,open");
  if (op.refusal) return *op.refusal;
  const std::string& o = op.name;
  // Maps the seven operations to the names they are served under. `at` throws for a missing key,
  // so this map and the list checked above must change together.
  static const std::map<std::string, std::string, std::less<>> kServed = {
      {"list", "list_tabs"}, {"get", "get_tab"},     {"activate", "activate_tab"}, {"close", "close_tab"},
      {"undock", "undock_tab"}, {"dock", "dock_tab"}, {"open", "open_app"}};
  Call c(a, "sidebar_tab", kServed.at(o));
  // A missing app becomes "document", but an app sent as empty text stays empty. Title, kind,
  // content and path are left out when absent.
  if (o == "open") {
    c.text_default("app", "document").text("url").opt_text("title").opt_text("kind").opt_text("content").opt_text("path").flag_or("focus", false);
  } else if (o != "list") {
    c.text("tab_id");
  }
  // Closing is the one sidebar operation that goes to the blocking pool; the others run on the
  // calling thread.
  if (o == "close") c.blocking("Sidebar tab task error: {}");
  return c.run(ops);
}

ToolAnswer media_row(ToolOps& ops, const Args& a, const RunFlags&) {
  Call c(a, "media", "media");
  // The media tool matches its operation names exactly, so the text goes on as written.
  c.set("operation", a.text("operation"));
  // Arguments that are missing or of the wrong kind are left out, not defaulted. A width of -1 or
  // a text "640" is therefore not passed on.
  for (const char* k : {"path", "output", "format", "timestamp"}) c.opt_text(k);
  for (const char* k : {"interval", "fps"}) c.real(k);
  for (const char* k : {"max_frames", "scale", "width", "height"}) c.count(k);
  for (const char* k : {"vcodec", "acodec", "start", "duration", "extra_args"}) c.opt_text(k);
  return c.run(ops);
}

ToolAnswer channel_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "channel", "list,send,call,ignore,ignore_list,unignore,group_post,publish");
  if (op.refusal) return *op.refusal;
  const std::string& o = op.name;
  // The served names follow no common prefix, so they are listed one by one. As in the sidebar
  // row, an operation added to the checked list but not here makes `at` throw.
  static const std::map<std::string, std::string, std::less<>> kServed = {
      {"list", "list_channels"},         {"send", "channel_send"},     {"call", "channel_call"},
      {"ignore", "channel_ignore"},      {"ignore_list", "channel_ignore_list"},
      {"unignore", "channel_unignore"},  {"group_post", "group_message_post"}, {"publish", "secretary_publish"}};
  Call c(a, "channel", kServed.at(o));
  // Missing texts are sent as empty strings, reply_to and reply_date among them. For `call`,
  // missing `args` become an empty object.
  if (o == "send") c.text("channel").text("to").text("text").text("reply_to").text("reply_date");
  else if (o == "call") c.text("channel").text("interface").value_or("args", Json::object());
  else if (o == "ignore") c.text("channel").text("peer").text("title");
  else if (o == "ignore_list") c.text("channel");
  else if (o == "unignore") c.text("channel").text("peer");
  else if (o == "group_post") c.text("group_id").text("text");
  else if (o == "publish") c.text("text");
  // These four go to the blocking pool; list, send, call and group_post run on the calling thread.
  if (o == "ignore" || o == "ignore_list" || o == "unignore" || o == "publish") c.blocking("channel " + o + " error: {}");
  return c.run(ops);
}

ToolAnswer ask_user_row(ToolOps& ops, const Args& a, const RunFlags&) {
  Json options = Json::array();
  // A backslash followed by n in an option becomes a real line break, as it does in the question
  // below. Options that are not strings were already dropped by text_list.
  for (auto& o : a.text_list("options")) options.push_back(agent::args::unescape_tool_string(o));
  return Call(a, "ask_user", "ask_user")
      .set("question", agent::args::unescape_tool_string(a.text("question")))
      .set("options", std::move(options))
      .run(ops);
}

ToolAnswer skill_row(ToolOps& ops, const Args& a, const RunFlags&) {
  constexpr std::string_view kOps = "load,call,embed,output,status,publish";
  // Trims as well as lower-cases, unlike `operation`, so " Load " is accepted.
  std::string op = core::text::to_lower(core::text::trim(a.text("operation")));
  // An unknown operation gets the same text as a missing one, which lists the valid names.
  if (op.empty() || !in_list(kOps, op)) return {missing_op("skill", kOps), std::nullopt, true};
  // The arguments go on whole under one key, `operation` included, so this row does not pick out
  // or check the keys of a skill operation.
  return Call(a, "skill", "skill_" + op).set("arguments", a.whole()).run(ops);
}

ToolAnswer subagent_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "subagent", "spawn,list,accept,reject");
  if (op.refusal) return *op.refusal;
  Call c(a, "subagent", "subagent_" + op.name);
  // An empty agent name is replaced by "build" too, not just a missing one. `list` sends no
  // arguments.
  if (op.name == "spawn") c.text("task").text_or("agent", "build");
  else if (op.name == "accept") c.text("proposal_id");
  else if (op.name == "reject") c.text("proposal_id").text("feedback");
  return c.run(ops);
}

ToolAnswer download_row(ToolOps& ops, const Args& a, const RunFlags&) {
  Call c(a, "download_file", "download_file");
  c.text("url").text("path");
  // A value that is not an object leaves the key out, while an object with no usable entries still
  // sends empty headers.
  if (const Json* h = a.get("headers"); h && h->is_object()) {
    Json headers = Json::object();
    // Entries whose value is not a string are skipped: {"A": "x", "B": 1} sends A alone.
    for (const auto& [k, v] : h->items())
      if (v.is_string()) headers[k] = v;
    c.set("headers", std::move(headers));
  }
  // An absent `resume` or `retries` is left out, so false and 0 reach the operation only when they
  // were sent.
  c.opt_text("method").integer("retries").flag("resume").opt_text("accept").opt_text("body");
  return c.run(ops);
}

// The room tools: each operation runs as one job on the blocking pool inside the tool
// handle, which posts the room note after the job.
ToolAnswer group_notes_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "group_notes", "list,get,write,update,delete,pin");
  if (op.refusal) return *op.refusal;
  Call c(a, "group_notes", "group_notes_" + op.name);
  c.text("group_id");
  // `write` sends note_id as well, as empty text when none was given.
  if (op.name != "list") c.text("note_id");
  if (op.name == "write" || op.name == "update") c.text("title").text("content");
  // Pinning is assumed, so unpinning needs `pinned` sent as false.
  if (op.name == "pin") c.flag_or("pinned", true);
  return c.run(ops);
}

ToolAnswer group_tasks_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "group_tasks", "list,create,update,done");
  if (op.refusal) return *op.refusal;
  const std::string& o = op.name;
  Call c(a, "group_tasks", "group_tasks_" + o);
  c.text("group_id");
  // Finished tasks are left out of the request unless include_done is true. An update sends each
  // of its keys, empty when missing, so the operation cannot tell a field that was not sent from
  // one sent as empty text.
  if (o == "list") c.flag_or("include_done", false);
  else if (o == "create") c.text("title").text("details").text("assignee").text("due").text("priority");
  else if (o == "update")
    c.text("task_id").text("title").text("assignee").text("due").text("priority").text("status").text("result");
  else c.text("task_id").text("result");  // done
  return c.run(ops);
}

ToolAnswer group_events_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "group_events", "list,add");
  if (op.refusal) return *op.refusal;
  Call c(a, "group_events", "group_events_" + op.name);
  c.text("group_id");
  // The else branch is `add`, the one other operation in the list. Its participants are read as
  // one text, so a JSON list sent there becomes empty text.
  if (op.name == "list") c.text("day");
  else c.text("title").text("start").text("end").text("location").text("notes").text("participants");
  return c.run(ops);
}

ToolAnswer office_row(ToolOps& ops, const Args& a, const RunFlags&) {
  auto op = operation(a, "office", "today,archive");
  if (op.refusal) return *op.refusal;
  Call c(a, "office", "office_" + op.name);
  // `today` takes no arguments.
  if (op.name == "archive") c.text("workspace").text("path").text("category").text("group_id");
  return c.run(ops);
}

// A row of one operation served under the tool's own name, reading `keys` with `read`.
Row plain(std::string name, std::optional<std::string> fail, std::function<void(Call&)> read = nullptr) {
  // The lambda owns its name, failure text and reader, because the row stays in the table long
  // after this function has returned.
  return [name = std::move(name), fail = std::move(fail), read = std::move(read)](ToolOps& ops, const Args& a,
                                                                                  const RunFlags&) {
    Call c(a, name, name);
    // Rows made without a failure text run on the calling thread and return the whole answer.
    if (fail) c.blocking(*fail);
    // Tools without arguments pass no reader, and calling an empty std::function would throw.
    if (read) read(c);
    return c.run(ops);
  };
}

Row debug(std::string name, std::function<void(Call&)> read = nullptr) {
  // The served name gets the prefix once: run_tests becomes debug_run_tests and debug_snapshot
  // stays as it is. It is computed before `name` is moved into the lambda.
  std::string op = name.starts_with("debug_") ? name : "debug_" + name;
  return [name = std::move(name), op = std::move(op), read = std::move(read)](ToolOps& ops, const Args& a,
                                                                              const RunFlags&) {
    Call c(a, name, op);
    // The failure text uses the tool's own name, not the prefixed one.
    c.blocking(name + " error: {}");
    if (read) read(c);
    return c.run(ops);
  };
}

// Filled on the first call and only read afterwards. C++ makes the initialization of the static
// safe when several threads arrive together, so lookups need no lock. Assigning to a name twice
// would keep the later row.
const std::map<std::string, Row, std::less<>>& table() {
  static const std::map<std::string, Row, std::less<>> rows = [] {
    std::map<std::string, Row, std::less<>> m;
    // Files and shell.
    m["run_bash"] = plain("run_bash", "Bash task error: {}", [](Call& c) { c.text("command").at_least_one("timeout"); });
    // Offset, limit and toc go out with each read, as 0, 0 and false when not given.
    m["read_file"] = plain("read_file", "Read task error: {}", [](Call& c) { c.text("path").paging(); });
    m["read_document"] = plain("read_document", "Read document task error: {}",
                               [](Call& c) { c.text("path").paging(); });
    m["write_file"] = plain("write_file", "Write task error: {}", [](Call& c) { c.text("path").text("content"); });
    m["edit_file"] = plain("edit_file", "Edit task error: {}",
                           [](Call& c) { c.text("path").text("old_string").text("new_string"); });
    // An empty path lists the current folder, just as a missing one does.
    m["list_directory"] = plain("list_directory", "List task error: {}", [](Call& c) { c.text_or("path", "."); });
    m["fs"] = fs_row;
    m["git"] = git_row;
    // Small tools of the handle.
    m["todowrite"] = plain("todowrite", "Todo update error: {}", [](Call& c) { c.value_or("todos", Json::array()); });
    m["datetime"] = plain("datetime", "Datetime error: {}");
    m["time_now"] = plain("time_now", "time_now error: {}", [](Call& c) { c.opt_text("format"); });
    m["diag_check"] = plain("diag_check", "diag_check error: {}", [](Call& c) { c.opt_text("path"); });
    m["guard_check"] = plain("guard_check", "guard_check error: {}", [](Call& c) { c.text("act").text("target"); });
    m["guard_mask"] = plain("guard_mask", "guard_mask error: {}", [](Call& c) { c.text("text"); });
    m["codec"] = codec_row;
    m["download_file"] = download_row;
    // Debugging.
    m["run_tests"] = debug("run_tests", [](Call& c) { c.opt_text("target"); });
    // A budget of 0 is raised to 1; a missing budget is not sent.
    m["issues_find"] = debug("issues_find", [](Call& c) { c.at_least_one("budget"); });
    // These five take no arguments, so whatever the model sends with them is ignored.
    for (const char* n : {"rank_suspects", "coverage_report", "verify_fix", "debug_snapshot", "debug_revert"})
      m[n] = debug(n);
    // Memory and search.
    m["memory"] = memory_row;
    m["mem"] = mem_row;
    m["chat_search"] = plain("chat_search", "chat_search error: {}", [](Call& c) { c.text("query").integer_or("k", 5); });
    m["workspace_search"] = plain("workspace_search", "workspace_search error: {}",
                                  [](Call& c) { c.text("query").integer_or("k", 5).opt_text("glob"); });
    m["workspace_index_status"] = plain("workspace_index_status", "workspace_index_status error: {}");
    // Persian text.
    m["persian_validators"] = plain("persian_validators", "persian_validators error: {}",
                                    [](Call& c) { c.text("value").text("pay_id"); });
    m["persian_entities"] = plain("persian_entities", "persian_entities error: {}", [](Call& c) { c.text("text"); });
    m["persian_finglish"] = plain("persian_finglish", "persian_finglish error: {}",
                                  [](Call& c) { c.text("text").text("direction"); });
    m["persian_date_convert"] = plain("persian_date_convert", "persian_date_convert error: {}",
                                      [](Call& c) { c.text("date").text("direction"); });
    // Browser, desktop, side panel, web, media, channels.
    m["browser"] = browser_row;
    m["computer"] = computer_row;
    m["sidebar_tab"] = sidebar_tab_row;
    // This row and the next have no failure text, so they run on the calling thread and their
    // answers come back whole.
    m["search_web"] = plain("search_web", std::nullopt, [](Call& c) { c.text("query"); });
    m["web_fetch"] = plain("web_fetch", std::nullopt, [](Call& c) { c.text("url"); });
    m["media"] = media_row;
    m["channel"] = channel_row;
    // Questions, skills, agents, workflows.
    m["ask_user"] = ask_user_row;
    m["skill"] = skill_row;
    // Returns the given text directly and calls no operation; a missing answer gives empty text.
    m["final_answer"] = [](ToolOps&, const Args& a, const RunFlags&) { return ToolAnswer{a.text("answer")}; };
    // A trigger sent as empty text is kept; only a missing one, or one that is not a string,
    // becomes "on_demand".
    m["start_workflow"] = plain("start_workflow", std::nullopt, [](Call& c) {
      c.text("workspace").text("workflow").text_default("trigger", "on_demand").value_or("inputs", Json::object());
    });
    m["delegate"] = plain("delegate", std::nullopt,
                          [](Call& c) { c.text("staff").text("task").flag_or("sync", false); });
    m["subagent"] = subagent_row;
    // Team rooms and the office.
    m["group_notes"] = group_notes_row;
    m["group_tasks"] = group_tasks_row;
    m["group_events"] = group_events_row;
    m["office"] = office_row;
    return m;
  }();
  return rows;
}

}  // namespace

std::string unknown_tool(const std::string& name) { return "Unknown tool: " + name; }

// True for exactly the names run_builtin can serve, as both look in the same table.
bool is_builtin(const std::string& name) { return table().contains(name); }

// An unknown name is answered with a text rather than an exception. `args` need not be an object:
// the readers then find no keys and use their defaults.
ToolAnswer run_builtin(ToolOps& ops, const std::string& name, const Json& args, const RunFlags& flags) {
  auto it = table().find(name);
  if (it == table().end()) return {unknown_tool(name)};
  // Refers to the caller's `args` without copying, which is enough because the row finishes before
  // this function returns.
  Args a(args);
  return it->second(ops, a, flags);
}

ToolAnswer run_builtin(const tools::Tools& tools, const std::string& name, const Json& args, const RunFlags& flags,
                       const std::string& agent) {
  // The adapter lives for this one call, so nothing that runs after the return may keep a
  // reference to it.
  HandleOps ops(tools, agent);
  return run_builtin(ops, name, args, flags);
}

}  // namespace agent::dispatch
