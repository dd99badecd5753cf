#include "agent/host/host_functions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "agent/args.hpp"
#include "agent/dispatch/builtin_tools.hpp"
#include "agent/parts.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "app_state/app_state.hpp"
#include "tools/tools.hpp"

namespace agent::host {

using core::json::Json;
using executor::value::Value;

namespace {

// How a parameter's reader in the tool dispatch reads its JSON member.
enum class Kind {
  Text,   // a JSON string
  Count,  // a non-negative JSON integer (offset, limit)
  Int,    // a JSON integer (timeout)
  Real,   // a JSON number
  Flag,   // a JSON boolean
  List,   // a JSON array
  Any,    // any JSON value (todos)
};

struct Param {
  std::string_view name;
  Kind kind;
};

// The parameters of each built-in tool in the order of its signature in the system prompt.
// For fs only the operation comes first; the rest depend on it (see fs_positional).
struct Signature {
  std::string_view tool;
  std::vector<Param> params;
  // How many leading parameters may be given by position (tools with operations: the
  // operation only); the rest are keywords. Negative: all of them.
  int positional = -1;
  // Keywords outside `params` are kept as given (a tool that hands its whole arguments on).
  bool open = false;
};

const std::vector<Signature>& signatures() {
  static const std::vector<Signature> table = {
      {"run_bash", {{"command", Kind::Text}, {"timeout", Kind::Int}}},
      {"read_file", {{"path", Kind::Text}, {"offset", Kind::Count}, {"limit", Kind::Count}, {"toc", Kind::Flag}}},
      {"read_document", {{"path", Kind::Text}, {"offset", Kind::Count}, {"limit", Kind::Count}, {"toc", Kind::Flag}}},
      {"write_file", {{"path", Kind::Text}, {"content", Kind::Text}}},
      {"edit_file", {{"path", Kind::Text}, {"old_string", Kind::Text}, {"new_string", Kind::Text}}},
      {"list_directory", {{"path", Kind::Text}}},
      {"ask_user", {{"question", Kind::Text}, {"options", Kind::List}}},
      {"todowrite", {{"todos", Kind::Any}}},
      {"datetime", {}},
      {"time_now", {{"format", Kind::Text}}},
      {"codec", {{"operation", Kind::Text}, {"text", Kind::Text}}},
      {"fs",
       {{"operation", Kind::Text}, {"path", Kind::Text}, {"pattern", Kind::Text}, {"root", Kind::Text},
        {"query", Kind::Text}, {"regex", Kind::Flag}, {"content", Kind::Text}, {"src", Kind::Text},
        {"dst", Kind::Text}}},
      {"git", {{"operation", Kind::Text}, {"path", Kind::Text}, {"commit", Kind::Text}, {"message", Kind::Text}, {"paths", Kind::List}, {"name", Kind::Text}, {"base", Kind::Text}, {"branch", Kind::Text}, {"create", Kind::Flag}, {"op", Kind::Text}, {"remote", Kind::Text}, {"set_upstream", Kind::Flag}, {"url", Kind::Text}}, 1},
      {"diag_check", {{"path", Kind::Text}}},
      {"guard_check", {{"act", Kind::Text}, {"target", Kind::Text}}},
      {"guard_mask", {{"text", Kind::Text}}},
      {"download_file", {{"url", Kind::Text}, {"path", Kind::Text}, {"headers", Kind::Any}, {"method", Kind::Text}, {"retries", Kind::Int}, {"resume", Kind::Flag}, {"accept", Kind::Text}, {"body", Kind::Text}}},
      {"run_tests", {{"target", Kind::Text}}},
      {"issues_find", {{"budget", Kind::Int}}},
      {"rank_suspects", {}},
      {"coverage_report", {}},
      {"verify_fix", {}},
      {"debug_snapshot", {}},
      {"debug_revert", {}},
      {"workspace_index_status", {}},
      {"memory", {{"operation", Kind::Text}, {"query", Kind::Text}, {"k", Kind::Int}, {"id", Kind::Text}, {"context", Kind::Text}}, 1},
      {"mem", {{"operation", Kind::Text}, {"scope", Kind::Text}, {"query", Kind::Text}, {"k", Kind::Int}, {"kind", Kind::Text}, {"body", Kind::Text}, {"tags", Kind::Text}, {"id", Kind::Text}}, 1},
      {"chat_search", {{"query", Kind::Text}, {"k", Kind::Int}}},
      {"workspace_search", {{"query", Kind::Text}, {"k", Kind::Int}, {"glob", Kind::Text}}},
      {"persian_validators", {{"value", Kind::Text}, {"pay_id", Kind::Text}}},
      {"persian_entities", {{"text", Kind::Text}}},
      {"persian_finglish", {{"text", Kind::Text}, {"direction", Kind::Text}}},
      {"persian_date_convert", {{"date", Kind::Text}, {"direction", Kind::Text}}},
      {"browser", {{"operation", Kind::Text}, {"url", Kind::Text}, {"visible", Kind::Flag}, {"target", Kind::Text}, {"text", Kind::Text}, {"keys", Kind::Text}, {"direction", Kind::Text}, {"amount", Kind::Int}, {"js", Kind::Text}, {"query", Kind::Text}, {"file_name", Kind::Text}, {"index", Kind::Int}, {"selector", Kind::Text}, {"tab_id", Kind::Text}, {"reason", Kind::Text}}, 1},
      {"computer", {{"operation", Kind::Text}, {"x", Kind::Real}, {"y", Kind::Real}, {"button", Kind::Text}, {"count", Kind::Count}, {"from_x", Kind::Real}, {"from_y", Kind::Real}, {"to_x", Kind::Real}, {"to_y", Kind::Real}, {"dx", Kind::Int}, {"dy", Kind::Int}, {"text", Kind::Text}, {"keys", Kind::Text}, {"app", Kind::Text}, {"max_depth", Kind::Count}, {"selector", Kind::Text}, {"action", Kind::Text}, {"clear", Kind::Flag}, {"submit", Kind::Flag}, {"value", Kind::Text}, {"depth", Kind::Count}}, 1},
      {"sidebar_tab", {{"operation", Kind::Text}, {"tab_id", Kind::Text}, {"app", Kind::Text}, {"url", Kind::Text}, {"title", Kind::Text}, {"kind", Kind::Text}, {"content", Kind::Text}, {"path", Kind::Text}, {"focus", Kind::Flag}}, 1},
      {"search_web", {{"query", Kind::Text}}},
      {"web_fetch", {{"url", Kind::Text}}},
      {"media", {{"operation", Kind::Text}, {"path", Kind::Text}, {"output", Kind::Text}, {"format", Kind::Text}, {"timestamp", Kind::Text}, {"interval", Kind::Real}, {"fps", Kind::Real}, {"max_frames", Kind::Count}, {"scale", Kind::Count}, {"width", Kind::Count}, {"height", Kind::Count}, {"vcodec", Kind::Text}, {"acodec", Kind::Text}, {"start", Kind::Text}, {"duration", Kind::Text}, {"extra_args", Kind::Text}}, 1},
      {"channel", {{"operation", Kind::Text}, {"channel", Kind::Text}, {"to", Kind::Text}, {"text", Kind::Text}, {"reply_to", Kind::Text}, {"reply_date", Kind::Text}, {"interface", Kind::Text}, {"args", Kind::Any}, {"peer", Kind::Text}, {"title", Kind::Text}, {"group_id", Kind::Text}}, 1},
      {"skill", {{"operation", Kind::Text}}, 1, true},
      {"final_answer", {{"answer", Kind::Any}}},
      {"start_workflow", {{"workspace", Kind::Text}, {"workflow", Kind::Text}, {"trigger", Kind::Text}, {"inputs", Kind::Any}}},
      {"delegate", {{"staff", Kind::Text}, {"task", Kind::Text}, {"sync", Kind::Flag}}},
      {"subagent", {{"operation", Kind::Text}, {"task", Kind::Text}, {"agent", Kind::Text}, {"proposal_id", Kind::Text}, {"feedback", Kind::Text}}, 1},
  };
  return table;
}

const Signature* signature_of(const std::string& name) {
  for (const auto& s : signatures())
    if (s.tool == name) return &s;
  return nullptr;
}

// The positional parameters of fs after the operation, as its description lists each
// operation's arguments; nothing for a missing or unknown operation (fs then answers that).
std::vector<std::string_view> fs_positional(const std::string& op) {
  if (op == "stat" || op == "measure" || op == "mkdir" || op == "delete") return {"path"};
  if (op == "glob") return {"pattern", "root"};
  if (op == "search") return {"query", "regex", "path"};
  if (op == "append") return {"path", "content"};
  if (op == "copy" || op == "move") return {"src", "dst"};
  return {};
}

std::string got(const Value& v) {
  if (v.is_number()) return v.to_display();
  return v.type_name();
}

core::Error arg_error(const std::string& tool, std::string_view param, const std::string& what) {
  return core::Error(tool + "() argument '" + std::string(param) + "' " + what);
}

// A whole finite float within the 64-bit range as an integer; nothing otherwise.
std::optional<int64_t> whole(double f) {
  if (!std::isfinite(f) || f != std::trunc(f)) return std::nullopt;
  if (f >= 9223372036854775808.0 || f < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(f);
}

// One bound value in the form the parameter's reader takes; nothing when the value is None
// (the parameter is then absent and the tool's default applies).
core::Result<std::optional<Json>> convert(const std::string& tool, const Param& p, const Value& v) {
  if (v.is_none() && p.kind != Kind::Any) return std::optional<Json>();
  switch (p.kind) {
    case Kind::Text:
      if (!v.is_str()) return arg_error(tool, p.name, "must be a string, not " + std::string(v.type_name()));
      return std::optional<Json>(v.as_str());
    case Kind::Count:
    case Kind::Int: {
      std::optional<int64_t> i;
      if (v.is_int()) i = v.as_int();
      else if (v.is_float()) i = whole(v.as_float());
      if (!i) return arg_error(tool, p.name, "must be an integer, got " + got(v));
      if (p.kind == Kind::Int) return std::optional<Json>(Json(*i));
      if (*i < 0) return arg_error(tool, p.name, "must be a non-negative integer, got " + std::to_string(*i));
      return std::optional<Json>(Json(static_cast<uint64_t>(*i)));
    }
    case Kind::Real:
      if (v.is_int()) return std::optional<Json>(Json(static_cast<double>(v.as_int())));
      if (v.is_float()) return std::optional<Json>(Json(v.as_float()));
      return arg_error(tool, p.name, "must be a number, got " + got(v));
    case Kind::Flag: return std::optional<Json>(Json(v.truthy()));
    case Kind::List:
      if (!v.is_list()) return arg_error(tool, p.name, "must be a list, not " + std::string(v.type_name()));
      return std::optional<Json>(agent::args::exec_value_to_json(v));
    case Kind::Any: return std::optional<Json>(agent::args::exec_value_to_json(v));
  }
  return std::optional<Json>();
}

// The argument object of the running part: keywords, plus the first positional value as the
// path or query of the tools that take one there.
Json running_input(const std::string& name, const std::vector<Value>& args, const executor::exec::KwArgs& kwargs) {
  Json input = Json::object();
  for (const auto& [k, v] : kwargs) input[k] = agent::args::exec_value_to_json(v);
  const char* key = nullptr;
  if (name == "read_file" || name == "read_document" || name == "list_directory") key = "path";
  else if (name == "web_fetch") key = "url";
  else if (name == "search_web" || name == "chat_search" || name == "workspace_search") key = "query";
  if (key && !args.empty() && !input.contains(key)) input[key] = agent::args::exec_value_to_json(args[0]);
  return input;
}

bool announces_running(const std::string& name) {
  static constexpr std::array<std::string_view, 6> kQuiet = {"run_bash",  "ask_user",   "edit_file",
                                                             "todowrite", "write_file", "final_answer"};
  for (auto q : kQuiet)
    if (q == name) return false;
  return true;
}

}  // namespace

core::Result<Json> host_call_args(const std::string& name, const std::vector<Value>& args,
                                  const executor::exec::KwArgs& kwargs) {
  const Signature* sig = signature_of(name);
  if (!sig) return core::Error(agent::dispatch::unknown_tool(name));
  std::vector<std::string_view> positional;
  if (name == "fs") {
    // The operation picks the meaning of the later positional values.
    positional.push_back("operation");
    const Value* op = !args.empty() ? &args[0] : nullptr;
    for (const auto& [k, v] : kwargs)
      if (k == "operation") op = &v;
    if (op && op->is_str()) {
      auto rest = fs_positional(core::text::to_lower(op->as_str()));
      // An unknown operation: fs itself names it, whatever else the call holds.
      if (rest.empty() && args.size() > 1) positional.resize(args.size(), "");
      positional.insert(positional.end(), rest.begin(), rest.end());
    }
  } else {
    for (const auto& p : sig->params) {
      if (sig->positional >= 0 && positional.size() >= static_cast<size_t>(sig->positional)) break;
      positional.push_back(p.name);
    }
  }
  if (args.size() > positional.size()) {
    if (positional.empty())
      return core::Error(name + "() takes no arguments (" + std::to_string(args.size()) + " given)");
    return core::Error(name + "() takes at most " + std::to_string(positional.size()) + " positional argument" +
                       (positional.size() == 1 ? "" : "s") + " (" + std::to_string(args.size()) + " given)");
  }
  std::vector<std::pair<std::string_view, const Value*>> bound;
  Json extra = Json::object();  // keywords an open signature keeps as given
  auto is_bound = [&](std::string_view key) {
    for (const auto& [k, _] : bound)
      if (k == key) return true;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i)
    if (!positional[i].empty()) bound.emplace_back(positional[i], &args[i]);
  for (const auto& [k, v] : kwargs) {
    auto it = std::find_if(sig->params.begin(), sig->params.end(), [&](const Param& p) { return p.name == k; });
    if (it == sig->params.end()) {
      if (!sig->open) return core::Error(name + "() got an unexpected keyword argument '" + k + "'");
      extra[k] = agent::args::exec_value_to_json(v);
      continue;
    }
    if (is_bound(k)) return core::Error(name + "() got multiple values for argument '" + k + "'");
    bound.emplace_back(it->name, &v);
  }
  Json obj = Json::object();
  for (const auto& p : sig->params) {
    for (const auto& [k, v] : bound) {
      if (k != p.name) continue;
      auto j = TV_TRY(convert(name, p, *v));
      if (j) obj[std::string(p.name)] = std::move(*j);
    }
  }
  for (auto& [k, v] : extra.items()) obj[k] = std::move(v);
  return obj;
}

executor::exec::HostToolFn make_host_function(HostContext ctx) {
  auto shared = std::make_shared<HostContext>(std::move(ctx));
  return [shared](const std::string& name, std::vector<Value> args,
                  executor::exec::KwArgs kwargs) -> core::Result<Value> {
    const HostContext& c = *shared;
    // A stopped run acts no more: every later tool call of the code fails at once.
    if (c.interrupt && c.interrupt->load()) return core::Error("Agent interrupted.");
    const bool served = c.tools && agent::dispatch::is_builtin(name);
    // A call whose arguments do not fit the tool's signature fails before anything runs.
    std::optional<Json> call_args;
    if (served) call_args = TV_TRY(host_call_args(name, args, kwargs));
    if (announces_running(name) && c.app) {
      Json part = Json::object();
      part["type"] = "tool";
      part["id"] = "running-code-active";
      part["name"] = name;
      part["state"] = "running";
      part["input"] = call_args ? *call_args : running_input(name, args, kwargs);
      c.app->bus().emit_message_part(c.session_id, c.message_id, agent::tag_part(part, c.agent));
    }
    if (!served) return core::Error(agent::dispatch::unknown_tool(name));
    tools::Tools copy = *c.tools;
    if (c.interrupt) copy.interrupt = c.interrupt;
    auto answer = agent::dispatch::run_builtin(copy, name, *call_args, {}, c.agent);
    if (answer.refused) return core::Error(answer.text);
    return Value::str(std::move(answer.text));
  };
}

}  // namespace agent::host
