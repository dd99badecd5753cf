// Token counts of one model call. Every count is a number of tokens, and each token is in
// exactly one priced bucket:
//  - `input` is every prompt token of the call, including those read from or written to
//    the provider's prompt cache (`cache_read` and `cache_write` are parts of it);
//  - `output` is every completion token, including reasoning (`reasoning` is a part of it).
// The stream parser normalises each wire format onto this meaning, so cost and context
// figures never count a token twice.
#pragma once

#include <cstdint>

namespace llm {

struct LlmUsage {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t reasoning = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  bool operator==(const LlmUsage&) const = default;
};

}  // namespace llm
