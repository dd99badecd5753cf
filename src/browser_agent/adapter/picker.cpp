/*
 * Runs the host side of an element pick: a start asks the page to begin, raises the generation and
 * spawns a background poller, which reports the outcome through the sink. The poller works only
 * while its generation is current. Lock order is step_mu first, then mu; mu is held just to read
 * or raise the generation and to sleep between polls, never during a bridge call.
 */
#include "browser_agent/adapter/picker.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "browser_agent/adapter/bridge.hpp"
#include "browser_agent/adapter/placement.hpp"
#include "core/background.hpp"

namespace browser_agent::adapter {

using core::json::Json;

namespace {

constexpr const char* kEngineLabel = "agent-browser";

// The process's one pick: its generation (raised by every successful start) and a wake-up
// for pollers waiting between polls. `step_mu` is held across one poll's bridge call and
// its outcome, and across a start: a start never slips between a poller reading a result
// and reporting it.
struct PickState {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t generation = 0;
  std::mutex step_mu;
  // Atomic because pollers count themselves out without taking either lock.
  std::atomic<size_t> running{0};
};

PickState& pick_state() {
  static PickState* s = new PickState();  // outlives pollers still ending at exit
  return *s;
}

uint64_t current_generation() {
  std::lock_guard g(pick_state().mu);
  return pick_state().generation;
}

core::Result<WebviewId> webview_of(AppHandle& app) {
  auto wv = app.webview(kEngineLabel);
  if (!wv) return core::fail("Browser is not running — open a page first");
  return *wv;
}

bool is_true(const Json& v, const char* key) {
  return v.is_object() && v.contains(key) && v.at(key).is_boolean() && v.at(key).get<bool>();
}

// Waits one poll interval; false when the poller must end (a newer pick, or shutdown).
bool wait_interval(core::Clock& clock, uint64_t generation) {
  auto& s = pick_state();
  std::unique_lock lk(s.mu);
  auto stop = core::background::stop_token();
  bool superseded = clock.wait_for(s.cv, lk, stop, kPickPollInterval, [&] { return s.generation != generation; });
  // The predicate knows only about generations, so a shutdown request is tested separately.
  return !superseded && !stop.stop_requested();
}

void poll_pick(std::shared_ptr<AppHandle> app, WebviewId webview, AppEventSink emit,
               std::shared_ptr<core::Clock> clock, uint64_t generation) {
  auto& s = pick_state();
  unsigned misses = 0;
  // Failed calls use up rounds too, so an unresponsive page cannot keep a poller for ever: 600
  // waits of 300 ms make 3 minutes, plus the time of the bridge calls. Running out ends the poller
  // without an event.
  for (size_t polls = 0; polls < kPickPollLimit;) {
    ++polls;
    if (!wait_interval(*clock, generation)) return;
    std::lock_guard step(s.step_mu);
    // Checked again under step_mu, because a new start may have finished while this poller waited
    // for the lock; the page's answer would then belong to the newer pick.
    if (current_generation() != generation) return;
    auto answer = bridge_call(*app, webview, "pick_result", Json::object(), *clock);
    // A failed call neither adds a miss nor clears the earlier ones.
    if (!answer) continue;
    const Json& r = *answer;
    if (r.is_object() && r.contains("result") && !r.at("result").is_null()) {
      // The sink runs with step_mu held, so it must not call start_element_pick on this thread,
      // which would lock the same mutex again.
      if (emit) emit(kElementPickedEvent, r.at("result"));
      (void)bridge_call(*app, webview, "pick_stop", Json::object(), *clock);
      return;
    }
    if (is_true(r, "active")) {
      misses = 0;
      continue;
    }
    // Three inactive answers are tolerated and the fourth cancels; an active answer in between
    // starts the count afresh.
    if (++misses > kPickMissLimit) {
      if (emit) emit(kElementPickedEvent, Json{{"cancelled", true}});
      return;
    }
  }
}

}  // namespace

core::Status start_element_pick(const std::shared_ptr<AppHandle>& app, AppEventSink emit,
                                std::shared_ptr<core::Clock> clock) {
  if (!app) return core::fail(handle_error());
  auto webview = webview_of(*app);
  if (!webview) return std::move(webview).error();
  auto& s = pick_state();
  std::lock_guard step(s.step_mu);
  auto answer = bridge_call(*app, *webview, "pick_start", Json::object(), *clock);
  if (!answer) return std::move(answer).error();
  const Json& r = *answer;
  // A refusal returns before the generation is raised, so an earlier poller carries on.
  if (!is_true(r, "success")) {
    if (r.is_object() && r.contains("error") && r.at("error").is_string()) {
      return core::fail(r.at("error").get<std::string>());
    }
    return core::fail("pick_start failed");
  }
  uint64_t generation;
  {
    std::lock_guard g(s.mu);
    generation = ++s.generation;
  }
  // Wakes sleeping pollers so that superseded ones end now, not at their next interval.
  s.cv.notify_all();
  // Counted before the spawn, so a poller that is queued but not yet running is already included.
  s.running.fetch_add(1);
  core::background::spawn([app, wv = *webview, emit = std::move(emit), clock = std::move(clock), generation] {
    // The destructor lowers the count on every way out of the task, early returns included.
    struct Done {
      ~Done() { pick_state().running.fetch_sub(1); }
    } done;
    poll_pick(app, wv, emit, clock, generation);
  });
  return {};
}

// Neither raises the generation nor wakes the poller, which goes on until the page's own answers
// end it.
core::Status stop_element_pick(const std::shared_ptr<AppHandle>& app) {
  if (!app) return core::fail(handle_error());
  auto webview = webview_of(*app);
  if (!webview) return std::move(webview).error();
  (void)bridge_call(*app, *webview, "pick_stop", Json::object());
  return {};
}

core::Status start_element_pick(AppEventSink emit) {
  return start_element_pick(app_handle(), std::move(emit), core::system_clock());
}

core::Status stop_element_pick() { return stop_element_pick(app_handle()); }

size_t running_pick_pollers() { return pick_state().running.load(); }

}  // namespace browser_agent::adapter
