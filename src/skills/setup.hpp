// The setup of a skill's isolated environment, run in the background by install.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "llm/types.hpp"

namespace app_state { struct AppState; }

namespace skills { class SkillManager; }

namespace skills::setup {

// What a setup records while this build has no setup agent.
inline constexpr const char* kSetupUnavailable = "Skill setup is not available in this build.";

using Runner = std::function<void(std::shared_ptr<app_state::AppState>, std::shared_ptr<SkillManager>,
                                  const std::string& name, const llm::LlmConfig&)>;

// Runs the setup of one skill to its end; the outcome is recorded in the manager.
void run_setup(std::shared_ptr<app_state::AppState> app, std::shared_ptr<SkillManager> manager,
               const std::string& name, const llm::LlmConfig& config);

// Puts another setup in place of the built one (the tests hold a setup open this way);
// an empty runner restores the built one.
void set_runner(Runner runner);
// Installs the built setup: the agent that provisions the environment, which lives above this
// layer because it runs shell commands through the workspace tools' shell.
void set_agent(Runner agent);

}  // namespace skills::setup
