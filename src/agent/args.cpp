/*
 * Turns the text of a tool call into JSON a tool can read, and converts between that JSON,
 * interpreter values and escaped text. parse_tool_args trims and parses the text, retries once on
 * a repaired copy, then unwraps the members, leaving file text alone. Unwrapping recurses into
 * strings that themselves hold JSON and uses the same two-step parse. The plugin lister is the one
 * piece of changeable shared state: detect_tool and plugin_declares_tool copy it under g_plugin_mu
 * and call the copy once the lock is released.
 */
#include "agent/args.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/unicode.hpp"
#include "executor/value.hpp"

namespace agent::args {
namespace {

// Guards the function held by plugin_lister(). Hold it to copy or replace that function, not while
// calling it.
std::mutex g_plugin_mu;
// The static is built on first use, so installing a lister does not depend on initialization order
// between source files. Callers hold g_plugin_mu while they touch the returned reference.
PluginToolLister& plugin_lister() {
  static PluginToolLister lister;
  return lister;
}

// The text is tried as sent first, so JSON that already parses never goes through the repair.
std::optional<Json> parse_lenient(std::string_view text) {
  if (auto v = core::json::parse(text)) return std::move(*v);
  if (auto v = core::json::parse(repair_json_control_chars(text))) return std::move(*v);
  return std::nullopt;
}

// The exemption for file text looks at top-level keys only, because the recursion below them knows
// no tool. For write_file, a path of " a " becomes "a" while a content of " [1] " keeps its spaces
// and stays a string.
Json unwrap_members(const Json& value, std::string_view tool) {
  if (!value.is_object()) return unwrap_nested_json(value);
  Json out = Json::object();
  for (const auto& [k, v] : value.items())
    out[k] = (v.is_string() && is_file_content_arg(tool, k)) ? v : unwrap_nested_json(v);
  return out;
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Value of four hex digits at s[i..i+4), or -1.
long hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    if (!is_hex(static_cast<unsigned char>(c))) return -1;
    // The bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15. "004F" builds up as 0,
    // 0, 4, 79.
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Zero stands for absent as well as unusable: 12 gives 12, while -3, 2.0 and "12" all give 0.
// Values above the signed 64-bit maximum are refused too.
uint64_t slice_number(const Json& args, const char* key) {
  const Json* v = core::json::get(args, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? u : 0;
  }
  return 0;  // negative integers, fractions and exponents, other kinds
}

}  // namespace

bool is_file_content_arg(std::string_view tool, std::string_view key) {
  if (key == "content") return tool == "write_file" || tool == "append_to_file" || tool == "fs";
  if (key == "old_string" || key == "new_string") return tool == "edit_file";
  return false;
}

std::optional<Json> parse_tool_args(std::string_view text, std::string_view tool) {
  std::string_view t = core::text::trim(text);
  if (t.empty()) return Json::object();
  auto v = parse_lenient(t);
  if (!v) return std::nullopt;
  return unwrap_members(*v, tool);
}

Json unwrap_nested_json(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = unwrap_nested_json(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(unwrap_nested_json(e));
    return out;
  }
  if (value.is_string()) {
    std::string_view t = core::text::trim(value.get_ref<const std::string&>());
    if (t.empty()) return std::string();
    // Only text that opens like an object or array is parsed, so strings such as "12" and "true"
    // stay strings.
    if (t.front() != '{' && t.front() != '[') return std::string(t);
    auto parsed = parse_lenient(t);
    if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::string(t);
    // The decoded value is unwrapped again, which opens JSON that was encoded several times over,
    // one layer per call.
    return unwrap_nested_json(*parsed);
  }
  return value;
}

// A small state machine: in_str says whether the scan is inside a string, esc whether the last
// character was a backslash. Line breaks between tokens are legal JSON and pass through; inside a
// string they are escaped.
std::string repair_json_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_str = false, esc = false;
  for (char ch : text) {
    // The unsigned copy keeps UTF-8 bytes of 0x80 and up from comparing as negative and being
    // taken for control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    if (!in_str) {
      out += ch;
      if (ch == '"') in_str = true;
    } else if (esc) {
      out += ch;
      esc = false;
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
      if (ch == '\\') esc = true;
      else if (ch == '"') in_str = false;
    }
  }
  return out;
}

SliceArgs read_slice_args(const Json& args) {
  SliceArgs s;
  if (!args.is_object()) return s;
  if (auto toc = core::json::get_bool(args, "toc")) s.toc = *toc;
  s.offset = slice_number(args, "offset");
  s.limit = slice_number(args, "limit");
  return s;
}

// Recurses through lists and dictionaries. JSON has no infinity or NaN, so those floats become
// null, and dictionary entries whose key is not a string are dropped.
Json exec_value_to_json(const executor::value::Value& v) {
  using K = executor::value::Value::Kind;
  switch (v.kind()) {
    case K::None: return nullptr;
    case K::Bool: return v.as_bool();
    // Non-negative integers as unsigned JSON numbers, so readers of counts take them.
    case K::Int: return v.as_int() >= 0 ? Json(static_cast<uint64_t>(v.as_int())) : Json(v.as_int());
    case K::Float: return std::isfinite(v.as_float()) ? Json(v.as_float()) : Json(nullptr);
    case K::Str: return v.as_str();
    case K::List: {
      Json arr = Json::array();
      for (const auto& e : v.as_list()) arr.push_back(exec_value_to_json(e));
      return arr;
    }
    case K::Dict: {
      Json obj = Json::object();
      for (const auto& [k, val] : v.as_dict())
        if (k.is_str()) obj[k.as_str()] = exec_value_to_json(val);  // a repeated key keeps its place
      return obj;
    }
  }
  return nullptr;
}

