// Action adapter authoring: for every trained action, the model writes the in-page script
// that carries it out without a model, stored as adapters/actions/<name>.js in the app's
// skill folder and registered in adapter.json; it stays only when the adapter still loads
// and validates, otherwise both are taken back.
#pragma once

#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/network/fingerprint.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline {

inline constexpr size_t kRecipePromptChars = 12'000;
inline constexpr size_t kPromptDocChars = 4'000;

struct ActionAdapterPlan {
  std::string verify;
  std::string adapter_js;
  static core::Result<ActionAdapterPlan> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const ActionAdapterPlan&) const = default;
};

core::Result<ActionAdapterPlan> parse_action_adapter_plan(std::string_view reply);

// The fingerprint as the prompt shows it: the values of credential headers (authorization,
// proxy-authorization, and any name holding token, auth, secret, session, csrf, xsrf or
// api-key) replaced by "{auth}". The stored fingerprint keeps them.
core::json::Json fingerprint_for_prompt(const network::NetworkFingerprint& fp);

std::string action_adapter_system_prompt();
std::string action_adapter_user_prompt(const webapp::WebApp& app, const webapp::WebAppAction& action,
                                       const std::string& current_doc);

// Authors the adapters of the record's actions one at a time; reports only on standard error.
void author_training_adapters(app_state::AppState& state, const webapp::WebApp& app, const drive::Waits& waits = {});

}  // namespace secretary::pipeline
