// DOCX conversion speed: a 300-page document through `dozavu::to_markdown_bytes`, against
// Debian's `pandoc -f docx -t gfm` on the same file (see office_pages.hpp).
#include "office_pages.hpp"

namespace {

void BM_DozavuDocx300Pages(benchmark::State& state) { office_pages::run_dozavu(state, "docx", dozavu::Format::Docx); }
BENCHMARK(BM_DozavuDocx300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PandocDocx300Pages(benchmark::State& state) { office_pages::run_pandoc(state, "docx"); }
BENCHMARK(BM_PandocDocx300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
