// The mark of a running login, confirmation or connection of one app scope, held by whoever
// runs the flow: at most one such flow per app at a time. The mark lives in the Zaderurud
// store's verify table; ending the guard removes it only while it still carries the guard's
// generation, so a flow stopped by force never clears the mark of a newer one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"

namespace secretary::login {

inline constexpr std::string_view kFlowRunning =
    "a login/verify flow is already running for this app \u2014 wait for it to finish or press Stop.";

// "unknown web app '{id}' in this company — add it first (POST /api/secretary/apps)"
std::string unknown_app_text(std::string_view app_id);

class FlowGuard {
 public:
  FlowGuard(std::shared_ptr<app_state::AppState> state, std::string scope, uint64_t generation)
      : state_(std::move(state)), scope_(std::move(scope)), generation_(generation) {}
  FlowGuard(const FlowGuard&) = delete;
  FlowGuard& operator=(const FlowGuard&) = delete;
  ~FlowGuard();
  uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<app_state::AppState> state_;
  std::string scope_;
  uint64_t generation_;
};

// The guard of the app's scope, or nothing when a flow of that scope runs.
std::unique_ptr<FlowGuard> begin_flow(app_state::AppState& state, std::string_view company_id,
                                      std::string_view app_id);

}  // namespace secretary::login
