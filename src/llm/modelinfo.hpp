// Built-in facts about models that providers do not send: context window and prices per
// million tokens, looked up by exact model id, and the price of one call's usage.
// Self-contained: depends only on the plain usage record.
#pragma once

#include <cstdint>
#include <string_view>

#include "llm/usage.hpp"

namespace modelinfo {

struct ModelInfo {
  uint64_t context_limit = 0;
  double input_price = 0;
  double output_price = 0;  // also the price of reasoning tokens (a part of output)
  double cache_read_price = 0;
  double cache_write_price = 0;
};

// Exact, case-sensitive match on the whole id; any other id gets the default row.
ModelInfo lookup(std::string_view model_id);

// Cost of one call: uncached input, output (reasoning included), cache reads and cache
// writes, each token priced once.
double usage_cost(const llm::LlmUsage& usage, const ModelInfo& info);

}  // namespace modelinfo
