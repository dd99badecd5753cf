/*
 * Finds a model's limits and prices in a fixed table and turns token counts into a cost. A lookup
 * cannot fail, since an unlisted id gets default figures, and its result is meant to be passed on
 * to the cost calculation. No state is kept.
 */
#include "llm/modelinfo.hpp"

#include <string>

namespace modelinfo {

namespace {

struct Row {
  std::string_view id;
  ModelInfo info;
};

// Values follow the field order of ModelInfo: context, input, output, cache read, cache write.
// Matching is exact, so a dated id needs its own row beside the short one.
constexpr Row kTable[] = {
    {"o1", {200000, 15.0, 60.0, 7.5, 15.0}},
    {"o3-mini", {200000, 1.1, 4.4, 0.55, 1.1}},
    {"gpt-4o", {128000, 2.5, 10.0, 1.25, 2.5}},
    {"gpt-4o-mini", {128000, 0.15, 0.6, 0.075, 0.15}},
    {"gpt-4.1", {1047576, 2.0, 8.0, 0.5, 2.0}},
    {"gpt-4.1-mini", {1047576, 0.4, 1.6, 0.1, 0.4}},
    {"gpt-4.1-nano", {1047576, 0.1, 0.4, 0.025, 0.1}},
    {"gemini-2.5-pro", {1048576, 1.25, 10.0, 0.31, 1.25}},
    {"gemini-2.5-flash", {1048576, 0.3, 2.5, 0.03, 0.3}},
    {"deepseek-chat", {1000000, 0.14, 0.28, 0.0028, 0.14}},
    {"deepseek-reasoner", {1000000, 0.14, 0.28, 0.0028, 0.14}},
    {"deepseek-v4-flash", {1000000, 0.14, 0.28, 0.0028, 0.14}},
    {"deepseek-v4-pro", {1000000, 0.435, 0.87, 0.003625, 0.435}},
    {"claude-sonnet-4", {1000000, 3.0, 15.0, 0.3, 3.75}},
    {"claude-sonnet-4-20250514", {1000000, 3.0, 15.0, 0.3, 3.75}},
    {"claude-opus-4-20250514", {200000, 15.0, 75.0, 1.5, 18.75}},
    {"claude-3-5-sonnet-20241022", {200000, 3.0, 15.0, 0.3, 3.75}},
    {"claude-3-5-sonnet-20240620", {200000, 3.0, 15.0, 0.3, 3.75}},
    {"claude-3-5-haiku-20241022", {200000, 0.8, 4.0, 0.08, 1.0}},
};

// Nonzero prices, so usage of an unlisted model still shows an estimated cost.
constexpr ModelInfo kDefault{1000000, 2.0, 8.0, 0.5, 2.0};

double per_million(uint64_t tokens, double price) {
  return static_cast<double>(tokens) / 1'000'000.0 * price;
}

// Stops at 0, where plain unsigned subtraction would wrap to a huge count.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

ModelInfo lookup(std::string_view model_id) {
  for (const auto& row : kTable)
    if (row.id == model_id) return row.info;
  return kDefault;
}

double usage_cost(const llm::LlmUsage& u, const ModelInfo& m) {
  // `input` is taken to include both cache counts. With input 1000, cache read 600 and cache write
  // 100, 300 tokens pay the full input price.
  uint64_t uncached = saturating_sub(saturating_sub(u.input, u.cache_read), u.cache_write);
  // Reasoning tokens are part of `output` and are priced with it, never a second time.
  return per_million(u.output, m.output_price) + per_million(uncached, m.input_price) +
         per_million(u.cache_read, m.cache_read_price) + per_million(u.cache_write, m.cache_write_price);
}

}  // namespace modelinfo
