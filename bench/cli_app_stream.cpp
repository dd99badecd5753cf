// Interface CPU per streamed reply piece of the full-screen interface: a 100 KB Markdown reply
// arrives in 20-byte pieces; each pass applies the queued pieces (the open entry's lines are
// rebuilt once per pass) and draws one frame into a 120 × 40 memory terminal. Reported per
// piece, with the bytes written per frame.
#include <benchmark/benchmark.h>

#include <chrono>

#include "cli/app/app.hpp"

namespace {

std::string reply_text() {
  std::string out;
  int i = 0;
  while (out.size() < 100 * 1024) {
    out += "## Section " + std::to_string(i) + "\n\nSome **bold** text with `code` and a [link](http://x) that wraps "
           "across the width of the transcript column.\n\n- item one\n- item two\n\n";
    ++i;
  }
  out.resize(100 * 1024);
  return out;
}

void BM_StreamedPieces(benchmark::State& state) {
  const size_t per_pass = size_t(state.range(0));
  const std::string text = reply_text();
  uint64_t pieces = 0, frames = 0, bytes = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cli::ModelConfig cfg;
    cfg.model = "m1";
    cfg.api_key = "k";
    cli::app::App app(api::ApiState{}, cfg, "/tmp", "confirm");
    app.entries.push_back(cli::app::Entry{.text = "hello", .kind = cli::app::EntryKind::User});
    app.entries.back().build_lines(84);
    app.entries.push_back(cli::app::Entry{.kind = cli::app::EntryKind::Assistant});
    app.busy = true;
    cli::app::term::MemoryBackend backend(120, 40);
    cli::app::term::Terminal terminal(backend);
    for (size_t pos = 0; pos < text.size();) {
      for (size_t k = 0; k < per_pass && pos < text.size(); ++k, pos += 20) {
        app.tx.send(cli::screen::StreamMsg{cli::screen::StreamMsg::Text{text.substr(pos, 20)}});
        ++pieces;
      }
      app.drain();
      terminal.draw([&](cli::app::term::Buffer& b, std::optional<std::pair<uint16_t, uint16_t>>& c) { app.draw(b, c); });
      bytes += terminal.bytes_last_frame();
      ++frames;
    }
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  state.counters["us_per_piece"] = us / double(std::max<uint64_t>(pieces, 1));
  state.counters["bytes_per_frame"] = double(bytes) / double(std::max<uint64_t>(frames, 1));
  state.counters["pieces"] = double(pieces) / double(state.iterations());
}

// 1: every piece drawn on its own; 16: a fast stream, about 16 pieces per 80 ms frame.
BENCHMARK(BM_StreamedPieces)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
