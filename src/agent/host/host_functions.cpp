#include "agent/host/host_functions.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "agent/args.hpp"
#include "agent/dispatch/builtin_tools.hpp"
#include "agent/dispatch/native.hpp"
#include "agent/speech_tools/speech_tools.hpp"
#include "agent/host/drive.hpp"
#include "agent/host/readers.hpp"
#include "core/unicode.hpp"
#include "agent/parts.hpp"
#include "app_state/app_state.hpp"
#include "events/bus.hpp"
#include "tools/tools.hpp"

namespace agent::host {

using core::json::Json;
using executor::value::Value;

namespace {

using Reader = core::Result<Json> (*)(const CallArgs&);

// How a function's operation is run once its arguments are read.
enum class Road {
  Table,     // the built-in table, on the interpreter's thread
  Driven,    // the built-in table, waited for on the pool (long waits end on a stop)
  Question,  // the question to the user, waited for on the pool
  Absent,    // a tool whose subsystem this process does not run
  Speech,    // a speech or vision tool on the run's speech gateway
  Skill,     // the skill tool, with its own argument object, waited for on the pool
  Persona,   // the run's persona switch
};

enum class Arm { Main, Late };

struct Function {
  Arm arm;
  Road road;
  Reader read;
};

constexpr std::string_view kFsOps = "stat,measure,glob,search,mkdir,delete,append,copy,move";

// Sets `key` when the value is present.
template <class T>
void put(Json& obj, const char* key, const std::optional<T>& v) {
  if (v) obj[key] = *v;
}

// ---- shell, questions, clock, to-dos, files ----

core::Result<Json> read_run_bash(const CallArgs& a) {
  Json o = Json::object();
  o["command"] = a.positional_text(0, "command").value_or("");
  // The timeout also stands second, as the signature the model is shown has it.
  auto timeout = a.integer("timeout");
  if (!timeout && !a.keyword("timeout")) timeout = a.slot_integer(1);
  if (timeout) o["timeout"] = std::max<int64_t>(*timeout, 1);
  return o;
}

core::Result<Json> read_ask_user(const CallArgs& a) {
  Json o = Json::object();
  o["question"] = agent::args::unescape_tool_string(a.positional_text(0, "question").value_or(""));
  std::vector<std::string> options;
  if (const Value* kw = a.keyword("options")) {
    if (kw->is_list()) options = a.string_list("options", 0);
  } else if (a.positional().size() >= 2 && a.positional()[1].is_list()) {
    options = a.string_list("", 1);
  }
  o["options"] = options;
  return o;
}

core::Result<Json> read_nothing(const CallArgs&) { return Json::object(); }

core::Result<Json> read_time_now(const CallArgs& a) {
  Json o = Json::object();
  put(o, "format", a.optional_text("format"));
  return o;
}

core::Result<Json> read_todowrite(const CallArgs& a) {
  const Value* v = a.keyword("todos");
  if (!v) v = a.slot(0);
  return Json{{"todos", v ? json(*v) : Json::array()}};
}

// read_file and read_document. Offset, limit and the contents flag are keywords; a call that
// gives them second, third and fourth, as the signature the model is shown lists them, is
// read the same way when the keyword is not there.
core::Result<Json> read_paged(const CallArgs& a) {
  Json o = Json::object();
  o["path"] = a.positional_text(0, "path").value_or("");
  auto offset = a.keyword("offset") ? a.integer("offset") : a.slot_integer(1);
  auto limit = a.keyword("limit") ? a.integer("limit") : a.slot_integer(2);
  bool toc = a.keyword("toc") ? a.boolean("toc") : (a.slot(3) && a.slot(3)->truthy());
  o["offset"] = offset && *offset > 0 ? static_cast<uint64_t>(*offset) : uint64_t{0};
  o["limit"] = limit && *limit >= 1 ? static_cast<uint64_t>(*limit) : uint64_t{0};
  o["toc"] = toc;
  return o;
}

core::Result<Json> read_write_file(const CallArgs& a) {
  return Json{{"path", a.positional_text(0, "path").value_or("")}, {"content", a.text("content", 1)}};
}

core::Result<Json> read_edit_file(const CallArgs& a) {
  return Json{{"path", a.text("path", 0)}, {"old_string", a.text("old_string", 1)}, {"new_string", a.text("new_string", 2)}};
}

core::Result<Json> read_list_directory(const CallArgs& a) {
  std::string path = a.positional_text(0, "path").value_or("");
  return Json{{"path", path.empty() ? "." : path}};
}

core::Result<Json> read_fs(const CallArgs& a) {
  auto op = TV_TRY(a.operation("fs", kFsOps));
  Json o = Json{{"operation", op}};
  if (op == "measure") {
    std::string path = a.text("path", 1);
    o["path"] = path.empty() ? "." : path;
  } else if (op == "glob") {
    o["pattern"] = a.text("pattern", 1);
    put(o, "root", a.optional_text("root"));
  } else if (op == "search") {
    o["query"] = a.text("query", 1);
    o["regex"] = a.boolean("regex");
    put(o, "path", a.optional_text("path"));
  } else if (op == "append") {
    o["path"] = a.text("path", 1);
    o["content"] = a.text("content", 2);
  } else if (op == "copy" || op == "move") {
    o["src"] = a.text("src", 1);
    o["dst"] = a.text("dst", 2);
  } else {  // stat, mkdir, delete
    o["path"] = a.text("path", 1);
  }
  return o;
}

// ---- web ----

core::Result<Json> read_search_web(const CallArgs& a) { return Json{{"query", a.positional_text(0, "query").value_or("")}}; }
core::Result<Json> read_web_fetch(const CallArgs& a) { return Json{{"url", a.positional_text(0, "url").value_or("")}}; }

// ---- guard, diagnostics, debugging ----

core::Result<Json> read_guard_check(const CallArgs& a) {
  return Json{{"act", a.positional_text(0, "act").value_or("")}, {"target", a.text("target", 1)}};
}
core::Result<Json> read_guard_mask(const CallArgs& a) { return Json{{"text", a.positional_text(0, "text").value_or("")}}; }
core::Result<Json> read_diag_check(const CallArgs& a) {
  Json o = Json::object();
  put(o, "path", a.optional_text("path"));
  return o;
}
core::Result<Json> read_run_tests(const CallArgs& a) {
  Json o = Json::object();
  put(o, "target", a.positional_text(0, "target"));
  return o;
}
core::Result<Json> read_issues_find(const CallArgs& a) {
  Json o = Json::object();
  if (auto budget = a.integer("budget")) o["budget"] = std::max<int64_t>(*budget, 1);
  return o;
}

// ---- Persian text: the first argument slot first, the second keyword first ----

template <const char* First, const char* Second>
core::Result<Json> read_persian(const CallArgs& a) {
  Json o = Json{{First, a.positional_text(0, First).value_or("")}};
  if constexpr (Second[0] != '\0') o[Second] = a.text(Second, 1);
  return o;
}
constexpr char kText[] = "text";
constexpr char kValue[] = "value";
constexpr char kDate[] = "date";
constexpr char kDirection[] = "direction";
constexpr char kPayId[] = "pay_id";
constexpr char kNone[] = "";

// ---- the families whose own reading comes with their tools ----
//
// Keywords by name (the first of a repeated one), then the values in the leading slots for
// the parameters no keyword gave; a grouped function takes its operation first. The table's
// row then reads each member by kind, a member of the wrong kind counting as absent.
core::Result<Json> read_by_slots(const CallArgs& a, std::initializer_list<const char*> slots) {
  Json o = Json::object();
  for (const auto& [k, v] : a.keywords())
    if (!o.contains(k)) o[k] = json(v);
  size_t i = 0;
  for (const char* key : slots) {
    if (const Value* v = a.slot(i); v && !o.contains(key) && !(key == std::string_view("operation") && !v->is_str()))
      o[key] = json(*v);
    ++i;
  }
  // A keyword operation that is not a text counts as absent: slot 0 gives it then.
  if (o.contains("operation") && !o["operation"].is_string()) {
    o.erase("operation");
    if (const Value* v = a.slot(0); v && v->is_str()) o["operation"] = v->as_str();
  }
  return o;
}
// The media function: keywords in call order (a repeated one replaced in place), the first
// positional value as the operation; integers for the counts keep their low 32 bits.
core::Result<Json> read_media(const CallArgs& a) {
  Json o = Json::object();
  for (const auto& [k, v] : a.keywords()) o[k] = agent::args::exec_value_to_json(v);
  if (!a.positional().empty()) o["operation"] = agent::args::exec_value_to_json(a.positional()[0]);
  for (const char* k : {"max_frames", "scale", "width", "height"}) {
    auto it = o.find(k);
    if (it == o.end()) continue;
    if (it->is_number_unsigned()) *it = it->get<uint64_t>() & 0xffffffffu;
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) *it = static_cast<uint64_t>(it->get<int64_t>()) & 0xffffffffu;
  }
  return o;
}

// ---- memory, search, git, codec, skills, delegation, workflows, personas ----

// The operation as written (keyword, else slot 0; texts only) and lower-cased for choosing the
// arguments; the table's row checks it and answers the operation errors.
std::string written_operation(const CallArgs& a) { return a.text("operation", 0); }
std::string lowered_operation(const CallArgs& a) { return core::text::to_lower(written_operation(a)); }

// A count: only an Int counts; anything else leaves the row's default.
void put_int(Json& o, const CallArgs& a, const char* key) {
  if (const Value* v = a.keyword(key); v && v->is_int()) o[key] = v->as_int();
}
void put_text(Json& o, const CallArgs& a, const char* key, size_t slot) { o[key] = a.text(key, slot); }
void put_keyword(Json& o, const CallArgs& a, const char* key) { put(o, key, a.optional_text(key)); }

core::Result<Json> read_mem(const CallArgs& a) {
  Json o = Json{{"operation", written_operation(a)}};
  const std::string op = lowered_operation(a);
  if (op == "list" || op == "search" || op == "add" || op == "update" || op == "delete") put_text(o, a, "scope", 1);
  if (op == "search") {
    put_text(o, a, "query", 2);
    put_int(o, a, "k");
  } else if (op == "add") {
    put_text(o, a, "kind", 2);
    put_text(o, a, "body", 3);
    put_keyword(o, a, "tags");
  } else if (op == "update") {
    put_text(o, a, "id", 2);
    put_text(o, a, "body", 3);
  } else if (op == "delete") {
    put_text(o, a, "id", 2);
  }
  return o;
}

core::Result<Json> read_memory(const CallArgs& a) {
  Json o = Json{{"operation", written_operation(a)}};
  const std::string op = lowered_operation(a);
  if (op == "search" || op == "conversation_search") {
    put_text(o, a, "query", 1);
    put_int(o, a, "k");
  } else if (op == "get") {
    put_text(o, a, "id", 1);
  } else if (op == "recall") {
    put_text(o, a, "context", 1);
    put_int(o, a, "k");
  }
  return o;
}

// chat_search and workspace_search: here the first positional text wins over `query`.
core::Result<Json> read_search(const CallArgs& a) {
  Json o = Json{{"query", a.positional_text(0, "query").value_or("")}};
  put_int(o, a, "k");
  put_keyword(o, a, "glob");
  return o;
}

core::Result<Json> read_git(const CallArgs& a) {
  Json o = Json{{"operation", written_operation(a)}};
  const std::string op = lowered_operation(a);
  if (op == "init" || op == "status" || op == "log") {
    put_text(o, a, "path", 1);
  } else if (op == "diff") {
    put_text(o, a, "path", 1);
    put_text(o, a, "commit", 2);
  } else if (op == "commit") {
    put_text(o, a, "message", 1);
    o["paths"] = a.text_list("paths");
    put_keyword(o, a, "path");
  } else if (op == "checkout") {
    put_text(o, a, "branch", 1);
    o["create"] = a.boolean("create");
    for (const char* k : {"path", "base"}) put_keyword(o, a, k);
  } else if (op == "stash") {
    put_text(o, a, "op", 1);
    for (const char* k : {"path", "message"}) put_keyword(o, a, k);
  } else if (op == "restore") {
    put_text(o, a, "commit", 1);
    put_keyword(o, a, "path");
  } else if (op == "clone") {
    put_text(o, a, "url", 1);
    put_keyword(o, a, "path");
  } else if (op == "push") {
    o["set_upstream"] = a.boolean("set_upstream");
    for (const char* k : {"path", "remote", "branch"}) put_keyword(o, a, k);
  } else {  // branch, pull, fetch: keywords only
    for (const char* k : {"path", "name", "base", "remote", "branch"}) put_keyword(o, a, k);
  }
  return o;
}

core::Result<Json> read_codec(const CallArgs& a) {
  return Json{{"operation", written_operation(a)}, {"text", a.text("text", 1)}};
}

constexpr std::string_view kSkillOps = "load,call,embed,output,status,publish";

// The skill's operation, trimmed and lower-cased; empty when it is none of the skill's.
std::string skill_operation(const CallArgs& a) {
  std::string op = core::text::to_lower(core::text::trim(written_operation(a)));
  for (std::string_view rest = kSkillOps;;) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == op) return op;
    if (comma == std::string_view::npos) return {};
    rest.remove_prefix(comma + 1);
  }
}

