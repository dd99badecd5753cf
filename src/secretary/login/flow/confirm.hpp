// The confirmation of a sign-in ("Verify login"): the app's manager browser loads the app's
// address, the session judge decides, and a signed-in app is connected; otherwise the record
// says the app is still logging in. A shared stage text names the step under way so that an
// overrun can say which browser step hung.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/drive/model.hpp"

namespace secretary::login {

class StageText {
 public:
  explicit StageText(std::string text = "starting verification") : text_(std::move(text)) {}
  void set(std::string text) {
    std::lock_guard g(mu_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline constexpr std::string_view kNotSignedInError =
    "the app is not signed in \u2014 complete the login in the browser window, then press Verify login again.";
inline constexpr std::chrono::seconds kConfirmLimit{90};

// {"status": "connected", "session_id", "workspace_id"} or {"status": "logging_in"}, or the
// flow guard's, the record lookup's, the browser pool's or the navigation's failure text.
core::Result<core::json::Json> confirm_login_inner(const std::optional<std::string>& language,
                                                   app_state::AppState& state, std::string_view company_id,
                                                   std::string_view app_id, const std::shared_ptr<StageText>& stage,
                                                   const drive::Waits& waits = {});

// "verification timed out (90s) while {stage} — the browser did not answer. Try again, or use Start over to redo the login."
std::string confirm_timeout_text(std::string_view stage);

// confirm_login_inner under the limit (on the flow's clock), on a thread of its own, with a
// fresh stage text unless one is given: when the limit passes first
// the answer is the time-out text naming the stage read at that moment, and the abandoned
// step's later result is dropped (its flow guard ends with it).
core::Result<core::json::Json> confirm_login(const std::optional<std::string>& language,
                                             std::shared_ptr<app_state::AppState> state, std::string company_id,
                                             std::string app_id, const drive::Waits& waits = {},
                                             std::chrono::milliseconds limit = kConfirmLimit,
                                             std::shared_ptr<StageText> stage = nullptr);

}  // namespace secretary::login
