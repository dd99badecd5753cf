// Running a plugin tool for an agent: the approval of sensitive tools, the start of the
// owning plugin's service, the POST to /tools/{name} and the reply turned into the text the
// model reads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "guard/guard.hpp"
#include "plugins/manager.hpp"

namespace plugins {

// Asked with "run plugin tool {name}" before a sensitive tool runs; true approves.
using Approval = std::function<bool(const std::string& description)>;

// The approval of an agent run: policy allow approves, deny refuses; confirm approves
// without a guard and, with one, only when the guard allows the description as a command
// (nobody is asked).
Approval run_approval(std::shared_ptr<const guard::Guard> guard, guard::Policy policy);

// The tool's text for the model; never fails: "Unknown tool: {}", "Error: {} not approved",
// "Error: {start or call failure}", "Error: {plugin's error}" or "Error: plugin tool failed".
std::string dispatch_tool(const Approval& approve, manager::PluginManager& mgr, const std::string& tool,
                          const core::json::Json& args);

}  // namespace plugins