// The object the skill receives: the keywords in call order (a repeated one replaced in
// place), else the positional values as arg1, arg2, ... (the operation being arg1).
core::Result<Json> read_skill(const CallArgs& a) {
  if (skill_operation(a).empty()) return core::Error(missing_operation("skill", kSkillOps));
  Json o = Json::object();
  if (!a.keywords().empty()) {
    for (const auto& [k, v] : a.keywords()) o[k] = json(v);
  } else {
    for (size_t i = 0; i < a.positional().size(); ++i) o["arg" + std::to_string(i + 1)] = json(a.positional()[i]);
  }
  return o;
}

core::Result<Json> read_delegate(const CallArgs& a) {
  return Json{{"staff", a.text("staff", 0)}, {"task", a.text("task", 1)}, {"sync", a.boolean("sync")}};
}

// Only the workflow id has a slot: a lone positional value is the workflow, never the workspace.
core::Result<Json> read_start_workflow(const CallArgs& a) {
  Json o = Json{{"workspace", a.optional_text("workspace").value_or("")}, {"workflow", a.text("workflow", 0)}};
  o["trigger"] = a.optional_text("trigger").value_or("on_demand");
  const Value* inputs = a.keyword("inputs");
  o["inputs"] = inputs ? json(*inputs) : Json::object();
  return o;
}

