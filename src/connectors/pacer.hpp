// The conversation pacer: holds each accepted inbound message of a conversation for a short
// window, joins the messages that arrive within it into one, stretches the window while the
// peer types (up to 90 s), cancels the work the conversation's earlier messages started, and
// fires the joined burst into the channel's inbound queue. What it calls of the rest of the
// program (cancelling a conversation's work, the decision trail, the queue) is handed in as
// hooks, so this area does not depend on the HTTP layer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "connectors/types.hpp"
#include "core/clock.hpp"

namespace connectors::pacer {

// The channel id, one NUL character and the peer.
std::string convo_key(std::string_view channel_id, std::string_view peer);

struct Hooks {
  // Cancels the conversation's work: (a session's abort flag was raised, workflow runs cancelled).
  std::function<std::pair<bool, size_t>(const std::string& channel_id, const std::string& peer)> abort_previous;
  // Writes a decision-trail entry for the message.
  std::function<void(const InboundMessage&, const std::string& decision, const std::string& note)> record;
  // Queues the fired message for its channel; the reason when the queue refuses it.
  std::function<std::optional<std::string>(InboundMessage)> enqueue;
  // Reports a dropped message (trail entry and event).
  std::function<void(const InboundMessage&, const std::string& reason)> drop;
};

struct Fragment {
  std::string id;
  std::string random_id;
  std::string text;
};

struct Pending {
  InboundMessage msg;
  std::vector<Fragment> fragments;
  core::Clock::time_point since;
  uint64_t generation = 0;
};

struct TypingMark {
  core::Clock::time_point at;
  bool typing = false;
};

inline constexpr std::chrono::seconds kTypingRecheck{2};
inline constexpr long kTypingFreshSecs = 8;
inline constexpr long kMaxHoldSecs = 90;
inline constexpr long kFoldWindowSecs = 600;

class ConvoPacer : public std::enable_shared_from_this<ConvoPacer> {
 public:
  static std::shared_ptr<ConvoPacer> with_wait(uint64_t wait_secs, std::shared_ptr<core::Clock> clock);

  // Set once by the inbound dispatcher before the first hold; without them nothing fires.
  void set_hooks(Hooks hooks);

  void note_typing(const std::string& channel_id, const std::string& peer, bool typing);
  bool typing_active(const std::string& key) const;

  // Cancels the conversation's earlier work, holds the message and starts its firing task.
  void hold(InboundMessage msg);
  std::pair<bool, size_t> abort_previous(const std::string& channel_id, const std::string& peer);
  // Drops the held fragments whose id or random id is listed; how many it dropped. When some
  // remain, they fire the base hold from now.
  size_t retract(const std::string& channel_id, const std::string& peer, const std::vector<std::string>& ids);
  // True while a burst is held for the conversation.
  bool has_pending(const std::string& channel_id, const std::string& peer) const;

  uint64_t wait_secs() const { return wait_secs_; }
  // The clock of the holds and typing marks (a test's manual clock, set before any message).
  void set_clock(std::shared_ptr<core::Clock> clock);
  std::shared_ptr<core::Clock> clk() const;
  // Sizes of the typing and running maps (what the pruning keeps).
  std::pair<size_t, size_t> map_sizes() const;

 private:
  ConvoPacer(uint64_t wait_secs, std::shared_ptr<core::Clock> clock) : wait_secs_(wait_secs), clock_(std::move(clock)) {}
  std::shared_ptr<const Hooks> hooks() const;
  void start_firing(const std::string& key, uint64_t generation);
  void fire_loop(const std::string& key, uint64_t generation, uint64_t wait_secs);
  long whole_secs_since(core::Clock::time_point t) const;

  mutable std::mutex hooks_mu_;
  std::shared_ptr<const Hooks> hooks_;
  mutable std::mutex pending_mu_;
  std::map<std::string, Pending> pending_;
  mutable std::mutex typing_mu_;
  std::map<std::string, TypingMark> typing_;
  mutable std::mutex running_mu_;
  std::map<std::string, std::pair<core::Clock::time_point, std::string>> running_;
  std::atomic<uint64_t> seq_{1};
  uint64_t wait_secs_;
  std::shared_ptr<core::Clock> clock_;
};

}  // namespace connectors::pacer
