// The skill setup agent: a model works in the skill folder with four tools (a shell command
// runner, a file reader, a file writer and a finishing call) until the skill's isolated
// environment is provisioned. It is plugged into skills::setup at start-up; it lives here
// because its commands run through the workspace tools' shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "llm/types.hpp"
#include "skills/types.hpp"

namespace app_state { struct AppState; }
namespace skills { class SkillManager; }

namespace skills::setup {

inline constexpr unsigned kStepLimit = 25;
inline constexpr std::chrono::seconds kModelStartLimit{180};
inline constexpr std::chrono::seconds kStreamSilenceLimit{180};
inline constexpr unsigned kDefaultCommandSeconds = 60;
inline constexpr unsigned kMaxCommandSeconds = 600;
inline constexpr size_t kLogExcerptChars = 500;
// Each output stream of a command is kept up to this many bytes.
inline constexpr size_t kMaxCommandOutput = 256u << 10;

// The system prompt of one run.
std::string system_prompt(const types::Skill& skill);
// The first user message: the setup document, else SKILL.md, else a short request.
std::string setup_instructions(const types::Skill& skill);
// run_bash, read_file, write_file, final_answer.
std::vector<llm::ToolDef> setup_tool_defs();
// The seconds a run_bash `timeout` argument gives.
unsigned command_seconds(const core::json::Json& args);
// The path to use for a path the model gave, kept inside `root`; the error text otherwise.
core::Result<std::filesystem::path> resolve_path(const std::filesystem::path& root, const std::string& path);
// Runs one tool call; every problem becomes the result text.
std::string run_setup_tool(const llm::ToolCallRef& call, const std::filesystem::path& skill_dir);

// The whole run (the built setup that install starts in the background).
void run_agent(std::shared_ptr<app_state::AppState> app, std::shared_ptr<SkillManager> manager,
               const std::string& name, const llm::LlmConfig& config);
// Makes run_agent the setup of skills::setup::run_setup.
void install_agent();

}  // namespace skills::setup