// The first positional value under `agent`, then the keywords in call order over it.
core::Result<Json> read_switch_persona(const CallArgs& a) {
  Json o = Json::object();
  if (!a.positional().empty()) o["agent"] = json(a.positional()[0]);
  for (const auto& [k, v] : a.keywords()) o[k] = json(v);
  return o;
}

// ---- the browser and the side panel ----

constexpr std::string_view kBrowserOps =
    "open,snapshot,read,click,fill,type,press,scroll,eval,back,forward,reload,close,extract,screenshot,"
    "dropdown_options,select_dropdown,find_text,find_elements,tab_new,tab_switch,tab_list,tab_close";
constexpr std::string_view kSidebarOps = "list,get,activate,close,undock,dock,open";

// A keyword that holds an integer value (a Float or a Bool does not count).
std::optional<int64_t> strict_integer(const CallArgs& a, std::string_view key) {
  const Value* v = a.keyword(key);
  if (v && v->is_int()) return v->as_int();
  return std::nullopt;
}

// The 23 browser operations: texts by keyword or their position (position 0 is the
// operation's slot, also when the operation is a keyword), everything else by keyword only.
core::Result<Json> read_browser(const CallArgs& a) {
  std::string op = TV_TRY(a.operation("browser", kBrowserOps));
  Json o = Json{{"operation", op}};
  if (op == "open") {
    o["url"] = a.text("url", 1);
    o["visible"] = a.boolean("visible");
  } else if (op == "click") {
    o["target"] = a.text("target", 1);
  } else if (op == "fill" || op == "type") {
    o["target"] = a.text("target", 1);
    o["text"] = a.text("text", 2);
  } else if (op == "press") {
    o["keys"] = a.text("keys", 1);
  } else if (op == "scroll") {
    put(o, "target", a.optional_text("target"));
    put(o, "direction", a.optional_text("direction"));
    put(o, "amount", strict_integer(a, "amount"));
  } else if (op == "eval") {
    o["js"] = a.text("js", 1);
  } else if (op == "extract") {
    o["query"] = a.text("query", 1);
  } else if (op == "screenshot") {
    put(o, "file_name", a.optional_text("file_name"));
  } else if (op == "dropdown_options" || op == "select_dropdown") {
    o["index"] = strict_integer(a, "index").value_or(0);
    o["text"] = a.optional_text("text").value_or("");
  } else if (op == "find_text") {
    o["text"] = a.text("text", 1);
  } else if (op == "find_elements") {
    o["selector"] = a.text("selector", 1);
  } else if (op == "tab_new") {
    o["url"] = a.text("url", 1);
  } else if (op == "tab_switch" || op == "tab_close") {
    o["tab_id"] = a.text("tab_id", 1);
  }
  return o;
}

