// Tokens, stems, BM25 ranking with its boosts, similarity, kinds, links, list values and
// the fallback recall text.
#include <gtest/gtest.h>

#include <cmath>

#include "memory/entry.hpp"
#include "memory/rank.hpp"

namespace memory {
namespace {

using Tokens = std::vector<std::string>;

TEST(MemoryTokens, TokenizeAndStem) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"I'm a dev", {"dev"}},
      {"Running tests quickly", {"runn", "test", "quickly"}},
      {"v2.0 releases", {"v2", "releas"}},
      {"classes status opened added", {"class", "status", "open", "added"}},
      {"memories boxes notes tags", {"memory", "box", "note", "tag"}},
      {"what is it", {}},
      {"Deploy scripts, deploy_script", {"deploy", "script", "deploy", "script"}},
      // One two-byte Persian letter passes the length test; Unicode letters stay together.
      {"ب کتاب‌ها ÜBER", {"ب", "کتاب", "ها", "über"}},
      // Capitals are lowered before the stop words and the stems; a digit keeps the word whole;
      // a dash that is no word character parts two words.
      {"CITIES libraries Files2 THE foo—bars x", {"city", "library", "files2", "foo", "bar"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

MemoryEntry mem(std::string body, float salience, uint64_t updated, std::vector<std::string> tags = {}) {
  MemoryEntry e;
  e.body = std::move(body);
  e.salience = salience;
  e.updated = updated;
  e.tags = std::move(tags);
  return e;
}

TEST(MemoryRanking, BoostsAndDecay) {
  const uint64_t now = 200 * 86400;
  Bm25Retriever r;
  // Same text, so equal BM25: the factors alone decide.
  struct Case {
    MemoryEntry other;
    float expected_ratio;  // score of `other` / score of the reference
  };
  const MemoryEntry ref = mem("deploy script", 0.0f, now);
  const Case cases[] = {
      {mem("deploy script", 0.0f, now - 100 * 86400), 1.0f / 4.0f},  // 1 + 0.03 x 100 days
      {mem("deploy script", -3.0f, now), 1.0f},                        // negative salience counts as 0
      {mem("deploy script", 1.0f, now), 1.5f},
      {mem("deploy script", 0.0f, now + 5000), 1.0f},  // updated in the future: no decay
  };
  for (const auto& c : cases) {
    auto ranked = r.rank("deploy", {ref, c.other}, now);
    ASSERT_EQ(ranked.size(), 2u);
    float ref_score = 0, other_score = 0;
    for (auto [i, s] : ranked) (i == 0 ? ref_score : other_score) = s;
    EXPECT_NEAR(other_score / ref_score, c.expected_ratio, 1e-4) << c.other.body << " " << c.other.salience;
  }
  // A tag equal to a stemmed query term boosts by 0.35; "notes" as a tag never matches.
  auto tagged = r.rank("notes", {mem("notes", 0, now, {"notes"}), mem("notes", 0, now, {" Note "})}, now);
  ASSERT_EQ(tagged.size(), 2u);
  EXPECT_EQ(tagged[0].first, 1u);
  EXPECT_EQ(r.rank("what is it", {mem("what is it", 1, now)}, now).size(), 0u);
  EXPECT_EQ(r.rank("tea", {mem("deploy", 1, now)}, now).size(), 0u);
}

TEST(MemoryRanking, Bm25OrdersByRelevanceAndKeepsTies) {
  auto ranked = bm25_rank_docs("deploy", {"tea", "deploy deploy", "deploy now", "deploy now"}, 1.2f, 0.75f);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].first, 1u);
  EXPECT_EQ(ranked[1].first, 2u);  // equal scores keep document order
  EXPECT_EQ(ranked[2].first, 3u);
  // idf = ln(1 + (4 - 3 + 0.5) / (3 + 0.5)); doc 1: tf 2, dl = avgdl = 1.75.
  float idf = std::log(1.0f + 1.5f / 3.5f);
  float dl = 2, avg = 7.0f / 4.0f;
  EXPECT_NEAR(ranked[0].second, idf * 2 * 2.2f / (2 + 1.2f * (0.25f + 0.75f * dl / avg)), 1e-5);
}

TEST(MemoryText, SimilarityKindsLinksAndLists) {
  EXPECT_EQ(jaccard("", "x y"), 1.0f);
  EXPECT_EQ(jaccard("", "deploy script"), 0.0f);
  EXPECT_EQ(jaccard("deploy script", "deploy scripts"), 1.0f);
  EXPECT_NEAR(jaccard("deploy script tools", "deploy script"), 2.0f / 3.0f, 1e-6);
  EXPECT_EQ(normalize_kind("  Decision "), "decision");
  EXPECT_EQ(normalize_kind("note"), "fact");
  EXPECT_EQ(normalize_kind(""), "fact");
  EXPECT_EQ(body_links("see [[a b]] and [[a b]] and [[ ]] and [[x"), Tokens{"a-b"});
  EXPECT_EQ(body_links("[[Project Plan]] [[ü/x]]"), (Tokens{"Project-Plan", "--x"}));
  EXPECT_EQ(parse_list_items(R"( "a", 'b' , , "c,d" )"), (Tokens{"a", "b", "c", "d"}));
}

TEST(MemoryText, RecallFallback) {
  std::vector<MemoryEntry> all;
  for (int i = 0; i < 5; ++i) {
    auto e = mem("ordinary " + std::to_string(i), static_cast<float>(i), 100);
    e.kind = "fact";
    all.push_back(e);
  }
  auto profile = mem("user_profile: likes tea", 0.1f, 1);
  profile.kind = "preference";
  all.push_back(profile);
  EXPECT_EQ(recall_fallback(all, 2, 1000, false),
            "\n- [preference] user_profile: likes tea\n- [fact] ordinary 4\n- [fact] ordinary 3");
  EXPECT_EQ(recall_fallback(all, 2, 1000, true), "\n- [fact] ordinary 4\n- [fact] ordinary 3");
  EXPECT_EQ(recall_fallback(all, 0, 1000, true), "\n- [fact] ordinary 4");  // a limit of 0 counts as 1
  EXPECT_EQ(recall_fallback(all, 2, 10, false), "");
  // Equal salience: the newer one first.
  EXPECT_EQ(recall_fallback({mem("old", 1, 5), mem("new", 1, 9)}, 1, 100, false), "\n- [fact] new");
}

}  // namespace
}  // namespace memory
