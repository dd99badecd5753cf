// A 200 KB reply fed to the live step parser in 20-byte deltas, the way a model streams it.
#include <benchmark/benchmark.h>

#include "agent/streaming/step_stream_parser.hpp"

namespace {

// Builds prose up to 120,000 bytes, code up to 180,000 and a final_answer string up to 200,000.
// Each loop tests the size before appending, so a section can overshoot its limit by less than one
// chunk.
std::string make_reply() {
  std::string reply;
  while (reply.size() < 120000)
    reply += "I am reading the build files and comparing them with the failing test output, سلام دنیا 😀. ";
  reply += "\n<code>\n";
  while (reply.size() < 180000) reply += "x = read_file(\"src/module.rs\")\nprint(x[:100])\n";
  reply += "final_answer(\"";
  while (reply.size() < 200000) reply += "The answer line with an escape \\u00e9 and more text. ";
  reply += "\")\n</code>";
  return reply;
}

void BM_StepStreamParser200KB(benchmark::State& state) {
  const std::string reply = make_reply();
  for (auto _ : state) {
    auto parser = agent::streaming::StepStreamParser::new_with_text_id("text-1");
    size_t shown = 0;
    // Cuts fall at fixed byte offsets, so a multi-byte character or the <code> tag may be split
    // between two feeds. substr shortens the last piece by itself.
    for (size_t i = 0; i < reply.size(); i += 20) {
      for (const auto& d : parser.feed(std::string_view(reply).substr(i, 20))) shown += d.text.size();
      benchmark::DoNotOptimize(parser.take_new_file_writes());
    }
    // Deltas returned by finish are counted together with those from the feeds.
    for (const auto& d : parser.finish()) shown += d.text.size();
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_StepStreamParser200KB)->Unit(benchmark::kMillisecond);

}  // namespace
