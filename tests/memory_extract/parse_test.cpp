/*
 * Checks how free-form model replies become memories and merge decisions. Both parsers look for a
 * JSON object inside surrounding text and drop unusable items one by one. They differ when no
 * object is found: parse_memories returns an error, while parse_merge_batch returns a list without
 * decisions.
 */
#include <gtest/gtest.h>

#include "memory_extract/parse.hpp"

namespace memory_extract {
namespace {

using M = std::vector<ExtractedMemory>;

TEST(ParseMemories, Table) {
  struct Case {
    const char* reply;
    M want;
  };
  // A missing kind becomes fact, while an unlisted one such as "goal" or the capitalised "Fact"
  // drops the item. An object without a memories array is flattened into facts: nested keys join
  // with a dot, as in home.city, and numbers and blank strings are left out.
  const Case cases[] = {
      {R"({"memories":[{"kind":"Fact","body":"x y"}]})", {}},
      {R"(sure: {"memories":[{"body":"  no kind  "},{"kind":"task","body":"  "},{"kind":"goal","body":"g"}]} ok)",
       {{"fact", "no kind"}}},
      // Braces inside a string do not upset the count; the first object has no memories array.
      {R"({"note":"a {b} c"} {"memories":[]})", {{"fact", "note: a {b} c"}}},
      {R"({oops} then {"memories":[{"body":"kept"}]})", {{"fact", "kept"}}},
      {R"({"project":"atlas","home":{"city":"Tabriz"},"n":3,"langs":["fa"," ",1]})",
       {{"fact", "project: atlas"}, {"fact", "home.city: Tabriz"}, {"fact", "langs: fa"}}},
      {R"({"memories":[1,{"kind":"preference","body":"tabs"}]})", {{"preference", "tabs"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_memories(c.reply);
    ASSERT_TRUE(r.ok()) << c.reply;
    EXPECT_EQ(r.value(), c.want) << c.reply;
  }
  auto none = parse_memories("no object here {");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no JSON in extractor response");
}

TEST(ParseMergeBatch, DecisionsByPosition) {
  using D = std::optional<Decision>;
  // The result has one slot per item, here three. Index 5 is out of range and "2" is a string, so
  // slot 2 stays empty.
  auto d = parse_merge_batch(
      R"({"decisions":[{"i":0,"action":"update"},{"i":1},{"i":5,"action":"skip"},{"i":"2","action":"skip"}]})", 3);
  EXPECT_EQ(d, (std::vector<D>{Decision::Merge, Decision::Store, std::nullopt}));
  // 1.0 is not a whole number; a later decision for the same item wins; -1 is ignored.
  d = parse_merge_batch(
      R"(x {"decisions":[{"i":1.0,"action":"skip"},{"i":0,"action":"skip"},{"i":0,"action":"merge"},{"i":-1}]})", 2);
  EXPECT_EQ(d, (std::vector<D>{Decision::Merge, std::nullopt}));
  EXPECT_EQ(parse_merge_batch("nothing", 2), (std::vector<D>(2)));
  EXPECT_EQ(parse_merge_batch(R"({"decisions":{}})", 1), (std::vector<D>(1)));
}

}  // namespace
}  // namespace memory_extract
