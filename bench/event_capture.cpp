// Events per second through the bus, as a streamed reply produces them (every token is a
// "message.part" event), with the stream capture writing both its files and with it off.
// A reader drains the session's queue as the event stream would.
#include <benchmark/benchmark.h>

#include <string>

#include "core/tempfile.hpp"
#include "events/bus.hpp"
#include "events/stream_capture.hpp"

namespace {

using core::json::Json;

void run_tokens(benchmark::State& state, bool capture_on) {
  auto made = core::TempDir::create("tolvane-bench-");
  if (!made.ok()) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  auto& tmp = *made;
  stream_capture::reset_for_tests();
  if (capture_on) {
    stream_capture::init_paths(tmp.path() / stream_capture::kCaptureFileName, tmp.path() / "shadow.jsonl");
  } else {
    stream_capture::init_paths("", "");  // the slot is taken, so the bus writes no file
  }
  events::EventBus bus(tmp.path());
  auto reader = bus.subscribe("session-1");
  Json part = {{"id", "part-1"}, {"type", "text"}, {"text", "token "}};
  uint64_t n = 0;
  for (auto _ : state) {
    part["text"] = "token " + std::to_string(n++);
    bus.emit_message_part("session-1", "message-1", part);
    while (reader.try_recv()) {
    }
  }
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  stream_capture::reset_for_tests();
}

void BM_TokenEventsCaptureOn(benchmark::State& state) { run_tokens(state, true); }
void BM_TokenEventsCaptureOff(benchmark::State& state) { run_tokens(state, false); }

BENCHMARK(BM_TokenEventsCaptureOn);
BENCHMARK(BM_TokenEventsCaptureOff);

}  // namespace
