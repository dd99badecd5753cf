// The text-matching core of long-term memory: one tokenizer (stop words, a small suffix
// stemmer), a BM25 scorer, memory ranking with tag, salience and recency factors, token-set
// similarity, kinds, "[[link]]" references and the fallback recall text. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "memory/entry.hpp"

namespace memory {

std::vector<std::string> tokenize(std::string_view text);
// The tokens of `tokenize`, in order, each handed to `fn` and valid only during the call.
void for_each_token(std::string_view text, const std::function<void(std::string_view)>& fn);
std::string stem(std::string_view word);

// (document index, score) pairs with a positive score, best first (stable).
std::vector<std::pair<size_t, float>> bm25_scores(const std::unordered_set<std::string>& query_terms,
                                                  const std::vector<std::vector<std::string>>& docs, float k1,
                                                  float b);
std::vector<std::pair<size_t, float>> bm25_rank_docs(std::string_view query, const std::vector<std::string>& texts,
                                                     float k1, float b);

struct Bm25Retriever {
  float k1 = 1.2f;
  float b = 0.75f;
  float salience_weight = 0.5f;
  float decay_per_day = 0.03f;
  float tag_weight = 0.35f;

  // (memory index, score) pairs, best first.
  std::vector<std::pair<size_t, float>> rank(std::string_view query, const std::vector<MemoryEntry>& memories,
                                             uint64_t now) const;
};

float jaccard(std::string_view a, std::string_view b);
std::string normalize_kind(std::string_view kind);
std::vector<std::string> body_links(std::string_view body);

// The marker of a user-profile memory.
inline constexpr std::string_view kProfileMarker = "user_profile";

// Lines "\n- [kind] preview": profile memories first (unless skipped), then at most
// `limit` ordinary ones by salience and recency, within `max_chars` characters.
std::string recall_fallback(std::vector<MemoryEntry> memories, size_t limit, size_t max_chars, bool skip_profile);

}  // namespace memory
