// One streamed piece on the plain fallback screen at 120 × 40 with 200 entries: the piece is
// applied to the open reply (its lines rebuilt) and the whole screen is drawn. Reported per
// piece, with the bytes of one full draw.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "cli/screen/plain.hpp"

namespace {

void BM_PlainRedrawPerPiece(benchmark::State& state) {
  setenv("COLUMNS", "120", 1);
  setenv("LINES", "40", 1);
  cli::ModelConfig cfg;
  cfg.model = "m1";
  cfg.api_key = "k";
  cli::screen::Context ctx(api::ApiState{}, cfg, "/tmp", "confirm");
  cli::screen::Screen s;
  s.width = 120;
  s.height = 40;
  for (int i = 0; i < 200; ++i) {
    cli::screen::Entry e(i % 2 ? "ai" : "you",
                         "Entry " + std::to_string(i) + " with **bold** text and `code` that is long enough to wrap "
                         "once across the transcript width of the plain screen.");
    e.build_lines(s.wrap_width());
    s.entries.push_back(std::move(e));
  }
  cli::screen::Entry open("ai", "");
  open.done = false;
  s.entries.push_back(std::move(open));
  s.streaming = true;
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // A reply grows piece by piece; it starts over every 400 pieces so its size stays typical.
    if (s.entries.back().text.size() > 8000) s.entries.back().text.clear();
    cli::screen::apply(ctx, s, cli::screen::StreamMsg{cli::screen::StreamMsg::Text{"some streamed words, "}});
    out.clear();
    cli::screen::draw(s, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_draw"] = double(bytes);
}
BENCHMARK(BM_PlainRedrawPerPiece)->Unit(benchmark::kMicrosecond);

}  // namespace
