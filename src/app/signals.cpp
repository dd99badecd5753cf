#include "app/signals.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

namespace app {

namespace {

// A signal taken by a thread that does not block it: threads that libraries start before
// main runs (WebKit's allocator starts one while the program loads) never saw our mask.
std::atomic<int> g_caught{0};

void record_signal(int sig) { g_caught.store(sig); }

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
  struct sigaction sa {};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : signals_) {
    struct sigaction old {};
    sigaction(s, &sa, &old);
    previous_.push_back({s, old});
  }
}

SignalWatch::~SignalWatch() {
  if (waiter_.joinable()) {
    waiter_.request_stop();
    waiter_.join();
  }
  for (auto& [sig, old] : previous_) sigaction(sig, &old, nullptr);
}

void SignalWatch::forward_to(core::Sender<int> events) {
  sigset_t set = set_of(signals_);
  waiter_ = std::jthread([set, events](std::stop_token stop) {
    timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig <= 0) sig = g_caught.exchange(0);
      if (sig > 0) {
        events.send(sig);
        return;
      }
    }
  });
}

}  // namespace app