// The seven side-panel operations. `open` reads every argument by keyword only: its url is
// never taken from a position.
core::Result<Json> read_sidebar_tab(const CallArgs& a) {
  std::string op = TV_TRY(a.operation("sidebar_tab", kSidebarOps));
  Json o = Json{{"operation", op}};
  if (op == "open") {
    o["app"] = a.optional_text("app").value_or("document");
    o["url"] = a.optional_text("url").value_or("");
    for (const char* k : {"title", "kind", "content", "path"}) put(o, k, a.optional_text(k));
    o["focus"] = a.boolean("focus");
  } else if (op != "list") {
    o["tab_id"] = a.text("tab_id", 1);
  }
  return o;
}

// ---- channels and room notes: texts by keyword, else by their slot ----

constexpr std::string_view kChannelOps = "list,send,call,ignore,ignore_list,unignore,group_post,publish";
constexpr std::string_view kGroupNotesOps = "list,get,write,update,delete,pin";

// Each key is read from its keyword, else from slots 1, 2, ... in order.
Json texts_from(const CallArgs& a, Json o, std::initializer_list<const char*> keys) {
  size_t slot = 1;
  for (const char* k : keys) o[k] = a.text(k, slot++);
  return o;
}

core::Result<Json> read_channel(const CallArgs& a) {
  const std::string op = TV_TRY(a.operation("channel", kChannelOps));
  Json o = Json{{"operation", op}};
  if (op == "send") return texts_from(a, std::move(o), {"channel", "to", "text", "reply_to", "reply_date"});
  if (op == "call") {
    o = texts_from(a, std::move(o), {"channel", "interface"});
    // Any value: the keyword, else slot 3; neither gives an empty object.
    if (const Value* v = a.keyword("args")) o["args"] = json(*v);
    else if (const Value* s3 = a.slot(3)) o["args"] = json(*s3);
    else o["args"] = Json::object();
    return o;
  }
  if (op == "ignore") return texts_from(a, std::move(o), {"channel", "peer", "title"});
  if (op == "ignore_list") return texts_from(a, std::move(o), {"channel"});
  if (op == "unignore") return texts_from(a, std::move(o), {"channel", "peer"});
  if (op == "group_post") return texts_from(a, std::move(o), {"group_id", "text"});
  if (op == "publish") return texts_from(a, std::move(o), {"text"});
  return o;
}

core::Result<Json> read_group_notes(const CallArgs& a) {
  const std::string op = TV_TRY(a.operation("group_notes", kGroupNotesOps));
  Json o = texts_from(a, Json{{"operation", op}}, {"group_id", "note_id", "title", "content"});
  // A truth value by keyword only; pinning is the default.
  o["pinned"] = a.keyword("pinned") ? a.boolean("pinned") : true;
  return o;
}

