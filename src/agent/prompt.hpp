// The system prompt of an agent run: the code-action protocol, the tool signatures, the
// rules and the environment, assembled from one template and the run's configuration; plus
// the hint sections the request builder appends (tool servers, skills, channels), the
// Persian-language test and the goal excerpt of a run's memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "agent/memory_step.hpp"
#include "core/json.hpp"
#include "llm/types.hpp"

namespace agent::prompt {

std::string build_system_prompt(const AgentConfig& config, bool persian, std::string_view agent_name);

// "User: ..." / "Assistant: ..." lines of the last `count` entries (tasks and final answers).
std::string format_goal_context(const std::vector<MemoryStep>& steps, size_t count);

// The CONNECTED CHANNELS section around the channel catalogue text of the channel store.
std::string channels_system_hint(std::string_view channel_catalog);

// The tool-server section for the tools of the connected servers; empty when there are none.
std::string mcp_tools_system_hint(const std::vector<llm::ToolDef>& server_tools);

// The skills section for the installed skills (objects with name, status, description,
// interactive); empty when none is installed.
std::string skill_tools_system_hint(const std::vector<core::json::Json>& skills);

// Whether the signed-in account's language (config/auth.json) is Persian ("fa...").
bool user_language_is_persian(const std::filesystem::path& data_dir);

// The fixed texts, exposed for tests.
extern const std::string_view kMainTemplate;
extern const std::string_view kMemoryRule;
extern const std::string_view kPersianBlock;
extern const std::string_view kSecretaryBrowsingNote;
extern const std::string_view kDesktopBrowsingText;
extern const std::string_view kHeadlessBrowsingText;
extern const std::string_view kConnectedAppsRule;
extern const std::string_view kVersionControlSection;
extern const std::string_view kReasoningDisabledSection;
extern const std::string_view kAutoModeSection;

}  // namespace agent::prompt
