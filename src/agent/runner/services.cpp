/*
 * Builds a run's services, collecting the hooks before `app` is moved; null leaves them empty.
 */
#include "agent/runner/types.hpp"
#include "app_state/app_state.hpp"

namespace agent::runner {

RunServices services_for(std::shared_ptr<app_state::AppState> app) {
  RunServices s;
  if (app) app->services.contribute(s.hooks);
  s.app = std::move(app);
  return s;
}

}  // namespace agent::runner