template <const char*... Keys>
core::Result<Json> slots(const CallArgs& a) {
  return read_by_slots(a, {Keys...});
}
constexpr char kOperation[] = "operation";
constexpr char kVoice[] = "voice";
constexpr char kImageUrl[] = "image_url";
constexpr char kAudioUrl[] = "audio_url";
constexpr char kPrompt[] = "prompt";
constexpr char kSize[] = "size";

// The speech and vision tools: each argument by keyword, else its slot (texts only), unescaped;
// the tools with one argument ignore anything after it.
template <const char* First, const char* Second>
core::Result<Json> read_speech(const CallArgs& a) {
  Json o = Json{{First, agent::args::unescape_tool_string(a.text(First, 0))}};
  if constexpr (Second[0] != '\0') o[Second] = agent::args::unescape_tool_string(a.text(Second, 1));
  return o;
}

const std::map<std::string, Function, std::less<>>& functions() {
  static const std::map<std::string, Function, std::less<>> m = {
      // Shell, questions, clock, to-dos, files and the file system.
      {"run_bash", {Arm::Main, Road::Table, read_run_bash}},
      {"ask_user", {Arm::Main, Road::Question, read_ask_user}},
      {"datetime", {Arm::Main, Road::Table, read_nothing}},
      {"time_now", {Arm::Main, Road::Table, read_time_now}},
      {"todowrite", {Arm::Main, Road::Table, read_todowrite}},
      {"read_file", {Arm::Main, Road::Table, read_paged}},
      {"read_document", {Arm::Main, Road::Table, read_paged}},
      {"write_file", {Arm::Main, Road::Table, read_write_file}},
      {"edit_file", {Arm::Main, Road::Table, read_edit_file}},
      {"list_directory", {Arm::Main, Road::Table, read_list_directory}},
      {"fs", {Arm::Main, Road::Table, read_fs}},
      // Web.
      {"search_web", {Arm::Main, Road::Driven, read_search_web}},
      {"web_fetch", {Arm::Main, Road::Driven, read_web_fetch}},
      // Guard, diagnostics and the debug engine.
      {"guard_check", {Arm::Main, Road::Table, read_guard_check}},
      {"guard_mask", {Arm::Main, Road::Table, read_guard_mask}},
      {"diag_check", {Arm::Main, Road::Table, read_diag_check}},
      {"run_tests", {Arm::Main, Road::Table, read_run_tests}},
      {"issues_find", {Arm::Main, Road::Table, read_issues_find}},
      {"verify_fix", {Arm::Main, Road::Table, read_nothing}},
      {"rank_suspects", {Arm::Main, Road::Table, read_nothing}},
      {"coverage_report", {Arm::Main, Road::Table, read_nothing}},
      {"debug_snapshot", {Arm::Main, Road::Table, read_nothing}},
      {"debug_revert", {Arm::Main, Road::Table, read_nothing}},
      // Persian text.
      {"persian_entities", {Arm::Main, Road::Table, read_persian<kText, kNone>}},
      {"persian_finglish", {Arm::Main, Road::Table, read_persian<kText, kDirection>}},
      {"persian_validators", {Arm::Main, Road::Table, read_persian<kValue, kPayId>}},
      {"persian_date_convert", {Arm::Main, Road::Table, read_persian<kDate, kDirection>}},
      // Memory and search, git, codec, skills, browser, side panel, media.
      {"memory", {Arm::Main, Road::Table, read_memory}},
      {"mem", {Arm::Main, Road::Table, read_mem}},
      {"chat_search", {Arm::Main, Road::Table, read_search}},
      {"workspace_search", {Arm::Main, Road::Table, read_search}},
      {"workspace_index_status", {Arm::Main, Road::Table, read_nothing}},
      {"git", {Arm::Main, Road::Table, read_git}},
      {"codec", {Arm::Main, Road::Table, read_codec}},
      {"skill", {Arm::Main, Road::Skill, read_skill}},
      {"browser", {Arm::Main, Road::Table, read_browser}},
      {"sidebar_tab", {Arm::Main, Road::Table, read_sidebar_tab}},
      {"media", {Arm::Main, Road::Table, read_media}},
      {"computer", {Arm::Main, Road::Table, slots<kOperation>}},
      // After the tool servers: channels, delegation, workflows, personas, speech and vision.
      {"channel", {Arm::Late, Road::Driven, read_channel}},
      {"group_notes", {Arm::Late, Road::Table, read_group_notes}},
      {"delegate", {Arm::Late, Road::Driven, read_delegate}},
      {"subagent", {Arm::Late, Road::Driven, slots<kOperation>}},
      {"start_workflow", {Arm::Late, Road::Driven, read_start_workflow}},
      {"switch_persona", {Arm::Late, Road::Persona, read_switch_persona}},
      {"text_to_speech", {Arm::Late, Road::Speech, read_speech<kText, kVoice>}},
      {"ocr_image", {Arm::Late, Road::Speech, read_speech<kImageUrl, kNone>}},
      {"transcribe_audio", {Arm::Late, Road::Speech, read_speech<kAudioUrl, kNone>}},
      {"generate_image", {Arm::Late, Road::Speech, read_speech<kPrompt, kSize>}},
  };
  return m;
}

