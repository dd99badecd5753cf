// Cost of routing one request through the full route table, and of one bus event.
#include <benchmark/benchmark.h>

#include "api/http/routes.hpp"
#include "core/tempfile.hpp"
#include "events/bus.hpp"
#include "events/stream_capture.hpp"

namespace {

void BM_RouteThroughTable(benchmark::State& state) {
  auto st = api::ApiState::make(nullptr);
  api::Router r = api::router(st);
  const char* targets[] = {"/api/health", "/api/groups/g1/notes/n2/history",
                           "/api/remote/box/api/sessions/s1/events", "/api/no/such/route"};
  size_t i = 0;
  for (auto _ : state) {
    api::Request req;
    req.method = "GET";
    req.target = targets[i++ % 4];
    benchmark::DoNotOptimize(r.body_limit(req.method, req.target));
  }
}
BENCHMARK(BM_RouteThroughTable);

void BM_EmitToTenSubscribersWithCapture(benchmark::State& state) {
  auto dir = core::TempDir::create("tolvane-bench-");
  stream_capture::init_paths(dir->path() / "stream_capture.jsonl", dir->path() / "shadow.jsonl");
  events::EventBus bus(dir->path());
  std::vector<core::Receiver<events::Event>> rx;
  for (int i = 0; i < 10; ++i) rx.push_back(bus.subscribe("s1"));
  core::json::Json props = {{"message_id", "m1"}, {"part", {{"type", "text"}, {"text", "hello"}}}};
  for (auto _ : state) {
    bus.emit("s1", "message.part", props);
    for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
  }
}
BENCHMARK(BM_EmitToTenSubscribersWithCapture);

}  // namespace
