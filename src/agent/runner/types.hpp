// The small records that travel with an agent run: its error, the controller's verdict,
// the result of one step, the switched persona, and the services a run reaches (stores,
// event bus, clock, and the hooks of subsystems that plug in from outside).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "guard/guard.hpp"
#include "llm/types.hpp"

namespace app_state { struct AppState; }

namespace agent {

using core::json::Json;

// The error that ends a run (or one step of it).
struct RunError {
  std::string message;
  std::optional<std::string> code;
  std::optional<uint16_t> status;
  bool gateway = false;  // the failed call went to the maker service's API

  static RunError plain(std::string message) { return RunError{std::move(message), std::nullopt, std::nullopt, false}; }
  bool operator==(const RunError&) const = default;
};

inline constexpr const char* kInterrupted = "Agent interrupted.";

// The persona the agent switched to with the persona tool.
struct AutoPersona {
  std::string name;
  std::string mode;
  std::string directives;
};

// The verdict of the repeat guard or the controller review.
struct Review {
  enum class Kind { Complete, Continue, Steer, Stop };
  Kind kind = Kind::Continue;
  std::string text;  // Steer: the instruction; Stop: the reason

  static Review complete() { return {Kind::Complete, {}}; }
  static Review cont() { return {Kind::Continue, {}}; }
  static Review steer(std::string t) { return {Kind::Steer, std::move(t)}; }
  static Review stop(std::string t) { return {Kind::Stop, std::move(t)}; }
  bool operator==(const Review&) const = default;
};

// What one step produced.
struct StepOutput {
  llm::LlmUsage usage;
  std::string text;                       // visible model text (+ answers, "</code>" closing)
  std::vector<std::string> part_ids;      // ids of the live text updates, in emission order
  std::vector<llm::ToolCallRef> tool_calls;
  std::vector<Json> provider_blocks;
  std::string reasoning;                  // as received, a final-answer marker included
};

// The result of one step: the reply ended, the watchdog ended it, or no usable reply.
struct StepOutcome {
  enum class Kind { Completed, Stalled, Failed };
  Kind kind = Kind::Completed;
  StepOutput output;  // Completed and Stalled
  RunError failure;   // Failed

  static StepOutcome failed(RunError e) {
    StepOutcome o;
    o.kind = Kind::Failed;
    o.failure = std::move(e);
    return o;
  }
};

// The four figures of the last request prefix, for the prompt-cache log.
struct PromptStats {
  uint64_t sys = 0;    // characters of the system messages
  uint64_t tools = 0;  // characters of the tool definitions
  uint64_t hist = 0;   // characters of the other messages
  uint64_t head = 0;   // FNV-1a 64 of the system messages and tool definitions
};

}  // namespace agent

namespace agent::runner {

// One recalled long-term memory.
struct RecallHit {
  std::string kind;
  std::string preview;
  float score = 0;
};

// Subsystems that are plugged in from outside the agent area (tool servers, plugins,
// skills, channels, wisdom, long-term memory, the maker account). An absent hook means the
// subsystem is not available to this run: its piece is left out, never made up.
// A lesson an agent proposes with the lesson tool (arguments already read).
struct LessonRequest {
  std::string kind;     // "skill" or "rule"
  std::string intent;   // as given (trimmed by the tool)
  std::string reason;   // as given, not trimmed
  std::optional<std::string> trigger;
  std::string agent;    // the run's agent name
};

struct RunHooks {
  // Tool servers: connect once per manager; the tools of the connected servers (their
  // prompt section is built from these).
  std::function<void()> mcp_ensure_connected;
  std::function<std::vector<llm::ToolDef>()> mcp_tool_defs;
  // Tool servers: runs the tool of the server that owns the name's prefix with the arguments
  // (none when they were JSON null); the tool's text, or the error it ended with.
  std::function<core::Result<std::string>(const std::string& name, const std::optional<Json>& args)> mcp_call_tool;
  // Plugins: (plugin name, tool) pairs; whether a mobile device is connected.
  std::function<std::vector<std::pair<std::string, llm::ToolDef>>()> plugin_tool_defs;
  std::function<bool()> mobile_connected;
  // Plugins: runs a tool that a plugin declares, with the run's guard (may be absent) and
  // policy; starting the plugin, approvals and failures all come back as the text.
  std::function<std::string(const std::string& name, const Json& args, std::shared_ptr<const guard::Guard> guard,
                            guard::Policy policy)>
      plugin_call_tool;
  // The installed skills of a company (objects with name, status, description,
  // interactive) and the channel catalogue text; the prompt sections are built from them.
  std::function<std::vector<Json>(const std::string& company)> skills_for_company;
  std::function<std::string()> channel_catalog;
  // Prompt blocks that their subsystems build whole.
  std::function<std::string(const std::string& agent)> wisdom_rules_hint;
  std::function<std::string(const std::string& company)> persona_hint;
  // Long-term memory of a channel (when not empty) or a workspace folder.
  std::function<std::vector<RecallHit>(const std::optional<std::string>& channel,
                                       const std::optional<std::string>& workspace, const std::string& query,
                                       size_t limit)>
      memory_search;
  std::function<std::string(const std::optional<std::string>& channel, const std::optional<std::string>& workspace,
                            size_t count, size_t max_chars, bool skip_profile)>
      memory_fallback;
  // Lessons: turns an agent's lesson into a wisdom proposal of the run's application state;
  // the tool's answer.
  std::function<std::string(app_state::AppState& app, const LessonRequest&)> learn_lesson;
  // Whether a base address is the maker account service's API.
  std::function<bool(std::string_view base_url)> is_tolvane_base;
};

// Everything a run reaches outside itself: the application state (stores, event bus, data
// directory), the clock of its waits and the hooks above.
struct RunServices {
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<core::Clock> clock;  // absent: the system clock
  RunHooks hooks;
};

// The services of a run over `app`: the system clock and the hooks every service registered
// in the application state contributes at this moment. Every place that starts a run builds
// its services here, so a subsystem joins all runs by registering, never by an edit here.
RunServices services_for(std::shared_ptr<app_state::AppState> app);

}  // namespace agent::runner