// ---- positional arguments by the signature the model is shown ----
//
// Each host function's parameters in the order its signature shows them. A positional value
// stands for the parameter of its slot unless a keyword gave that parameter; the readers
// above then find it under either. The grouped functions take their operation in slot 0
// and the operation's own parameters from slot 1 on (also when the operation is a keyword).
using Params = std::vector<std::string_view>;

const std::map<std::string, Params, std::less<>>& plain_signatures() {
  static const std::map<std::string, Params, std::less<>> m = {
      {"run_bash", {"command", "timeout"}},
      {"ask_user", {"question", "options"}},
      {"time_now", {"format"}},
      {"todowrite", {"todos"}},
      {"read_file", {"path", "offset", "limit", "toc"}},
      {"read_document", {"path", "offset", "limit", "toc"}},
      {"write_file", {"path", "content"}},
      {"edit_file", {"path", "old_string", "new_string"}},
      {"list_directory", {"path"}},
      {"search_web", {"query"}},
      {"web_fetch", {"url"}},
      {"guard_check", {"act", "target"}},
      {"guard_mask", {"text"}},
      {"diag_check", {"path"}},
      {"run_tests", {"target"}},
      {"issues_find", {"budget"}},
      {"persian_entities", {"text"}},
      {"persian_finglish", {"text", "direction"}},
      {"persian_validators", {"value", "pay_id"}},
      {"persian_date_convert", {"date", "direction"}},
      {"chat_search", {"query", "k"}},
      {"workspace_search", {"query", "k", "glob"}},
      {"delegate", {"staff", "task", "sync"}},
      {"start_workflow", {"workspace", "workflow", "trigger", "inputs"}},
      {"switch_persona", {"agent"}},
      {"text_to_speech", {"text", "voice"}},
      {"ocr_image", {"image_url"}},
      {"transcribe_audio", {"audio_url"}},
      {"generate_image", {"prompt", "size"}},
  };
  return m;
}

// The grouped functions: for each, the parameters of each operation after the operation, or
// under "" the ones every operation shares.
const std::map<std::string, std::map<std::string, Params, std::less<>>, std::less<>>& grouped_signatures() {
  static const std::map<std::string, std::map<std::string, Params, std::less<>>, std::less<>> m = {
      {"fs",
       {{"stat", {"path"}}, {"measure", {"path"}}, {"mkdir", {"path"}}, {"delete", {"path"}},
        {"glob", {"pattern", "root"}}, {"search", {"query", "path", "regex"}}, {"append", {"path", "content"}},
        {"copy", {"src", "dst"}}, {"move", {"src", "dst"}}}},
      {"git",
       {{"init", {"path"}}, {"status", {"path"}}, {"log", {"path"}}, {"diff", {"path", "commit"}},
        {"commit", {"message", "paths", "path"}}, {"branch", {"path", "name", "base"}},
        {"checkout", {"branch", "path", "create", "base"}}, {"stash", {"op", "path", "message"}},
        {"restore", {"commit", "path"}}, {"push", {"path", "remote", "branch", "set_upstream"}},
        {"pull", {"path", "remote", "branch"}}, {"fetch", {"path", "remote"}}, {"clone", {"url", "path"}}}},
      {"mem",
       {{"list", {"scope"}}, {"search", {"scope", "query", "k"}}, {"add", {"scope", "kind", "body", "tags"}},
        {"update", {"scope", "id", "body"}}, {"delete", {"scope", "id"}}}},
      {"memory",
       {{"search", {"query", "k"}}, {"conversation_search", {"query", "k"}}, {"get", {"id"}},
        {"recall", {"context", "k"}}}},
      {"codec", {{"", {"text"}}}},
      {"browser",
       {{"open", {"url", "visible"}}, {"click", {"target"}}, {"fill", {"target", "text"}}, {"type", {"target", "text"}},
        {"press", {"keys"}}, {"scroll", {"target", "direction", "amount"}}, {"eval", {"js"}}, {"extract", {"query"}},
        {"screenshot", {"file_name"}}, {"dropdown_options", {"index", "text"}}, {"select_dropdown", {"index", "text"}},
        {"find_text", {"text"}}, {"find_elements", {"selector"}}, {"tab_new", {"url"}}, {"tab_switch", {"tab_id"}},
        {"tab_close", {"tab_id"}}}},
      {"sidebar_tab",
       {{"get", {"tab_id"}}, {"activate", {"tab_id"}}, {"close", {"tab_id"}}, {"undock", {"tab_id"}},
        {"dock", {"tab_id"}}, {"open", {"path", "app", "kind", "content", "title", "focus"}}}},
      {"channel", {{"", {"channel", "to", "text", "reply_to", "reply_date", "interface", "args", "peer", "title", "group_id"}}}},
      {"subagent", {{"", {"task", "agent", "proposal_id", "feedback"}}}},
      {"group_notes", {{"", {"group_id", "note_id", "title", "content", "pinned"}}}},
      {"media",
       {{"", {"path", "output", "format", "timestamp", "interval", "fps", "max_frames", "scale", "width", "height",
              "vcodec", "acodec", "start", "duration", "extra_args"}}}},
      {"computer",
       {{"", {"x", "y", "button", "count", "from_x", "from_y", "to_x", "to_y", "dx", "dy", "text", "keys"}}}},
  };
  return m;
}

