// Readers of the extraction model's replies: the first JSON object in a reply, the
// memories it proposes and the merge decisions it gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace memory_extract {

using core::json::Json;

struct ExtractedMemory {
  std::string kind;
  std::string body;
  bool operator==(const ExtractedMemory&) const = default;
};

enum class Decision { Store, Merge, Skip };

// The first brace-balanced span of the text that parses as JSON (braces inside JSON strings
// do not count); "no JSON in extractor response" when there is none.
core::Result<Json> extract_json_object(std::string_view text);
// The memories of the reply's `memories` array (kinds fact, task, decision, reference,
// preference; blank bodies dropped), or, without such an array, its leaf texts as facts.
core::Result<std::vector<ExtractedMemory>> parse_memories(std::string_view reply);
// Appends one fact "path: text" per non-blank leaf text of the object.
void flatten_leaf_facts(const Json& object, const std::string& prefix, std::vector<ExtractedMemory>& out);
// n decisions, each absent unless a `decisions` element names its position with a
// whole-number `i`.
std::vector<std::optional<Decision>> parse_merge_batch(std::string_view reply, size_t n);

}  // namespace memory_extract
