#include "app/signals.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace app {

namespace {

sigset_t set_of(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

SignalWatch::SignalWatch(std::initializer_list<int> signals) : signals_(signals) {
  sigset_t set = set_of(signals_);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::~SignalWatch() {
  if (waiter_.joinable()) {
    waiter_.request_stop();
    waiter_.join();
  }
}

void SignalWatch::forward_to(core::Sender<int> events) {
  sigset_t set = set_of(signals_);
  waiter_ = std::jthread([set, events](std::stop_token stop) {
    timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig > 0) {
        events.send(sig);
        return;
      }
    }
  });
}

}  // namespace app
