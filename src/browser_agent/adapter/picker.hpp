// The element picker on the engine's webview: the interface starts a pick, the page
// highlights what is under the mouse, and a click (or Escape) ends it. The host side starts
// and stops the page's pick through the bridge and polls "pick_result" every 300 ms until the
// pick ends, then tells the interface with the application event "browser://element-picked".
// Each start gets a new generation number: a later start ends the earlier poller without an
// event, so one pick reaches the interface once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "browser_agent/adapter/app_handle.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace browser_agent::adapter {

inline constexpr const char* kElementPickedEvent = "browser://element-picked";
inline constexpr size_t kPickPollLimit = 600;
inline constexpr std::chrono::milliseconds kPickPollInterval{300};
// Polls in a row without an active pick after which the pick counts as cancelled.
inline constexpr unsigned kPickMissLimit = 3;

// Sends one application event with a JSON payload to the interface's listeners.
using AppEventSink = std::function<void(const std::string& event, const core::json::Json& payload)>;

// Starts a pick in the engine's webview of the process's UI runtime and its poller.
core::Status start_element_pick(AppEventSink emit);
// Asks the page to stop its pick (its answer is ignored); fails only without an engine webview.
core::Status stop_element_pick();

// The same on an explicit application handle and clock (tests drive the poller with these).
core::Status start_element_pick(const std::shared_ptr<AppHandle>& app, AppEventSink emit,
                                std::shared_ptr<core::Clock> clock);
core::Status stop_element_pick(const std::shared_ptr<AppHandle>& app);

// Pollers that have not ended yet (for tests and shutdown checks).
size_t running_pick_pollers();

}  // namespace browser_agent::adapter
