/*
 * Searches a reply for a JSON object and converts it to a call. try_json_tool_call_recovery() goes
 * from brace to brace, object_end() bounds each candidate and the JSON parser judges it. The first
 * one that parses goes to json_object_to_call() and ends the search, even when no code comes out
 * of it. The generated line must pass the executor's own parser before it is returned.
 */
#include "agent/streaming/tool_call_recovery.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <utf8proc.h>

#include "agent/streaming/markers.hpp"
#include "core/unicode.hpp"
#include "executor/exec.hpp"
#include "executor/lexer.hpp"
#include "executor/parser.hpp"

namespace agent::streaming {
using core::json::Json;
namespace {

// Finds where the object opening at `start` ends (just past its "}"), or npos. Every "{" the
// scan meets outside a string shares the scan's view of strings from there on, so its end
// is recorded too: a text of many unclosed braces is then scanned once, not once per brace.
size_t object_end(std::string_view s, size_t start, std::unordered_map<size_t, size_t>& known) {
  if (auto it = known.find(start); it != known.end()) return it->second;
  std::vector<size_t> open;
  bool in_str = false, esc = false;
  // Example: in "{a{b}" from 0, the "}" at 4 closes the brace at 2, so known[2] is 5, while the
  // brace at 0 stays open and gets npos. The caller's next call, for 2, is answered from the map.
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (esc) esc = false;
      else if (c == '"') in_str = false;
      else if (c == '\\') esc = true;
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '{') {
      open.push_back(i);
    } else if (c == '}' && !open.empty()) {
      known[open.back()] = i + 1;
      open.pop_back();
      if (open.empty()) return i + 1;
    }
  }
  for (size_t p : open) known[p] = std::string_view::npos;
  return std::string_view::npos;
}

// Names that can be spelt in generated code: an identifier of ASCII letters, digits and "_".
bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_keyword_char(char32_t cp) {
  if (cp == '_' || executor::lexer::is_alphabetic(cp)) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// Accepts Unicode letters and digits, also a digit in first place; the parse check on the finished
// call has the last word on such keys.
bool usable_key(std::string_view key) {
  if (key.empty()) return false;
  size_t i = 0;
  while (i < key.size())
    if (!is_keyword_char(core::text::next_code_point(key, i))) return false;
  return true;
}

// Arrays and objects become a string literal holding their JSON text, so [1,2] is written as
// "[1,2]" with the quotes. Nulls are filtered out by the caller.
std::string render(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number()) return core::json::dump_compact(v);
  if (v.is_string()) return "\"" + escape_py_string(v.get_ref<const std::string&>()) + "\"";
  std::string text;
  // The strict handler throws on text that is not valid UTF-8; the argument then becomes an empty
  // string literal.
  try {
    text = v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return "\"\"";
  }
  return "\"" + escape_py_string(text) + "\"";
}

}  // namespace

std::optional<std::string> json_object_to_call(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  std::optional<std::string> name;
  // The first key that yields a text decides, even if that name is then refused; later keys are
  // not tried.
  for (const char* key : {"operation", "name", "tool", "function"}) {
    if (auto s = core::json::get_string(object, key)) {
      name = std::string(core::text::trim(*s));
      break;
    }
  }
  // Only a known tool name that can stand in code goes on to code generation.
  if (!name || name->empty() || !is_identifier(*name) || !executor::exec::is_tool_name(*name)) return std::nullopt;

  Json args = Json::object();
  bool found_key = false;
  for (const char* key : {"arguments", "args", "parameters", "input"}) {
    const Json* v = core::json::get(object, key);
    if (!v) continue;
    found_key = true;
    if (v->is_object()) {
      args = *v;
    } else if (v->is_string()) {
      // Some replies carry the arguments as JSON text inside a string, which needs a second parse
      // and must again give an object.
      auto parsed = core::json::parse(v->get_ref<const std::string&>());
      if (!parsed || !parsed->is_object()) return std::nullopt;
      args = std::move(*parsed);
    } else {
      return std::nullopt;
    }
    break;
  }
  // Without a wrapper key, the object's remaining fields are the arguments themselves.
  if (!found_key) {
    for (const auto& [k, v] : object.items())
      if (k != "name" && k != "tool" && k != "function" && k != "operation") args[k] = v;
  }
  if (args.empty()) return std::nullopt;

  std::vector<std::string> keys;
  for (const auto& [k, v] : args.items()) keys.push_back(k);
  // Sorting fixes the argument order. With write_file as a known tool, {"name": "write_file",
  // "arguments": {"path": "a.txt", "content": "hi"}} becomes write_file(content="hi",
  // path="a.txt").
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string rendered;
  for (const auto& k : keys) {
    if (!usable_key(k)) continue;
    const Json& v = args.at(k);
    if (v.is_null()) continue;
    if (!rendered.empty()) rendered += ", ";
    rendered += k + "=" + render(v);
  }
  // Skipped keys and nulls may leave nothing; a call without arguments is not recovered.
  if (rendered.empty()) return std::nullopt;
  std::string code = *name + "(" + rendered + ")";
  if (!executor::parser::parse_code(code).ok()) return std::nullopt;
  return code;
}

std::optional<RecoveredCall> try_json_tool_call_recovery(std::string_view reply) {
  std::unordered_map<size_t, size_t> known;
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t l = reply.find('{', pos);
    if (l == std::string_view::npos) return std::nullopt;
    size_t end = object_end(reply, l, known);
    if (end == std::string_view::npos) {
      // An unclosed brace may have a complete object after it, so the search resumes one byte
      // further on.
      pos = l + 1;
      continue;
    }
    auto parsed = core::json::parse(reply.substr(l, end - l));
    if (!parsed) {
      // A closed object that does not parse is skipped whole; objects nested in it are not tried.
      pos = end;
      continue;
    }
    return RecoveredCall{json_object_to_call(*parsed), l, end};
  }
  return std::nullopt;
}

}  // namespace agent::streaming
