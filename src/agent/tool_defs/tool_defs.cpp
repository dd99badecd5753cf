/*
 * Assembles lists of tool definitions from one embedded JSON text. data() parses it once, group()
 * copies out a named part, and the other functions join, filter or adjust these copies, so a
 * caller may change its list without touching the stored data.
 */
#include "agent/tool_defs/tool_defs.hpp"

#include <stdexcept>

#include "browser_agent/prompts.hpp"
#include "core/unicode.hpp"

namespace embedded {
extern const std::string_view builtin_tools_json;
}

namespace agent::tool_defs {
using core::json::Json;
namespace {

const Json& data() {
  // Parsed on first use. If the parse throws, the static stays uninitialised and the next call
  // tries again.
  static const Json d = [] {
    auto r = core::json::parse(embedded::builtin_tools_json);
    if (!r) throw std::logic_error("built-in tool definitions do not parse: " + r.error().message);
    return std::move(*r);
  }();
  return d;
}

void append_group(std::vector<llm::ToolDef>& out, const char* group) {
  // at() throws when the group or one of the three fields is missing, so a misspelt group name
  // does not pass as an empty list.
  for (const auto& t : data().at(group))
    out.push_back({t.at("name").get<std::string>(), t.at("description").get<std::string>(), t.at("parameters")});
}

}  // namespace

std::vector<llm::ToolDef> group(const char* name) {
  std::vector<llm::ToolDef> out;
  append_group(out, name);
  return out;
}

Json coordinate_param(const std::string& description) {
  Json j = Json::object();
  j["type"] = "number";
  j["description"] = description;
  return j;
}

std::vector<llm::ToolDef> computer_tool_defs() {
  // The group must hold at least one definition, with the six coordinate keys in its first; at()
  // throws when a key is absent.
  auto defs = group("computer");
  // The coordinate parameters all share one shape; build them from it so they cannot drift.
  Json& props = defs[0].parameters["properties"];
  for (const char* key : {"x", "y", "from_x", "from_y", "to_x", "to_y"})
    props[key] = coordinate_param(props.at(key).at("description").get<std::string>());
  return defs;
}

std::vector<llm::ToolDef> memory_manager_tool_defs() { return group("memory_manager"); }

std::vector<llm::ToolDef> basic_tool_defs(bool parallel_subagents, bool headless_browser, bool persian,
                                          bool computer_use, bool browser_control, bool memory_enabled,
                                          bool memory_manager) {
  // Returns before the other switches are looked at.
  if (memory_manager) return memory_manager_tool_defs();
  std::vector<llm::ToolDef> out = group("fixed");
  for (auto& def : browser_agent::prompts::browser_tool_defs(headless_browser)) {
    if (!browser_control && (def.name == "browser" || def.name == "sidebar_tab")) continue;
    out.push_back(std::move(def));
  }
  // Desktop control is left out of headless runs even when it is asked for.
  if (computer_use && !headless_browser)
    for (auto& def : computer_tool_defs()) out.push_back(std::move(def));
  if (persian) append_group(out, "persian");
  if (parallel_subagents) append_group(out, "subagent");
  append_group(out, "group");
  // Runs last so that it removes "memory" whichever group brought it in.
  if (!memory_enabled) std::erase_if(out, [](const llm::ToolDef& d) { return d.name == "memory"; });
  return out;
}

}  // namespace agent::tool_defs

namespace agent::speech_tools {

std::vector<llm::ToolDef> speech_tool_defs(const std::vector<std::string>& capabilities) {
  // The table order decides the output order, whatever the order of the names.
  static const char* const kCapabilityOfTool[] = {"tts", "ocr", "asr", "image_generation"};
  std::vector<llm::ToolDef> all = agent::tool_defs::group("speech");
  std::vector<llm::ToolDef> out;
  // Definition i belongs to capability i, so the "speech" group must keep the table's order and
  // have no more than its four entries. For {"ASR", "tts"} the result is the first tool, then the
  // third.
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& name : capabilities) {
      if (core::text::iequals_ascii(name, kCapabilityOfTool[i])) {
        out.push_back(all[i]);
        // A capability listed twice still adds its tool once.
        break;
      }
    }
  }
  return out;
}

}  // namespace agent::speech_tools
