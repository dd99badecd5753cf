// Waiting for SIGINT/SIGTERM on a thread of our own. The signals are blocked in the
// calling thread first, so every thread started afterwards inherits the block and the
// signal is only ever taken by the waiter (children get a clean mask from core::process).
// A thread that existed before (libraries may start one while the program loads) takes
// the signal through a handler that only records it for the waiter.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.hpp"

namespace app {

class SignalWatch {
 public:
  // Blocks `signals` in the calling thread; call before any other thread starts.
  explicit SignalWatch(std::initializer_list<int> signals);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Starts a thread that sends the number of the first signal that arrives to `events`.
  void forward_to(core::Sender<int> events);

 private:
  std::vector<int> signals_;
  std::vector<std::pair<int, struct sigaction>> previous_;
  std::jthread waiter_;
};

}  // namespace app
