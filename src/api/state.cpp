#include "api/state.hpp"

namespace api {

ApiState ApiState::make(std::shared_ptr<models::AppState> app) {
  ApiState st;
  st.app = std::move(app);
  st.aborts = std::make_shared<AbortFlags>();
  st.runs = std::make_shared<RunStates>();
  return st;
}

}  // namespace api
