#include "secretary/ops/office.hpp"

#include <chrono>

#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"

namespace secretary::send {

void mark_office_active(app_state::AppState& state, std::string_view company_id, std::string_view app_id) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string key = app_scope_key(company_id, app_id);
  state.office_activity.with([&](std::map<std::string, int64_t>& m) { m[key] = now; });
}

void persist_action_fingerprint(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                                std::string_view action_name, const network::NetworkFingerprint& fingerprint) {
  auto m = manager_of(state);
  if (!m) return;
  const std::string company = companies::normalize_company_id(company_id);
  // update_webapp saves only when the app is still stored; an action that is gone changes nothing.
  auto app = m->webapp_for(company, app_id);
  if (!app || !app->action(std::string(action_name))) return;
  (void)m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    for (auto& action : a.actions)
      if (action.name == action_name) action.network = fingerprint;
  });
}

}  // namespace secretary::send
