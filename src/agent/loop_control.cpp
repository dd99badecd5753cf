/*
 * Condenses step memory into short texts: signatures for spotting repetition, a transcript, and a
 * digest of the latest steps. step_signature gives equal strings for steps that did the same thing
 * with the same outcome, and LoopTracker::record counts equal strings in a sliding window.
 * Signatures and digest share normalize_sig, so a change there alters both. interrupt_fired stands
 * apart and polls a shared flag.
 */
#include "agent/loop_control.hpp"

#include <algorithm>
#include <mutex>

#include "core/unicode.hpp"

namespace agent {

std::string normalize_sig(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0, kept = 0;
  // The limit counts kept code points, not bytes, and white space does not use it up. Copying the
  // whole byte range of each code point keeps a multi-byte character from being split.
  while (i < text.size() && kept < 160) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(text, i);
    if (core::text::is_white_space(cp)) continue;
    out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

// The flag must not be null. It is tested before the stop request, so when both are set the answer
// is true.
bool interrupt_fired(const std::shared_ptr<std::atomic<bool>>& flag, core::Clock& clock, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!flag->load()) {
    if (stop.stop_requested()) return false;
    std::unique_lock lock(m);
    // Nothing notifies this local condition variable and the predicate is always false, so the
    // wait ends by timeout or stop request; the loop then tests the flag again.
    clock.wait_for(cv, lock, stop, std::chrono::milliseconds(100), [] { return false; });
  }
  return true;
}

}  // namespace agent

namespace agent::loop_control {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string cut(std::string_view text, size_t n) { return core::text::truncate(text, n); }

}  // namespace

size_t LoopTracker::record(const std::string& signature, size_t window_size) {
  // The new signature goes in before the trim, so it counts itself. With a window of 3 holding A,
  // B, A, recording another A leaves B, A, A and returns 2. A window size of 0 empties the window
  // and returns 0.
  window.push_back(signature);
  while (window.size() > window_size) window.pop_front();
  // A different signature ends the warned state, so the same repetition can be warned about again
  // if it returns later.
  if (nudged && *nudged != signature) nudged.reset();
  return static_cast<size_t>(std::count(window.begin(), window.end(), signature));
}

std::optional<std::string> step_signature(const MemoryStep& step) {
  if (auto* a = std::get_if<ActionStep>(&step)) {
    if (a->is_final_answer || core::text::is_blank(a->code)) return std::nullopt;
    // The outcome is part of the signature, so the same code with a new result counts as progress.
    // Only the start of the observation is compared, which means differences further on go
    // unnoticed.
    return "code:" + normalize_sig(a->code) + "->" + normalize_sig(cut(a->observation, 100));
  }
  if (auto* t = std::get_if<ToolCallsStep>(&step)) {
    if (t->tool_calls.empty()) return std::nullopt;
    std::vector<std::string> items;
    size_t n = std::min(t->tool_calls.size(), t->results.size());
    for (size_t i = 0; i < n; ++i)
      items.push_back(t->tool_calls[i].name + ":" + normalize_sig(t->tool_calls[i].arguments) + "->" +
                      normalize_sig(cut(t->results[i], 100)));
    // Sorting makes the signature independent of call order: the same two calls with the same
    // results match whichever came first.
    if (items.size() >= 2) std::sort(items.begin(), items.end());
    std::string sig;
    for (size_t i = 0; i < items.size(); ++i) sig += (i ? " & " : "") + items[i];
    return sig;
  }
  return std::nullopt;
}

std::string format_history_text(const std::vector<MemoryStep>& steps) {
  std::vector<std::string> lines;
  for (const auto& step : steps) {
    // The typed lambdas win over the generic one, which silently drops provider blocks, notes and
    // summaries. A new step type would also vanish from the transcript until it gets its own
    // lambda.
    std::visit(Overloaded{
                   [&](const TaskStep& t) { lines.push_back("User: " + t.text); },
                   [&](const ActionStep& a) {
                     if (!core::text::is_blank(a.model_output)) lines.push_back("Assistant: " + cut(a.model_output, 1500));
                     if (!a.is_final_answer && !core::text::is_blank(a.code)) lines.push_back("Action: " + cut(a.code, 800));
                     if (!core::text::is_blank(a.observation)) lines.push_back("Result: " + cut(a.observation, 1500));
                   },
                   [&](const ToolCallsStep& t) {
                     size_t n = std::min(t.tool_calls.size(), t.results.size());
                     for (size_t i = 0; i < n; ++i)
                       lines.push_back("Tool " + t.tool_calls[i].name + ": " + cut(t.results[i], 1200));
                   },
                   [](const auto&) {},
               },
               step);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string recent_steps_summary(const std::vector<MemoryStep>& steps, size_t count) {
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer steps than
  // asked for. The count covers every kind of step, so tasks and final answers use up places
  // without giving a line: 10 steps and a count of 3 read indexes 7 to 9.
  size_t from = steps.size() > count ? steps.size() - count : 0;
  std::vector<std::string> lines;
  for (size_t s = from; s < steps.size(); ++s) {
    const MemoryStep& step = steps[s];
    if (auto* a = std::get_if<ActionStep>(&step)) {
      if (a->is_final_answer) continue;
      lines.push_back("step " + std::to_string(a->step_number) + " [code]: " + normalize_sig(a->code) + " -> " +
                      cut(a->observation, 120));
    } else if (auto* t = std::get_if<ToolCallsStep>(&step)) {
      std::string line = "step " + std::to_string(t->step_number) + " [tool]: ";
      size_t n = std::min(t->tool_calls.size(), t->results.size());
      for (size_t i = 0; i < n; ++i)
        line += (i ? " | " : "") + t->tool_calls[i].name + " " + normalize_sig(t->tool_calls[i].arguments) + " -> " +
                cut(t->results[i], 120);
      lines.push_back(line);
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace agent::loop_control
