// The session API's hot paths: turning bus events into stream frames, and building the
// compaction transcript of a long session.
#include <benchmark/benchmark.h>

#include "api/sessions/compact_transcript.hpp"
#include "api/events/events_stream.hpp"
#include "core/tempfile.hpp"
#include "events/bus.hpp"

namespace {

using core::json::Json;

// One emit to a subscribed session and its frame, as the session stream builds it.
void BM_EmitToFrame(benchmark::State& state) {
  auto dir = core::TempDir::create("tolvane-bench-");
  events::EventBus bus(dir->path());
  auto rx = bus.subscribe("s");
  Json part = {{"message_id", "m1"}, {"part", {{"type", "text"}, {"id", "1-text"}, {"text", std::string(200, 'x')}}}};
  for (auto _ : state) {
    bus.emit("s", "message.part", part);
    auto e = rx.try_recv();
    benchmark::DoNotOptimize(api::sse::session_frame(*e, 1'700'000'000'000));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitToFrame);

// A session of 2,000 messages with tool work, past the transcript budget.
void BM_CompactTranscript(benchmark::State& state) {
  std::vector<models::Message> ms;
  for (int i = 0; i < 1000; ++i) {
    models::Message u;
    u.role = "user";
    u.content = "please do step " + std::to_string(i);
    ms.push_back(u);
    models::Message a;
    a.role = "assistant";
    a.parts = {Json{{"type", "tool_result"}, {"code", std::string(800, 'c')}, {"output", std::string(3000, 'o')}},
               Json{{"type", "text"}, {"text", "done with step " + std::to_string(i)}}};
    ms.push_back(a);
  }
  for (auto _ : state) benchmark::DoNotOptimize(api::sessions::compact_transcript(ms));
}
BENCHMARK(BM_CompactTranscript)->Unit(benchmark::kMillisecond);

}  // namespace
