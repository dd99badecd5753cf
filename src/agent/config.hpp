// The settings of one agent run, filled by the chat turn runner when it creates the run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "state/surface.hpp"

namespace agent {

struct AgentConfig {
  size_t max_steps = 200;
  models::Surface surface = models::Surface::Desktop;
  bool memory = false;      // long-term memory on for the run (or the memory agent)
  bool reasoning = false;   // the model's thinking is on
  bool auto_mode = false;   // started with the agent name "auto"
  std::string directives;   // the run's agent instructions
  std::optional<std::filesystem::path> working_dir;
  bool debug_agent = false;  // the run's agent is "debug"
  std::optional<std::string> base_url;  // provider base address for the model configuration
};

}  // namespace agent
