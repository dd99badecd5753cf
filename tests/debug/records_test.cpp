/*
 * Checks the JSON form of issues and issue reports by exact text, both writing and reading.
 * Hand-built or parsed values go through issue_to_text or to_text and are compared with literal
 * strings, so key order, spacing and number format are part of the contract. The reading tests go
 * the other way, with strings that must parse or must fail, some with a fixed message. The last
 * test checks that copies of a report share no state.
 */
#include <gtest/gtest.h>

#include "debug/records.hpp"

namespace {

using debug::Issue;
using debug::IssueReport;

// Sets file but leaves line unset, so tests can see one optional key present and the other absent.
Issue sample_issue() {
  Issue is;
  is.id = "bf0dcaf88585";
  is.kind = "coverage-gap";
  is.title = "never executed: src/a1.rs";
  is.file = "src/a1.rs";
  is.message = "src/a1.rs has 0% coverage";
  is.signature = "bf0dcaf885859640da610e13";
  is.count = 2;
  is.exemplar = debug::Json::object();
  is.exemplar["pct"] = 0.0;
  return is;
}

TEST(DebugRecords, IssueWritesCompactKeysInOrderAndOmitsAbsentLocation) {
  Issue is = sample_issue();
  EXPECT_EQ(debug::issue_to_text(is),
            R"({"id":"bf0dcaf88585","kind":"coverage-gap","title":"never executed: src/a1.rs","file":"src/a1.rs",)"
            R"("message":"src/a1.rs has 0% coverage","signature":"bf0dcaf885859640da610e13","count":2,)"
            R"("exemplar":{"pct":0.0}})");
  // The two optional keys swap places here: file goes and line comes, which shows that each is
  // left out on its own.
  is.file.reset();
  is.line = 7;
  std::string text = debug::issue_to_text(is);
  EXPECT_EQ(text.find("\"file\""), std::string::npos);
  // Searching for the neighbouring keys too pins the position of line, between title and message.
  EXPECT_NE(text.find(R"("title":"never executed: src/a1.rs","line":7,"message")"), std::string::npos);
  is.line.reset();
  EXPECT_EQ(debug::issue_to_text(is).find("\"line\""), std::string::npos);
}

TEST(DebugRecords, ReportRoundTripsCharacterForCharacter) {
  const std::string empty = R"({"version":1,"clusters":[]})";
  auto r = IssueReport::parse(empty);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->clusters.empty());
  EXPECT_EQ(r->to_text(), empty);

  // Exemplar keys keep the order of the text; Persian text stays UTF-8, not escapes.
  const std::string full =
      R"({"version":1,"clusters":[{"id":"abc","kind":"diagnostic","title":"خطا","line":3,"message":"پیام \"x\"\n",)"
      R"("signature":"s","count":4294967295,"exemplar":{"z":1,"a":[null,true],"m":"ی"}}]})";
  // The count 4294967295 is 2^32 - 1, the largest value accepted; 4294967296 is refused further
  // down.
  auto f = IssueReport::parse(full);
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->clusters[0].message, "پیام \"x\"\n");
  EXPECT_EQ(f->to_text(), full);
}

TEST(DebugRecords, ReadingNullsUnknownKeysAndFailures) {
  auto nulls = debug::parse_issue(
      R"({"id":"a","kind":"k","title":"t","file":null,"line":null,"message":"m","signature":"s","count":1,"note":{"x":1},"exemplar":null})");
  // A null file or line reads as absent and is dropped on writing, as is the unknown note. The
  // exemplar is required, yet null is a valid value for it and is written back.
  ASSERT_TRUE(nulls.ok()) << nulls.error().message;
  EXPECT_FALSE(nulls->file);
  EXPECT_FALSE(nulls->line);
  EXPECT_TRUE(nulls->exemplar.is_null());
  EXPECT_EQ(debug::issue_to_text(*nulls),
            R"({"id":"a","kind":"k","title":"t","message":"m","signature":"s","count":1,"exemplar":null})");

  struct Case {
    const char* text;
    const char* error;  // exact message, or "" for any failure
  };
  const Case issue_cases[] = {
      {R"({"id":"a","kind":"k","title":"t","message":"m","signature":"s","count":1})", "missing field `exemplar`"},
      {R"({"id":"a","id":"b","kind":"k","title":"t","message":"m","signature":"s","count":1,"exemplar":1})",
       "duplicate field `id`"},
      {R"({"id":"a","kind":"k","title":"t","message":"m","signature":"s","count":4294967296,"exemplar":1})", ""},
      {R"({"id":"a","kind":"k","title":"t","message":"m","signature":"s","count":-1,"exemplar":1})", ""},
      {R"({"id":"a","kind":"k","title":"t","message":"m","signature":"s","count":1.5,"exemplar":1})", ""},
      {R"({"id":"a","kind":"k","title":"t","line":"3","message":"m","signature":"s","count":1,"exemplar":1})", ""},
      {R"({"id":"a","kind":"k")", ""},
  };
  for (const auto& c : issue_cases) {
    auto r = debug::parse_issue(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // An empty string ends at its first character, so *c.error is 0 and just the failure itself is
    // required.
    if (*c.error) EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  auto no_version = IssueReport::parse(R"({"clusters":[]})");
  ASSERT_FALSE(no_version.ok());
  EXPECT_EQ(no_version.error().message, "missing field `version`");
  auto no_clusters = IssueReport::parse(R"({"version":1})");
  ASSERT_FALSE(no_clusters.ok());
  EXPECT_EQ(no_clusters.error().message, "missing field `clusters`");
}

TEST(DebugRecords, CopiesAreIndependent) {
  IssueReport a;
  a.clusters.push_back(sample_issue());
  IssueReport b = a;
  // Changes a nested JSON value and an optional string, the two places where a shallow copy would
  // show through in a.
  b.clusters[0].exemplar["pct"] = 5;
  b.clusters[0].file = "other";
  EXPECT_EQ(a.clusters[0].exemplar["pct"], 0.0);
  EXPECT_EQ(*a.clusters[0].file, "src/a1.rs");
}

}  // namespace
