#include "api/state.hpp"

#include "guard/guard.hpp"

namespace api {

ApiState ApiState::make(std::shared_ptr<models::AppState> app) {
  ApiState st;
  st.app = std::move(app);
  st.aborts = std::make_shared<AbortFlags>();
  st.runs = std::make_shared<RunStates>();
  st.guard = std::make_shared<const guard::Guard>(guard::Guard::load());
  return st;
}

}  // namespace api
