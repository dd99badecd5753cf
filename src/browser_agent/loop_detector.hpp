// Watches one agent run's browser tool for repetition: equal actions piling up among the last
// 20 calls, or a page whose text stays the same call after call. It only writes advice (the
// nudge) that the run loop appends to the browser call's result; it never refuses an action.
// One detector per run, behind the run's lock; nothing of it is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace browser_agent::loop_detector {

using core::json::Json;

// What one observation of a page looks like: its URL, the first 16 hex digits of the
// SHA-256 of its text, and a length the caller supplies.
struct PageFingerprint {
  std::string url;
  std::string dom_hash;
  uint64_t text_length = 0;

  static PageFingerprint from_browser_state(const std::string& url, std::string_view page_text, uint64_t length);
  bool operator==(const PageFingerprint&) const = default;
};

// The text an action is hashed by: a named form for clicks, inputs, scrolls, searches and
// navigations (only the arguments that make them the same action), else the name and the
// arguments as canonical JSON (top-level keys sorted, null members left out).
std::string normalize_action_for_hash(std::string_view action, const Json& params);

// The first 12 lower-case hex digits of the SHA-256 of the normal form.
std::string compute_action_hash(std::string_view action, const Json& params);

class ActionLoopDetector {
 public:
  static constexpr size_t kWindowSize = 20;
  static constexpr size_t kPageHistory = 5;

  void record_action(std::string_view action, const Json& params);
  void record_page_state(const std::string& url, std::string_view page_text, uint64_t length);
  // The advice for the current state, or nothing when no threshold is met.
  std::optional<std::string> get_nudge_message() const;

  const std::deque<std::string>& recent_action_hashes() const { return recent_action_hashes_; }
  size_t window_size() const { return window_size_; }
  size_t max_repetition() const { return max_repetition_; }
  const std::deque<PageFingerprint>& page_history() const { return page_history_; }
  size_t consecutive_unchanged() const { return consecutive_unchanged_; }

 private:
  std::deque<std::string> recent_action_hashes_;
  size_t window_size_ = kWindowSize;
  size_t max_repetition_ = 0;
  std::deque<PageFingerprint> page_history_;
  size_t consecutive_unchanged_ = 0;
};

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character
// boundary (the run loop hashes the first 4000 bytes of a result as the page text).
std::string_view page_text_prefix(std::string_view text, size_t max_bytes = 4000);

}  // namespace browser_agent::loop_detector
