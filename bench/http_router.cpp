// Cost of routing one request through the full route table, and of one bus event.
#include <benchmark/benchmark.h>

#include "api/http/routes.hpp"
#include "api/remote/remote.hpp"
#include "app_state/app_state.hpp"
#include "core/tempfile.hpp"
#include "events/bus.hpp"
#include "events/stream_capture.hpp"

namespace {

// Times three parts of request and event handling on their own, with no socket involved. Routing
// is measured through body_limit, which takes a method and a target, so no handler is called here.
// The filter pair runs one layer around an empty handler, and the bus benchmark emits an event and
// reads it back from ten receivers.
void BM_RouteThroughTable(benchmark::State& state) {
  auto st = api::ApiState::make(nullptr);
  api::Router r = api::router(st);
  const char* targets[] = {"/api/health", "/api/groups/g1/notes/n2/history",
                           "/api/remote/box/api/sessions/s1/events", "/api/no/such/route"};
  size_t i = 0;
  for (auto _ : state) {
    api::Request req;
    req.method = "GET";
    // The 4 must equal the number of targets above. They range from two to seven path segments, so
    // the result is an average over the mix.
    req.target = targets[i++ % 4];
    benchmark::DoNotOptimize(r.body_limit(req.method, req.target));
  }
}
BENCHMARK(BM_RouteThroughTable);

// The remote-mode filter with remote mode off, against a pass-through layer: the difference
// is what the filter adds to every request.
void filter_bench(benchmark::State& state, bool with_filter) {
  auto dir = core::TempDir::create("tolvane-bench-");
  auto st = api::ApiState::make(app_state::AppState::new_in_dir(dir->path()));
  // Both variants are held as a Router::Layer, so the cost of calling through that type is in both
  // and cancels out.
  api::Router::Layer layer = with_filter ? api::remote::remote_mode_mw(st)
                                         : api::Router::Layer([](api::Request& r, const api::Router::Next& n) { return n(r); });
  api::Router::Next next = [](api::Request&) { return api::Response{}; };
  api::Request req;
  req.method = "GET";
  // The layer is called directly, without a router, so path and target are both set by hand.
  req.path = req.target = "/api/remote/box/api/sessions/s1/events";
  for (auto _ : state) benchmark::DoNotOptimize(layer(req, next));
}
void BM_PassThroughLayer(benchmark::State& state) { filter_bench(state, false); }
void BM_RemoteFilterModeOff(benchmark::State& state) { filter_bench(state, true); }
BENCHMARK(BM_PassThroughLayer);
BENCHMARK(BM_RemoteFilterModeOff);

void BM_EmitToTenSubscribersWithCapture(benchmark::State& state) {
  auto dir = core::TempDir::create("tolvane-bench-");
  // Points the capture files into the temporary folder before the bus exists and emits anything.
  stream_capture::init_paths(dir->path() / "stream_capture.jsonl", dir->path() / "shadow.jsonl");
  events::EventBus bus(dir->path());
  std::vector<core::Receiver<events::Event>> rx;
  for (int i = 0; i < 10; ++i) rx.push_back(bus.subscribe("s1"));
  core::json::Json props = {{"message_id", "m1"}, {"part", {{"type", "text"}, {"text", "hello"}}}};
  for (auto _ : state) {
    bus.emit("s1", "message.part", props);
    // Takes one event per receiver after each emit, so no backlog builds up from pass to pass.
    for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
  }
}
BENCHMARK(BM_EmitToTenSubscribersWithCapture);

}  // namespace
