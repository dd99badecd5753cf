#include "agent/host/host_functions.hpp"

#include <array>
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

struct Slot {
  size_t index;
  const char* key;
  bool positional_first;  // the positional value wins over a keyword of the same key
};

// The positional slots a tool reads (the grouped tools fs and codec depend on the operation).
std::vector<Slot> slots_of(const std::string& name, const std::string& op) {
  if (name == "run_bash") return {{0, "command", true}};
  if (name == "read_file" || name == "read_document" || name == "list_directory") return {{0, "path", true}};
  if (name == "write_file") return {{0, "path", true}, {1, "content", false}};
  if (name == "edit_file") return {{0, "path", false}, {1, "old_string", false}, {2, "new_string", false}};
  if (name == "ask_user") return {{0, "question", true}};
  if (name == "codec") return {{0, "operation", false}, {1, "text", false}};
  if (name == "fs") {
    std::vector<Slot> s{{0, "operation", false}};
    if (op == "stat" || op == "measure" || op == "mkdir" || op == "delete") s.push_back({1, "path", false});
    else if (op == "glob") s.push_back({1, "pattern", false});
    else if (op == "search") s.push_back({1, "query", false});
    else if (op == "append") s.insert(s.end(), {{1, "path", false}, {2, "content", false}});
    else if (op == "copy" || op == "move") s.insert(s.end(), {{1, "src", false}, {2, "dst", false}});
    return s;
  }
  return {};
}

bool is_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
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

Json host_call_args(const std::string& name, const std::vector<Value>& args, const executor::exec::KwArgs& kwargs) {
  Json obj = Json::object();
  for (const auto& [k, v] : kwargs) obj[k] = agent::args::exec_value_to_json(v);
  std::string op;
  if (is_text(obj, "operation")) op = obj["operation"].get<std::string>();
  else if (!args.empty() && args[0].is_str()) op = args[0].as_str();
  op = core::text::to_lower(op);
  for (const auto& s : slots_of(name, op)) {
    if (s.index >= args.size()) continue;
    const Value& v = args[s.index];
    if (std::string_view(s.key) == "operation") {
      if (!is_text(obj, "operation") && v.is_str()) obj["operation"] = v.as_str();
      continue;
    }
    if (!v.is_str()) continue;
    if (s.positional_first || !is_text(obj, s.key)) obj[s.key] = v.as_str();
  }
  if (name == "todowrite" && !obj.contains("todos") && !args.empty())
    obj["todos"] = agent::args::exec_value_to_json(args[0]);
  if (name == "ask_user" && !obj.contains("options") && args.size() >= 2 && args[1].is_list())
    obj["options"] = agent::args::exec_value_to_json(args[1]);
  if (name == "ask_user" && obj.contains("options") && !obj["options"].is_array()) obj.erase("options");
  return obj;
}

executor::exec::HostToolFn make_host_function(HostContext ctx) {
  auto shared = std::make_shared<HostContext>(std::move(ctx));
  return [shared](const std::string& name, std::vector<Value> args,
                  executor::exec::KwArgs kwargs) -> core::Result<Value> {
    const HostContext& c = *shared;
    // A stopped run acts no more: every later tool call of the code fails at once.
    if (c.interrupt && c.interrupt->load()) return core::Error("Agent interrupted.");
    if (announces_running(name) && c.app) {
      Json part = Json::object();
      part["type"] = "tool";
      part["id"] = "running-code-active";
      part["name"] = name;
      part["state"] = "running";
      part["input"] = running_input(name, args, kwargs);
      c.app->bus().emit_message_part(c.session_id, c.message_id, agent::tag_part(part, c.agent));
    }
    if (!c.tools || !agent::dispatch::is_builtin(name)) return core::Error(agent::dispatch::unknown_tool(name));
    tools::Tools copy = *c.tools;
    if (c.interrupt) copy.interrupt = c.interrupt;
    auto answer = agent::dispatch::run_builtin(copy, name, host_call_args(name, args, kwargs));
    if (answer.refused) return core::Error(answer.text);
    return Value::str(std::move(answer.text));
  };
}

}  // namespace agent::host