// The call's keywords, then a keyword for every positional value whose parameter no keyword
// gave (first keywords win, so what the call wrote by name stays first).
executor::exec::KwArgs with_positional_keywords(const std::string& name, const std::vector<Value>& args,
                                                const executor::exec::KwArgs& kwargs) {
  executor::exec::KwArgs all = kwargs;
  auto has = [&](std::string_view key) {
    return std::any_of(kwargs.begin(), kwargs.end(), [&](const auto& kv) { return kv.first == key; });
  };
  auto add = [&](const Params& params, size_t first_slot) {
    for (size_t i = 0; i < params.size() && first_slot + i < args.size(); ++i)
      if (!has(params[i])) all.emplace_back(std::string(params[i]), args[first_slot + i]);
  };
  if (auto it = plain_signatures().find(name); it != plain_signatures().end()) {
    // A lone value of start_workflow names the workflow.
    if (name == "start_workflow" && args.size() == 1) add({"workflow"}, 0);
    else add(it->second, 0);
    return all;
  }
  auto g = grouped_signatures().find(name);
  if (g == grouped_signatures().end()) return all;
  std::string op;
  for (const auto& [k, v] : kwargs)
    if (k == "operation") {
      if (v.is_str()) op = v.as_str();
      break;
    }
  if (op.empty() && !args.empty() && args[0].is_str()) op = args[0].as_str();
  op = core::text::to_lower(core::text::trim(op));
  if (auto ops = g->second.find(op); ops != g->second.end()) add(ops->second, 1);
  else if (auto shared = g->second.find(""); shared != g->second.end()) add(shared->second, 1);
  return all;
}

const Function* function_of(const std::string& name, Arm arm) {
  auto it = functions().find(name);
  return it != functions().end() && it->second.arm == arm ? &it->second : nullptr;
}

// The tools that show parts of their own instead of the running part.
bool announces_running(const std::string& name) {
  static constexpr std::array<std::string_view, 6> kQuiet = {"run_bash",  "ask_user",   "edit_file",
                                                             "todowrite", "write_file", "final_answer"};
  return std::find(kQuiet.begin(), kQuiet.end(), name) == kQuiet.end();
}

core::Result<Value> text_value(core::Result<std::string> r) {
  if (!r) return r.error();
  return Value::str(std::move(*r));
}

core::Result<Value> run_function(const HostContext& c, const std::string& name, const Function& f, const CallArgs& a) {
  Json args = TV_TRY(f.read(a));
  if (f.road == Road::Absent) return Value::str(agent::dispatch::not_available(name));
  // The tools act on a copy that follows this run's interrupt flag.
  tools::Tools copy = *c.tools;
  if (c.interrupt) copy.interrupt = c.interrupt;
  switch (f.road) {
    case Road::Question:
      return text_value(drive(c.interrupt, [copy, args, agent = c.agent] {
        agent::dispatch::HandleOps ops(copy, agent);
        return ops.call({"ask_user", "ask_user", args}).text;
      }));
    case Road::Speech: {
      auto text = [&](const char* key) {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto r = agent::dispatch::run_speech_tool(copy, c.provider_id, c.model_id, name,
                                                text(agent::dispatch::speech_first(name)),
                                                text(agent::dispatch::speech_second(name)));
      if (r.part && c.app) store_message_part(c, agent::tag_part(*r.part, c.agent));
      return Value::str(std::move(r.text));
    }
    case Road::Skill: {
      const std::string op = skill_operation(a);
      return text_value(drive(c.interrupt, [copy, args, op, agent = c.agent] {
        agent::dispatch::HandleOps ops(copy, agent);
        return ops.call({"skill", "skill_" + op, Json{{"arguments", args}}}).text;
      }));
    }
    case Road::Persona:
      if (!c.switch_persona) return Value::str(agent::dispatch::not_available(name));
      return Value::str(c.switch_persona(args));
    case Road::Driven: {
      // The body leaves whether the row refused the call (an operation error); read only
      // after the body has ended.
      auto refused = std::make_shared<bool>(false);
      auto r = drive(c.interrupt, [copy, args, name, agent = c.agent, refused] {
        auto answer = agent::dispatch::run_builtin(copy, name, args, {}, agent);
        *refused = answer.refused;
        return std::move(answer.text);
      });
      if (r && *refused) return core::Error(std::move(*r));
      return text_value(std::move(r));
    }
    default: break;
  }
  auto answer = agent::dispatch::run_builtin(copy, name, args, {}, c.agent);
  if (answer.refused) return core::Error(answer.text);
  return Value::str(std::move(answer.text));
}

core::Result<Value> call_tool_server(const HostContext& c, const std::string& name, const CallArgs& a) {
  if (!c.mcp_call_tool) return core::Error("MCP is not available for this run.");
  auto args = mcp_arguments(a.positional(), a.keywords());
  // The body leaves the server's outcome here; it is read only after the body has ended.
  auto outcome = std::make_shared<core::Result<std::string>>(core::Error("no answer"));
  auto waited = drive(c.interrupt, [call = c.mcp_call_tool, name, args, outcome] {
    *outcome = call(name, args);
    return std::string();
  });
  if (!waited) return waited.error();
  if (!*outcome) return core::Error("\nMCP tool '" + name + "' failed: " + outcome->error().message);
  return Value::str(std::move(**outcome));
}

// A tool an installed plugin declares: the arguments as a tool-server call reads them (an
// object in every case), sent through the run's plugin hook.
core::Result<Value> call_plugin_tool(const HostContext& c, const std::string& name, const CallArgs& a) {
  if (!c.plugin_call_tool)
    return Value::str("Error: the plugin tool " + name + " cannot run: no plugin manager serves this run.");
  auto args = mcp_arguments(a.positional(), a.keywords()).value_or(Json::object());
  return text_value(drive(c.interrupt, [call = c.plugin_call_tool, name, args, guard = c.guard, policy = c.policy] {
    return call(name, args, guard, policy);
  }));
}

}  // namespace

