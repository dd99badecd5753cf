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
  // The app is read again under the store's write lock and saved only when it is still stored
  // and holds the action: a status written meanwhile by another task is kept, and a removed
  // app is not written back.
  auto app = m->webapp_for(company, app_id);
  if (!app || !app->action(std::string(action_name))) return;
  (void)m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    for (auto& action : a.actions)
      if (action.name == action_name) {
        action.network = fingerprint;  // the first action of the name only
        break;
      }
  });
}

}  // namespace secretary::send
