// The settings endpoints of four sections of settings.json: wisdom, module switches,
// development mode and debug. A PATCH changes only the members its body names (numbers are
// clamped to the section's bounds, not refused), writes settings.json in the same request and
// answers the section as it now stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"

namespace api {

// The body of PATCH /api/settings/wisdom: every member optional; absent or null changes
// nothing.
struct WisdomSettingsPatch {
  std::optional<bool> enabled;
  std::optional<bool> auto_apply;
  std::optional<uint32_t> min_repetitions;
  std::optional<bool> retro_enabled;
  std::optional<uint32_t> retro_min_turns;
  std::optional<uint64_t> retro_cooldown_secs;
  std::optional<bool> workspace_rules_enabled;
  std::optional<std::string> review_model_id;
  std::optional<std::string> review_provider_id;
  static core::Result<WisdomSettingsPatch> from_json(const Json& v);
};

namespace settings {

// Whether this is a development build; production builds refuse debug changes.
inline constexpr bool kDevelopmentBuild = false;

struct DevelopmentSettingsPatch {
  std::optional<std::string> mode;
  static core::Result<DevelopmentSettingsPatch> from_json(const Json& v);
};

// What re-derives the system workflows (file inputs, group channel bindings, routines) when
// the groups switch changes; the workflow subsystem registers it in the application state's
// services under kWorkflowsService. Until then nothing is re-derived.
class SystemWorkflows {
 public:
  virtual ~SystemWorkflows() = default;
  virtual void sync_all() = 0;
};
inline constexpr std::string_view kWorkflowsService = "workflows";
// Re-derives the system workflows through the registered service (nothing without one).
void sync_system_workflows(const ApiState& st);

Response get_wisdom_settings(const ApiState& st, Request& req);
Response patch_wisdom_settings(const ApiState& st, Request& req);
Response get_modules_settings(const ApiState& st, Request& req);
Response patch_modules_settings(const ApiState& st, Request& req);
Response get_development_settings(const ApiState& st, Request& req);
Response patch_development_settings(const ApiState& st, Request& req);
Response get_debug_settings(const ApiState& st, Request& req);
Response patch_debug_settings(const ApiState& st, Request& req);

}  // namespace settings
}  // namespace api
