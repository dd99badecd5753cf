// ODT conversion speed: a 300-page document through `dozavu::to_markdown_bytes`, against
// Debian's `pandoc -f odt -t gfm` on the same file (see office_pages.hpp).
#include "office_pages.hpp"

namespace {

void BM_DozavuOdt300Pages(benchmark::State& state) { office_pages::run_dozavu(state, "odt", dozavu::Format::Odt); }
BENCHMARK(BM_DozavuOdt300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PandocOdt300Pages(benchmark::State& state) { office_pages::run_pandoc(state, "odt"); }
BENCHMARK(BM_PandocOdt300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
