#include "app/serving.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/background.hpp"

namespace app {

ServeEnd serve_until_signal(const api::ApiState& st, const api::ServeConfig& cfg, SignalWatch& signals) {
  auto [events, arrived] = core::make_channel<int>();
  signals.forward_to(events);
  std::stop_source stop;
  auto done = std::make_shared<std::atomic<bool>>(false);
  core::background::spawn([st, cfg, token = stop.get_token(), events, done] {
    api::serve(st, cfg, token);
    done->store(true);
    events.send(0);
  });
  int first = arrived.recv().value_or(0);
  stop.request_stop();
  // The server ends once the answers under way are given; one that takes longer (a handler
  // stuck in a long call) stays owned by the background threads, which the end of the
  // program joins or ends with the process.
  for (int i = 0; i < 150 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return first == 0 ? ServeEnd::ServerEnded : ServeEnd::Signalled;
}

}  // namespace app
