/*
 * Lets one flow at a time run per company and app: begin_flow takes a mark from the manager's
 * verify table, and the FlowGuard it returns hands that mark's generation back to verify_end when
 * destroyed.
 */
#include "secretary/login/flow/flow_guard.hpp"

#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"

namespace secretary::login {

std::string unknown_app_text(std::string_view app_id) {
  return "unknown web app '" + std::string(app_id) + "' in this company \u2014 add it first (POST /api/secretary/apps)";
}

FlowGuard::~FlowGuard() {
  // A missing state or manager makes this a no-op.
  if (auto m = state_ ? manager_of(*state_) : nullptr) m->verify_end(scope_, generation_);
}

std::unique_ptr<FlowGuard> begin_flow(app_state::AppState& state, std::string_view company_id,
                                      std::string_view app_id) {
  auto m = manager_of(state);
  // Null also means there is no manager, not just a running flow.
  if (!m) return nullptr;
  std::string scope = app_scope_key(company_id, app_id);
  auto gen = m->verify_begin(scope);
  if (!gen) return nullptr;
  return std::make_unique<FlowGuard>(state.shared(), std::move(scope), *gen);
}

}  // namespace secretary::login
