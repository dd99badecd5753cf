// The texts a routine run hands its agent, the one-line status note, the classification of
// a failed model call, the routine's workspace folder and the choice of the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "routines/routine.hpp"

namespace app_state { struct AppState; }

namespace routines {

// The closing block of both task texts: how the agent declares the outcome.
extern const std::string kRunStatusBlock;

std::string initial_task(const Routine& r);
// Reads the clock: the text names the current UTC time.
std::string scheduled_task(const Routine& r);
std::string scheduled_task_at(const Routine& r, const std::string& now_iso);

// Trimmed, line feeds made spaces, cut to 240 characters and "…".
std::string clamp_note(std::string_view text);

// "panic" when only the user can fix the failure (credentials, permissions, no provider),
// else "warning".
std::string classify_infra_error(const std::optional<std::string>& code, std::optional<uint16_t> status,
                                 std::string_view message);

std::string routine_workspace_path(app_state::AppState& app, const Routine& r);

struct ModelChoice {
  std::string provider_id;
  std::string provider_name;
  std::string model_id;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};

// The routine's own enabled model when it names one, else the default choice.
core::Result<ModelChoice> resolve_model_for_routine(app_state::AppState& app, const Routine& r);
// The store's default model; fails with "no model provider configured" or
// "provider '{name}' has no models".
core::Result<ModelChoice> resolve_default_model(app_state::AppState& app);

// Records one run's result ("success", "warning", "error" or "panic"; other texts are
// dropped) in the stored routine and emits "routine.status". True when this result stopped
// the routine (marked it panicked): its system workflow must then be republished disabled.
bool record_routine_result(app_state::AppState& app, const std::string& routine_id, const std::string& result,
                           const std::string& note);

}  // namespace routines
