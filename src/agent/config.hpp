// The settings of one agent run, filled by the chat turn runner when it creates the run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app_state/surface.hpp"

namespace agent {

struct AgentConfig {
  size_t max_steps = 200;
  app_state::Surface surface = app_state::Surface::Desktop;
  bool memory = false;      // long-term memory on for the run (or the memory agent)
  bool reasoning = false;   // the model's thinking is on
  bool auto_mode = false;   // started with the agent name "auto"
  std::string directives;   // the run's agent instructions
  std::optional<std::filesystem::path> working_dir;
  bool debug_agent = false;  // the run's agent is "debug"
  std::optional<std::string> base_url;  // provider base address for the model configuration

  // The model of the run and how to reach it.
  std::string model;                          // model id
  std::string provider;                       // provider kind (wire format / vendor name)
  std::string provider_id;                    // key of the provider record; empty: none
  std::optional<std::string> api_key;
  std::optional<std::string> reasoning_effort;  // low, medium, high, xhigh (or "none")
  // True while the provider store does not yet know whether the model takes thinking: the
  // first call with thinking on then probes it and records the answer.
  bool thinking_unknown = false;

  std::optional<std::string> channel_id;  // messaging channel of the session
  bool plan_mode = false;
  bool computer_use = false;   // desktop-control tools (never together with headless)
  bool memory_agent = false;   // the agent is "memory": only the memory-manager tools
  bool headless = false;       // no visible windows (sub-agent runs)
};

}  // namespace agent