// Puts a produced media part into the assistant message being written (a part with the same
// id is replaced, so repeated results for one item leave one part), then announces it.
void store_message_part(const HostContext& c, const Json& part) {
  {
    auto store = c.app->sessions.lock();
    auto message = store->get_message(c.session_id, c.message_id);
    if (message) {
      const Json* id = part.is_object() && part.contains("id") ? &part["id"] : nullptr;
      Json list = Json::array();
      bool replaced = false;
      for (const auto& p : message->parts) {
        const Json* pid = p.is_object() && p.contains("id") ? &p["id"] : nullptr;
        bool same = (!id && !pid) || (id && pid && *id == *pid);
        if (same && !replaced) {
          list.push_back(part);
          replaced = true;
        } else {
          list.push_back(p);
        }
      }
      if (!replaced) list.push_back(part);
      store->update_message(c.session_id, c.message_id, {{"parts", std::move(list)}});
    }
  }
  c.app->bus().emit_message_part(c.session_id, c.message_id, part);
}

std::optional<Json> mcp_arguments(const std::vector<Value>& args, const executor::exec::KwArgs& kwargs) {
  if (!kwargs.empty()) {
    Json o = Json::object();
    for (const auto& [k, v] : kwargs) o[k] = json(v);
    return o;
  }
  if (args.empty()) return std::nullopt;
  if (args.size() == 1) {
    if (args[0].is_dict()) return json(args[0]);
    return Json{{"arguments", json(args[0])}};
  }
  Json o = Json::object();
  for (size_t i = 0; i < args.size(); ++i) o["arg" + std::to_string(i + 1)] = json(args[i]);
  return o;
}

core::Result<Json> host_call_args(const std::string& name, const std::vector<Value>& args,
                                  const executor::exec::KwArgs& kwargs) {
  auto it = functions().find(name);
  if (it == functions().end()) return core::Error(agent::dispatch::unknown_tool(name));
  const executor::exec::KwArgs all = with_positional_keywords(name, args, kwargs);
  return it->second.read(CallArgs(args, all));
}

executor::exec::HostToolFn make_host_function(HostContext ctx) {
  auto shared = std::make_shared<HostContext>(std::move(ctx));
  return [shared](const std::string& name, std::vector<Value> args,
                  executor::exec::KwArgs kwargs) -> core::Result<Value> {
    const HostContext& c = *shared;
    // A stopped run acts no more: every later tool call of the code fails at once.
    if (c.interrupt && c.interrupt->load()) return core::Error("Agent interrupted.");
    if (name == "memory" && !c.enabled_memory)
      return core::Error("the memory system is disabled for this session (enabled_memory is off)");
    if (announces_running(name) && c.app) {
      Json part = Json::object();
      part["type"] = "tool";
      part["id"] = "running-code-active";
      part["name"] = name;
      part["state"] = "running";
      part["input"] = announced_input(name, args, kwargs);
      c.app->bus().emit_message_part(c.session_id, c.message_id, agent::tag_part(part, c.agent));
    }
    // No built-in name begins with "mcp_": such a call always goes to the tool servers.
    if (name.starts_with("mcp_")) return call_tool_server(c, name, CallArgs(args, kwargs));
    const executor::exec::KwArgs all = with_positional_keywords(name, args, kwargs);
    CallArgs a(args, all);
    if (c.tools)
      if (const Function* f = function_of(name, Arm::Main)) return run_function(c, name, *f, a);
    if (c.tools)
      if (const Function* f = function_of(name, Arm::Late)) return run_function(c, name, *f, a);
    if (agent::args::plugin_declares_tool(name)) return call_plugin_tool(c, name, CallArgs(args, kwargs));
    return core::Error(agent::dispatch::unknown_tool(name));
  };
}

}  // namespace agent::host
