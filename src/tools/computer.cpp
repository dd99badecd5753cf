// The desktop control tool: consent once per run, screenshots with their scale, pointer
// and keyboard input through the X11 input layer, and the UI automation operations, which
// this platform answers as unavailable.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "computer_use/capture.hpp"
#include "computer_use/input.hpp"
#include "computer_use/stop_key.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "tools/time_codec.hpp"
#include "tools/tools.hpp"
#include "core/base64.hpp"

namespace tools {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a blocking operation with a time limit ended.
template <class T>
struct Outcome {
  // The two levels keep two failures apart: an empty optional means the work gave no result
  // (timeout or crash), while a present `Result` may itself carry the error the work returned.
  std::optional<core::Result<T>> value;  // the operation finished
  bool timed_out = false;
  std::string crash;  // the task failed without a result
};

// Runs `work` on the blocking pool and waits at most `limit`. At the limit only the wait
// ends: the work runs on to its end on its pooled thread.
template <class T>
Outcome<T> run_limited(std::function<core::Result<T>()> work, std::chrono::milliseconds limit) {
  // The result lives in a shared box because the work may outlast this call. After a timeout the
  // pooled thread still writes to it, and the lambda's own reference keeps it alive, so `work`
  // must capture by value and not refer to the caller's locals.
  auto box = std::make_shared<std::optional<core::Result<T>>>();
  const auto deadline = Clock::now() + limit;
  // The string returned by the lambda is only a filler for `run_until`; the real result goes
  // through the box, which lets one wait function serve each `T`.
  auto r = core::blocking::run_until(
      [box, work = std::move(work)] {
        box->emplace(work());
        return std::string();
      },
      [deadline] { return Clock::now() >= deadline; });
  Outcome<T> out;
  // The box is read only when `run_until` reports success, that is after `emplace` has run. On a
  // timeout the worker may be writing to it at this moment, so it must not be touched on the other
  // two branches.
  if (r) out.value = std::move(*box);
  else if (r.error().message == "stopped") out.timed_out = true;
  else out.crash = r.error().message;
  return out;
}

// A screenshot coordinate cut to a whole number towards zero, for the answers.
std::string whole(double v) {
  // NaN has no whole value and its cast to an integer is undefined, so it is answered as "0".
  // Infinities and huge values are cut by the clamp below to 9.0e18, which still fits in int64_t.
  // For example, -3.7 gives "-3" and 1e30 gives "9000000000000000000".
  if (std::isnan(v)) return "0";
  double t = std::trunc(v);
  t = std::clamp(t, -9.0e18, 9.0e18);
  return std::to_string(static_cast<int64_t>(t));
}

std::string point(int32_t x, int32_t y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

// The common failure answers of the pointer and keyboard operations.
template <class T>
std::optional<std::string> failure(const Outcome<T>& o, const std::string& timeout_text, const std::string& task) {
  // The order matters: a timed-out outcome has no value either, so it must be caught before the
  // crash branch, and the inner result may be read only once the optional is known to be filled. A
  // return of nullopt therefore promises callers that `**o.value` can be read.
  if (o.timed_out) return "Error: " + timeout_text;
  if (!o.value) return "Error: " + task + " task failed: " + o.crash;
  if (!*o.value) return "Error: " + o.value->error().message;
  return std::nullopt;
}

// A run without an abort flag gets a fresh one that stays false, so the input layer receives a
// real pointer in both cases and needs no null case from here.
computer_use::input::Interrupt flag_of(const AbortFlag& f) {
  return f ? f : std::make_shared<std::atomic<bool>>(false);
}

}  // namespace

// Owns the desktop-wide key grab of a run. The mutex covers the check and the filling of `grab`,
// so that two tool calls approved at the same time don't bind the chord twice.
struct Tools::StopChord {
  std::mutex mu;
  std::unique_ptr<computer_use::StopKey> grab;
};

// Made here because `make_shared` needs the complete type, and `StopChord` is defined only in this
// source file.
std::shared_ptr<Tools::StopChord> Tools::make_stop_chord() { return std::make_shared<StopChord>(); }

// Every computer operation starts here. A returned text is the final answer and nothing has been
// announced yet; nullopt means go on, and "computer_mode" has been emitted as active, so the
// caller must reach `computer_done` on each way out, early errors included.
std::optional<std::string> Tools::computer_gate(const std::string& label) const {
  // Checked before the approval, so a run that was stopped gets no further input through even
  // though the user allowed it earlier.
  if (interrupt && interrupt->load()) return "Agent interrupted.";
  if (!computer_approved()) {
    const std::string refusal = std::string("⛔ the guard refused") + " computer use was not approved by the user";
    if (!questions) return refusal;
    std::string question =
        "Allow computer use? The agent wants to read the screen and control your mouse and keyboard (" +
        computer_use::describe_backend() + "). You can always press Ctrl+Shift+Space to stop it immediately.";
    auto answer = questions->ask(state, session_id, message_id, question, {"Allow", "Deny"}, "guard");
    // Only an explicit "Allow" counts: a failed or missing answer is treated like "Deny". A
    // refusal isn't stored, so the next call asks again, while an approval is stored below and
    // ends the questions.
    bool allowed = answer && std::find(answer->answers.begin(), answer->answers.end(), "Allow") != answer->answers.end();
    if (!allowed) return refusal;
    computer_approved_->store(true);
    // The stop chord the question promises: held while the run may drive the desktop.
    if (interrupt) {
      std::lock_guard lock(stop_chord_->mu);
      if (!stop_chord_->grab) {
        // The grab receives the run's own interrupt flag, the same one tested at the top of this
        // method and handed to drag, typing and key input. Without such a flag there is nothing
        // for the chord to set, hence the condition around this block.
        auto grab = computer_use::StopKey::grab(interrupt);
        if (grab) stop_chord_->grab = std::move(*grab);
        else core::log::warn("computer", "desktop stop chord not bound: " + grab.error().message);
      }
    }
  }
  if (events) events->emit(session_id, "computer_mode", Json{{"active", true}, {"action", label}});
  return std::nullopt;
}

// Closes the active state that `computer_gate` announced, under the same label. After a timeout it
// marks the end of the wait, not of the work, which may still be running on its pooled thread.
void Tools::computer_done(const std::string& label) const {
  if (events) events->emit(session_id, "computer_mode", Json{{"active", false}, {"action", label}});
}

// Multiplies by the scale of the latest screenshot. With a 2560 pixel wide screen shown as 1280
// pixels the factor is 2.0, so x = 100 becomes 200. The error text already begins with "Error: ",
// which is why callers return it without adding a prefix.
core::Result<std::pair<int32_t, int32_t>> Tools::map_shot_coords(double x, double y) const {
  auto scale = screen_scale();
  if (!scale)
    return core::Error("Error: take a computer_screenshot first - coordinates are given in the pixel space of the latest screenshot");
  return std::pair{computer_use::input::round_saturate(x * scale->first),
                   computer_use::input::round_saturate(y * scale->second)};
}

std::string Tools::computer_screenshot() const {
  const std::string label = "screenshot";
  if (auto refused = computer_gate(label)) return *refused;
  // Set after the gate, so the time the user takes to answer the consent question isn't charged to
  // the capture. The capture gets this deadline to end by itself, and `run_limited` bounds the
  // wait even if it doesn't.
  const auto deadline = Clock::now() + 15s;
  auto o = run_limited<computer_use::Shot>([deadline] { return computer_use::capture_screen(deadline); }, 15s);
  computer_done(label);
  if (o.timed_out) return "Error: screenshot timed out after 15s";
  if (!o.value) return "Error: screenshot task failed: " + o.crash;
  if (!*o.value) return "Error: " + o.value->error().message;
  const computer_use::Shot& shot = **o.value;
  // An empty image gives the neutral factor 1.0 instead of a division by zero. The cast comes
  // before the division to keep the fraction: 1920 over 1280 must give 1.5, not 1.
  double sx = shot.width ? static_cast<double>(shot.screen_width) / shot.width : 1.0;
  double sy = shot.height ? static_cast<double>(shot.screen_height) / shot.height : 1.0;
  {
    // Stored only after a successful capture, so a failed one leaves the former scale in force for
    // the next clicks. This lock is released before the image list is locked; the two are not held
    // together.
    std::lock_guard g(scale_->mu);
    scale_->value = std::pair{sx, sy};
  }
  {
    std::lock_guard g(images_->mu);
    // The picture travels beside the text answer as a data URL in the shared image list, tagged
    // with the tool's name.
    images_->list.emplace_back("computer_screenshot", "data:image/png;base64," + core::base64_encode(shot.png));
  }
  char scale[96];
  std::snprintf(scale, sizeof scale, "%.3fx/%.3fx", sx, sy);
  return "Screenshot captured: " + std::to_string(shot.width) + "x" + std::to_string(shot.height) + " (screen " +
         std::to_string(shot.screen_width) + "x" + std::to_string(shot.screen_height) + ", scale " + scale +
         " from screenshot pixels to screen pixels). The image is attached to this result — use its pixel coordinates "
         "with computer_click / computer_move / computer_drag / computer_scroll.";
}

// The pointer operations share this sequence: gate, map the coordinates, run the input with a
// limit, `computer_done`, then turn the outcome into text. The mapping comes after the gate, so
// its failure must close the active state itself.
std::string Tools::computer_click(double x, double y, const std::optional<std::string>& button,
                                  std::optional<uint32_t> count) const {
  const std::string label = "mouse click";
  if (auto refused = computer_gate(label)) return *refused;
  auto at = map_shot_coords(x, y);
  if (!at) {
    computer_done(label);
    return at.error().message;
  }
  const std::string name = button.value_or("left");
  // Zero counts as one click and anything above three as three, so a count of 0 gives 1 and 7
  // gives 3.
  const uint32_t n = std::clamp<uint32_t>(count.value_or(1), 1, 3);
  auto [px, py] = *at;
  auto o = run_limited<bool>(
      [px, py, name, n]() -> core::Result<bool> {
        if (auto r = computer_use::input::click(px, py, name, n); !r) return r.error();
        return true;
      },
      30s);
  computer_done(label);
  if (auto f = failure(o, "mouse click timed out after 30s (display server unresponsive)", "click")) return *f;
  return "Clicked " + name + " button " + std::to_string(n) + "x at screen " + point(px, py) + " — screenshot coords (" +
         whole(x) + ", " + whole(y) + ")";
}

std::string Tools::computer_move(double x, double y) const {
  const std::string label = "mouse move";
  if (auto refused = computer_gate(label)) return *refused;
  auto at = map_shot_coords(x, y);
  if (!at) {
    computer_done(label);
    return at.error().message;
  }
  auto [px, py] = *at;
  auto o = run_limited<bool>(
      [px, py]() -> core::Result<bool> {
        if (auto r = computer_use::input::mouse_move(px, py); !r) return r.error();
        return true;
      },
      30s);
  computer_done(label);
  if (auto f = failure(o, "mouse move timed out after 30s (display server unresponsive)", "move")) return *f;
  return "Moved cursor to screen " + point(px, py) + " — screenshot coords (" + whole(x) + ", " + whole(y) + ")";
}

std::string Tools::computer_drag(double from_x, double from_y, double to_x, double to_y) const {
  const std::string label = "mouse drag";
  if (auto refused = computer_gate(label)) return *refused;
  auto a = map_shot_coords(from_x, from_y);
  // The second point is mapped only if the first succeeded; otherwise `b` copies the first error,
  // and the check below reports that one.
  auto b = a ? map_shot_coords(to_x, to_y) : a;
  if (!a || !b) {
    computer_done(label);
    return (!a ? a : b).error().message;
  }
  // Taken as a shared pointer before the lambda copies it, so a stop can still reach a drag that
  // runs on after the wait has ended.
  auto flag = flag_of(interrupt);
  auto [x1, y1] = *a;
  auto [x2, y2] = *b;
  auto o = run_limited<bool>(
      [=]() -> core::Result<bool> {
        if (auto r = computer_use::input::drag(x1, y1, x2, y2, flag); !r) return r.error();
        return true;
      },
      45s);
  computer_done(label);
  if (auto f = failure(o, "mouse drag timed out after 45s (display server unresponsive)", "drag")) return *f;
  return "Dragged screen " + point(x1, y1) + " -> " + point(x2, y2);
}

std::string Tools::computer_scroll(std::optional<double> x, std::optional<double> y, int32_t dx, int32_t dy) const {
  const std::string label = "mouse scroll";
  if (auto refused = computer_gate(label)) return *refused;
  std::optional<std::pair<int32_t, int32_t>> at;
  // A position is used only when both coordinates are given. With one or none, `at` stays empty
  // and no screenshot is needed first, because the mapping is skipped.
  if (x && y) {
    auto m = map_shot_coords(*x, *y);
    if (!m) {
      computer_done(label);
      return m.error().message;
    }
    at = *m;
  }
  // Each axis is limited on its own: dx = 5, dy = -100 is sent as 5 and -30.
  const int32_t cdx = std::clamp(dx, -30, 30), cdy = std::clamp(dy, -30, 30);
  auto o = run_limited<bool>(
      [at, cdx, cdy]() -> core::Result<bool> {
        if (auto r = computer_use::input::scroll(at, cdx, cdy); !r) return r.error();
        return true;
      },
      30s);
  computer_done(label);
  if (auto f = failure(o, "mouse scroll timed out after 30s (display server unresponsive)", "scroll")) return *f;
  return "Scrolled dx=" + std::to_string(dx) + " dy=" + std::to_string(dy);
}

std::string Tools::computer_type(const std::string& text) const {
  const std::string label = "keyboard typing";
  if (auto refused = computer_gate(label)) return *refused;
  const size_t n = core::text::char_count(text);
  // The limit grows with the text in whole blocks of 50 characters: 49 characters get 60 seconds,
  // 120 get 60 + 10 * 2 = 80. The integer division is intended to step, so a short text still has
  // the full base minute.
  const auto limit = std::chrono::seconds(60 + 10 * (n / 50));
  auto flag = flag_of(interrupt);
  auto o = run_limited<bool>(
      [text, flag]() -> core::Result<bool> {
        if (auto r = computer_use::input::type_text(text, flag); !r) return r.error();
        return true;
      },
      limit);
  computer_done(label);
  if (auto f = failure(o, "keyboard typing timed out (display server unresponsive)", "type")) return *f;
  return "Typed " + std::to_string(n) + " characters";
}

std::string Tools::computer_key(const std::string& keys) const {
  const std::string label = "keyboard keys";
  if (auto refused = computer_gate(label)) return *refused;
  auto flag = flag_of(interrupt);
  // `key_sequence` already returns the result type needed here, the list of keys it pressed, so no
  // wrapper turns it into a bool as in the other input operations.
  auto o = run_limited<std::vector<std::string>>([keys, flag] { return computer_use::input::key_sequence(keys, flag); },
                                                 30s);
  computer_done(label);
  if (auto f = failure(o, "keyboard keys timed out after 30s (display server unresponsive)", "key")) return *f;
  std::string joined;
  // The first star opens the optional and the second the result; `failure` has ruled out an empty
  // one of either.
  for (const auto& t : **o.value) joined += (joined.empty() ? "" : " ") + t;
  return "Pressed keys: " + joined;
}

namespace {

// The common body of the automation operations, which end at once on this platform.
std::string uia_answer(const core::Result<std::string>& r) {
  return r ? *r : "Error: " + r.error().message;
}

}  // namespace

// The automation operations pass the same consent gate as the pointer and keyboard ones, but call
// their backend directly on this thread, without `run_limited`, because it answers at once here.
std::string Tools::computer_windows() const {
  const std::string label = "UIA list windows";
  if (auto refused = computer_gate(label)) return *refused;
  auto r = computer_use_uia::imp::list_windows();
  computer_done(label);
  return uia_answer(r);
}

std::string Tools::computer_ui_tree(const std::string& app, std::optional<uint32_t> max_depth) const {
  const std::string label = "UIA read tree";
  if (auto refused = computer_gate(label)) return *refused;
  // A depth that is given is brought into 1 to 30, so 0 becomes 1 and 99 becomes 30. A missing one
  // stays missing and leaves the choice to the backend.
  if (max_depth) max_depth = std::clamp<uint32_t>(*max_depth, 1, 30);
  auto r = computer_use_uia::imp::window_tree(app, max_depth);
  computer_done(label);
  return uia_answer(r);
}

std::string Tools::computer_click_element(const std::string& app, const std::string& selector,
                                          const std::string& action) const {
  const std::string label = "UIA click element";
  if (auto refused = computer_gate(label)) return *refused;
  auto r = computer_use_uia::imp::click_element(app, selector, action);
  computer_done(label);
  return uia_answer(r);
}

std::string Tools::computer_type_element(const std::string& app, const std::string& selector, const std::string& text,
                                         bool clear, bool submit) const {
  const std::string label = "UIA type into element";
  if (auto refused = computer_gate(label)) return *refused;
  auto r = computer_use_uia::imp::type_into_element(app, selector, text, clear, submit);
  computer_done(label);
  return uia_answer(r);
}

std::string Tools::computer_set_value(const std::string& app, const std::string& selector, const std::string& value) const {
  const std::string label = "UIA set value";
  if (auto refused = computer_gate(label)) return *refused;
  auto r = computer_use_uia::imp::set_value(app, selector, value);
  computer_done(label);
  return uia_answer(r);
}

std::string Tools::computer_read_element(const std::string& app, const std::string& selector,
                                         std::optional<uint32_t> depth) const {
  const std::string label = "UIA read element";
  if (auto refused = computer_gate(label)) return *refused;
  auto r = computer_use_uia::imp::read_element(app, selector, depth);
  computer_done(label);
  return uia_answer(r);
}

}  // namespace tools
