// Running one action of the page bridge (window.__zelm_ab2) in a webview: a wrapper script
// evaluated with a callback, whose JSON text comes back through a one-shot delivery slot.
// A call waits at most 5 seconds for the callback.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "browser_agent/adapter/app_handle.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace browser_agent::adapter {

using core::json::Json;

inline constexpr std::chrono::seconds kBridgeWait{5};

// The receiving end of one evaluation's delivery slot.
class EvalReceiver {
 public:
  struct State;
  explicit EvalReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // The callback's text; "JS eval timed out" when none came within `wait` on `clock`;
  // "JS eval channel closed" when the callback was dropped without a text.
  core::Result<std::string> wait(core::Clock& clock, core::Clock::duration wait);

 private:
  std::shared_ptr<State> s_;
};

// Starts evaluating `script` with a callback wired to a fresh slot; the framework's error
// text when the webview refuses the evaluation.
core::Result<EvalReceiver> eval_with_result(AppHandle& app, WebviewId webview, const std::string& script);

// The wrapper script that runs `action` with `args` and evaluates to the JSON text of the
// result (or of {success:false, error} when the call throws).
std::string bridge_script(const std::string& action, const Json& args);

// The callback text read as a JSON string when it is one, then parsed as JSON.
core::Result<Json> decode_callback_text(const std::string& text);

core::Result<Json> bridge_call(AppHandle& app, WebviewId webview, const std::string& action, const Json& args,
                               core::Clock& clock = *core::system_clock());

}  // namespace browser_agent::adapter
