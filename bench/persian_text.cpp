// Costs of the Persian services per agent tool call: entity recognition on a chat-sized
// text (shared recognizer versus one compiled per call) and calendar conversion.
#include <benchmark/benchmark.h>

#include "jalali/algorithm.hpp"
#include "parsitext/entity/recognizer.hpp"

namespace {

std::string sample_text() {
  std::string s;
  for (int i = 0; i < 20; ++i)
    s += "سلام، لطفاً مبلغ 250 هزار تومان را به کارت 6037-9900-0000-0006 یا شبا "
         "IR200170000000000123456789 واریز کنید. تماس: 09123456789، تاریخ 15 فروردین 1403 "
         "ساعت 10:30 صبح. https://example.com/pay @ali #پرداخت\n";
  return s;
}

void BM_DetectShared(benchmark::State& state) {
  std::string text = sample_text();
  const auto& r = parsitext::entity::EntityRecognizer::shared();
  for (auto _ : state) benchmark::DoNotOptimize(r.detect(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DetectShared);

void BM_CompileRecognizer(benchmark::State& state) {
  for (auto _ : state) {
    parsitext::entity::EntityRecognizer r;
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_CompileRecognizer);

void BM_G2jRoundTrip(benchmark::State& state) {
  int64_t y = 1800;
  for (auto _ : state) {
    auto j = jalali::algorithm::g2j(y, 3, 21);
    benchmark::DoNotOptimize(jalali::algorithm::j2g(j.year, j.month, j.day));
    y = y == 2300 ? 1800 : y + 1;
  }
}
BENCHMARK(BM_G2jRoundTrip);

}  // namespace
