// Lenient reading of tool arguments and the small conversions between tool calls and tool
// implementations: JSON repair, nested-JSON unwrapping, interpreter values to JSON, escape
// decoding, which tool a code snippet calls, and whether a tool result reports a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace executor::value {
struct Value;
}

namespace agent::args {

using core::json::Json;

// The arguments of a tool call. Blank text gives {}; text that is not JSON even after
// repairing raw control characters gives nothing. When `tool` is a file-writing tool, the
// text it writes (see is_file_content_arg) is taken exactly as sent: not trimmed, not decoded.
std::optional<Json> parse_tool_args(std::string_view text, std::string_view tool = {});

// True for the arguments whose text a tool writes into a file verbatim: `content` of
// write_file, append_to_file and fs, `old_string` and `new_string` of edit_file. Argument
// repair and unescaping must leave these alone.
bool is_file_content_arg(std::string_view tool, std::string_view key);

// Trims every string and decodes strings that hold a JSON object or array, at any depth.
Json unwrap_nested_json(const Json& value);

// Escapes raw control characters inside JSON strings.
std::string repair_json_control_chars(std::string_view text);

struct SliceArgs {
  uint64_t offset = 0;
  uint64_t limit = 0;
  bool toc = false;
  bool operator==(const SliceArgs&) const = default;
};
SliceArgs read_slice_args(const Json& args);

Json exec_value_to_json(const executor::value::Value& value);

// Backslash escapes turned into characters ("\n", "\t", "\"", "\uXXXX", ...).
std::string unescape_tool_string(std::string_view text);

// "\uXXXX" escapes (and surrogate pairs) turned into characters; other escapes stay.
std::string decode_unicode_escapes(std::string_view text);

// The first known tool (in catalogue order) whose name followed by "(" occurs in the code,
// then plugins by their own name.
std::optional<std::string> detect_tool(std::string_view code);

// The (plugin name, agent tool name) pairs of the loaded plugins, in plugin-name order.
// Installed by the plugin manager when it starts; without one only built-in tools are known.
using PluginToolLister = std::function<std::vector<std::pair<std::string, std::string>>()>;
void set_plugin_tool_lister(PluginToolLister lister);

// True when a loaded plugin declares a tool of exactly this name (false without a lister).
bool plugin_declares_tool(std::string_view name);

// True when a tool result text reads as a failure ("Error:", "timed out", ...).
bool is_tool_error(std::string_view text);

}  // namespace agent::args
