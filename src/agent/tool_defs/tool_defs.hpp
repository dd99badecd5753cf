// The catalogue of built-in tools an agent run offers to the model, in the order the model
// sees them. The names, descriptions and parameter schemas are fixed texts (kept in
// builtin_tools.json and compiled in); the run's switches only choose which groups appear.
#pragma once

#include <string>
#include <vector>

#include "llm/tool_def.hpp"

namespace agent::tool_defs {

// The run's tool list: 36 fixed tools, the browser group, then the optional groups.
// `memory_manager` replaces everything by the memory-curation tool `mem`.
std::vector<llm::ToolDef> basic_tool_defs(bool parallel_subagents, bool headless_browser, bool persian,
                                          bool computer_use, bool browser_control, bool memory_enabled,
                                          bool memory_manager);

// The desktop-control tool `computer`.
std::vector<llm::ToolDef> computer_tool_defs();

// The memory manager's one tool, `mem`.
std::vector<llm::ToolDef> memory_manager_tool_defs();

// The schema of one screen coordinate: {"type": "number", "description": ...}.
core::json::Json coordinate_param(const std::string& description);

// One named group of the built-in definitions ("fixed", "persian", "subagent", "group",
// "speech", "computer", "memory_manager"), as stored.
std::vector<llm::ToolDef> group(const char* name);

}  // namespace agent::tool_defs

namespace agent::speech_tools {

// The speech and vision tools a model's capability names ("tts", "ocr", "asr",
// "image_generation", matched without regard to ASCII case) bring in, in that order.
std::vector<llm::ToolDef> speech_tool_defs(const std::vector<std::string>& capabilities);

}  // namespace agent::speech_tools
