// The retrospective: after an agent turn that did enough durable work, a reviewing model
// first decides whether the conversation holds a reusable lesson (the gate) and then lists
// rule and skill edits (the distillation); each edit becomes a pending proposal that is
// offered to the automatic apply and announced, as correction intake does.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wisdom/records.hpp"

namespace app_state { struct AppState; }

namespace wisdom::retro {

struct DistilledEdit {
  std::string action;  // "create", "update" or "delete"
  std::string kind;    // "rule" or "skill"
  std::string intent;
  std::string reason;
  std::optional<std::string> trigger;
  std::optional<std::string> target;
  bool operator==(const DistilledEdit&) const = default;
};

inline constexpr std::string_view kTriggerReason = "run completed with durable-step count \u2265 min";

// Decides at once whether the finished turn gets a retrospective and starts it in the
// background when it does.
void maybe_run(const std::shared_ptr<app_state::AppState>& app, const std::string& session_id,
               const std::string& agent, size_t durable_steps);

// The agent's durable-rules block and the installed skills; "None" when both are empty.
std::string current_overview(app_state::AppState& app, const std::string& agent);

// The gate's verdict (true: refine), or the error text.
std::variant<bool, std::string> parse_gate(std::string_view reply);
std::vector<DistilledEdit> parse_edits(std::string_view reply);

// Adds a pending proposal per edit that no pending proposal of its kind nearly repeats;
// answers their ids. Changes `store` only; the caller saves.
std::vector<std::string> materialize(WisdomStore& store, const std::vector<DistilledEdit>& edits,
                                     const std::string& agent);

// The two model phases over the conversation text and the overview.
std::variant<bool, std::string> run_retro(app_state::AppState& app, const std::string& conversation,
                                          const std::string& overview, std::stop_token stop);
std::vector<DistilledEdit> run_distill(app_state::AppState& app, const std::string& conversation,
                                       const std::string& overview, std::stop_token stop);

// The whole task, after the cool-down was claimed.
void run_task(std::stop_token stop, const std::shared_ptr<app_state::AppState>& app, const std::string& session_id,
              const std::string& agent);

std::string gate_prompt();
std::string gate_question(std::string_view overview, std::string_view conversation);
std::string distill_prompt();
std::string distill_question(std::string_view overview, std::string_view conversation);

}  // namespace wisdom::retro
