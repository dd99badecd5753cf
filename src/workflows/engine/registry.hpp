// The runs of workflows in progress in this process, with their cancellation flags, and the
// conversations whose messages started them: a newer message of a conversation cancels the
// runs bound to it (`cancel_convo`, called by the conversation pacer). One registry per
// process, created empty with the application state; nothing of it is stored.
//
// Two maps, each behind its own mutex. Where both are held the running-runs lock comes
// first; no lock is held across anything but the map operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace workflows::engine {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class RunRegistry {
 public:
  explicit RunRegistry(std::shared_ptr<core::Clock> clock = core::system_clock()) : clock_(std::move(clock)) {}

  // A new flag (false) for the run; an entry of the same id is replaced. Prunes every
  // binding list to the registered runs.
  CancelFlag register_run(const std::string& run_id);
  // Binds the run to the conversation of `channel` and `peer`; nothing when either is empty.
  void bind(const std::string& channel, const std::string& peer, const std::string& run_id);
  void finish(const std::string& run_id);
  // Sets the flag of every registered run bound to the conversation; how many it set.
  size_t cancel_convo(const std::string& channel, const std::string& peer);

  bool is_running(const std::string& run_id) const;
  // The bound run ids of a conversation, in order of binding (finished ones until pruned).
  std::vector<std::string> bound(const std::string& channel, const std::string& peer) const;

  // The clock from which the runs of this process read the wall-clock time (time routes).
  std::shared_ptr<core::Clock> clock() const {
    std::lock_guard g(clock_mu_);
    return clock_;
  }
  void set_clock(std::shared_ptr<core::Clock> clock) {
    std::lock_guard g(clock_mu_);
    clock_ = std::move(clock);
  }

 private:
  static std::string convo_key(const std::string& channel, const std::string& peer) { return channel + " " + peer; }

  mutable std::mutex running_mu_;
  std::map<std::string, CancelFlag> running_;
  mutable std::mutex bindings_mu_;
  std::map<std::string, std::vector<std::string>> bindings_;
  mutable std::mutex clock_mu_;
  std::shared_ptr<core::Clock> clock_;
};

}  // namespace workflows::engine
