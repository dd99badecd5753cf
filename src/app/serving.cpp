#include "app/serving.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace app {

ServeEnd serve_until_signal(const api::ApiState& st, const api::ServeConfig& cfg, SignalWatch& signals) {
  auto [events, arrived] = core::make_channel<int>();
  signals.forward_to(events);
  std::stop_source stop;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread server([st, cfg, token = stop.get_token(), events, done] {
    api::serve(st, cfg, token);
    done->store(true);
    events.send(0);
  });
  int first = arrived.recv().value_or(0);
  stop.request_stop();
  // A stop that raced the listener's start cannot end it; the process is about to end
  // anyway, so the server is then left to go down with it.
  for (int i = 0; i < 150 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done->load()) {
    server.join();
  } else {
    server.detach();
  }
  return first == 0 ? ServeEnd::ServerEnded : ServeEnd::Signalled;
}

}  // namespace app