// One pass from left to right that consumes each escape whole, so two backslashes followed by n
// give a backslash and the letter n, not a line break.
std::string unescape_tool_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      out += '\\';
      break;
    }
    char n = text[i + 1];
    i += 2;
    switch (n) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case 'u': {
        if (i >= text.size()) {
          out += "\\u";
        } else if (is_hex(static_cast<unsigned char>(text[i]))) {
          size_t take = std::min<size_t>(4, text.size() - i);
          // The prefix is put back so that a group that is too short, not all hex digits or a
          // surrogate half can be written out as it came; hex4 therefore reads from index 2.
          std::string esc = "\\u" + std::string(text.substr(i, take));
          long v = hex4(esc, 2);
          if (v >= 0 && !(v >= 0xD800 && v <= 0xDFFF)) out += core::text::to_utf8(static_cast<char32_t>(v));
          else out += esc;
          i += take;
        } else {
          out += "\\u";  // the next character is read on its own (a backslash starts a new escape)
        }
        break;
      }
      default: {
        // Any other escaped character stands for itself; keep whole UTF-8 sequences.
        size_t start = i - 1;
        size_t j = start;
        core::text::next_code_point(text, j);
        out.append(text.substr(start, j - start));
        i = j;
      }
    }
  }
  return out;
}

std::string decode_unicode_escapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      out += '\\';
      ++i;
      continue;
    }
    long x = hex4(text, i + 2);
    if (x < 0) {
      out += "\\u";
      i += 2;
      continue;
    }
    if (x < 0xD800 || x > 0xDFFF) {
      out += core::text::to_utf8(static_cast<char32_t>(x));
      i += 6;
      continue;
    }
    // The bound covers the second backslash and its u; hex4 checks that the four digits after them
    // exist.
    if (x <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      long y = hex4(text, i + 8);
      if (y >= 0xDC00 && y <= 0xDFFF) {
        // Each half carries ten bits. D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        out += core::text::to_utf8(static_cast<char32_t>(0x10000 + (x - 0xD800) * 0x400 + (y - 0xDC00)));
        i += 12;
        continue;
      }
    }
    // A surrogate half without its partner keeps its escape: only the two-character prefix is
    // copied here, and the digits follow as ordinary text.
    out += "\\u";
    i += 2;
  }
  return out;
}

// Catalogue order decides, not position in the code: a snippet that calls git( first and run_bash(
// later yields run_bash.
std::optional<std::string> detect_tool(std::string_view code) {
  static const char* const kKnown[] = {
      "run_bash", "read_file", "read_document", "write_file", "edit_file", "list_directory", "ask_user",
      "todowrite", "sidebar_tab", "search_web", "web_fetch", "browser", "computer", "datetime", "fs",
      "diag_check", "run_tests", "issues_find", "rank_suspects", "coverage_report", "verify_fix",
      "debug_snapshot", "debug_revert", "git", "memory", "mem", "chat_search", "workspace_search",
      "workspace_index_status", "time_now", "codec", "media", "guard_check", "guard_mask", "learn_lesson",
      "skill", "channel", "group_notes", "group_tasks", "group_events", "office", "delegate",
      "start_workflow", "switch_persona", "final_answer", "subagent"};
  for (const char* name : kKnown)
    if (code.find(std::string(name) + "(") != std::string_view::npos) return std::string(name);
  PluginToolLister lister;
  {
    // Copying under the lock and calling outside it lets a lister take its own locks, or install
    // another lister, without deadlocking here.
    std::lock_guard g(g_plugin_mu);
    lister = plugin_lister();
  }
  if (lister) {
    for (const auto& [plugin, tool] : lister())
      if (code.find(plugin + "(") != std::string_view::npos) return plugin;
  }
  return std::nullopt;
}

void set_plugin_tool_lister(PluginToolLister lister) {
  std::lock_guard g(g_plugin_mu);
  plugin_lister() = std::move(lister);
}

// Compares against the tool half of each pair, whereas detect_tool searches for and returns the
// plugin half.
bool plugin_declares_tool(std::string_view name) {
  PluginToolLister lister;
  {
    std::lock_guard g(g_plugin_mu);
    lister = plugin_lister();
  }
  if (!lister) return false;
  for (const auto& [plugin, tool] : lister())
    if (tool == name) return true;
  return false;
}

// The first group counts only at the start of the trimmed text, the second anywhere in it, and
// both are case-sensitive. Blank text is not an error.
bool is_tool_error(std::string_view text) {
  std::string_view t = core::text::trim(text);
  if (t.empty()) return false;
  for (const char* p : {"Error:", "The tool call", "File not found", "Could not find the specified text"})
    if (t.substr(0, std::strlen(p)) == p) return true;
  for (const char* p : {"was NOT executed", "refused to run", "not allowed", "permission denied", "timed out",
                        "exit code: 1", "exit code: 2", "Traceback (most recent call last)"})
    if (t.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace agent::args
