// Frames received per second through one endpoint WebSocket handle from a loopback server
// pushing 100,000 small frames (in bursts that fit the handle's inbox). The 15 ms receive
// poll must not cap the rate while frames are queued.
#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "fake_websocket.hpp"
#include "skills/embedded/ws.hpp"

namespace se = skills::embedded;

static void BM_WsRecvFrames(benchmark::State& state) {
  fake_ws::FakeWebSocketServer server({[](const std::string&, size_t) { return std::vector<fake_ws::Frame>{}; }});
  se::WsScope scope;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto c = core::json::parse(se::ws_connect(scope, {origin}, url, "{}")).value();
  uint32_t h = c["handle"].get<uint32_t>();
  se::ws_send(h, "start");
  server.wait_received(1);
  constexpr int kTotal = 100000, kBurst = 1000;
  std::vector<fake_ws::Frame> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(fake_ws::Frame::bin("frame-" + std::to_string(i)));
  int64_t received = 0;
  for (auto _ : state) {
    for (int sent = 0; sent < kTotal; sent += kBurst) {
      server.send(burst);
      for (int i = 0; i < kBurst; ++i) {
        std::string r = se::ws_recv(h, 5000);
        if (r.find("\"data\"") == std::string::npos) {
          state.SkipWithError(("unexpected answer " + r).c_str());
          return;
        }
        ++received;
      }
    }
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  se::ws_close(h);
}
BENCHMARK(BM_WsRecvFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
