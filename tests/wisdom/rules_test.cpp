// Slugs, proposal artifacts, the correction keyword test, review-reply reading, promotion of
// corrections and the durable-rules block over real rule files.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "wisdom/rules.hpp"
#include "wisdom/scribe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wisdom;

// Pins the text rules of the wisdom code with tables of input and expected output, then runs the
// rules hint over real files. The functions form a chain: the keyword test picks messages,
// parse_analysis reads the reviewer's reply, promote counts sightings and turns a repeated
// correction into a proposal, and slugify names the artifact. Most tests need only strings or an
// in-memory WisdomStore; the RulesHint tests work in a directory of their own.
TEST(WisdomSlug, Table) {
  const std::string persian = "\u0647\u0645\u06cc\u0634\u0647 \u0641\u0627\u0631\u0633\u06cc";
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"Never modify package-lock.json by hand.", "never-modify-package-lock-json-by-hand"},
      {"--Hello, World!!", "hello-world"},
      {"   --Hello, World!!", "hello-world"},
      {"!!!", "wisdom-rule"},
      {"", "wisdom-rule"},
      {persian + "!", "\u0647\u0645\u06cc\u0634\u0647-\u0641\u0627\u0631\u0633\u06cc"},
      {"\u00c9t\u00e9 Plage", "\u00c9t\u00e9-plage"},  // only ASCII capitals are lowered
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
  // The first of two limits: at most 80 characters.
  EXPECT_EQ(slugify(std::string(100, 'a')).size(), 80u);
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\u0641";  // two bytes each
  std::string three;
  for (int i = 0; i < 80; ++i) three += "\u0915";  // three bytes each
  // The second limit is in bytes. Eighty characters of three bytes would take 240; the result
  // keeps 66 whole ones, 66 * 3 = 198, since a 67th would reach 201. The cut never splits a
  // character.
  EXPECT_EQ(slugify(three).size(), 198u);
  // 80 * 2 = 160 bytes, so the character limit is reached but the byte limit is not.
  EXPECT_EQ(slugify(wide).size(), 160u);
  // The slug would be 79 letters, a hyphen and `b`. The cut at 80 leaves the hyphen last, and it
  // is then removed.
  EXPECT_EQ(slugify(std::string(79, 'a') + " b").size(), 79u);  // no trailing hyphen after the cut
}

// Reuses one correction and changes its category, so the three artifact forms can be compared for
// the same intent.
TEST(WisdomProposal, ArtifactsByCategory) {
  Correction c;
  c.intent = "Never modify package-lock.json by hand.";
  c.category = "rule";
  c.occurrences = 2;
  c.evidence = {{"s", "m", "x", "t"}};
  Proposal rule = build_proposal(c);
  EXPECT_EQ(rule.kind, "rule");
  // Without a trigger the text ends right after the body's blank line. The name is the slug of the
  // intent, and applies_to stays empty.
  EXPECT_EQ(rule.artifact,
            "---\nname: never-modify-package-lock-json-by-hand\ndescription: Never modify package-lock.json by hand.\n"
            "applies_to: \nversion: 1\n---\n\n# Never modify package-lock.json by hand.\n\n"
            "Never modify package-lock.json by hand.\n\n");
  EXPECT_EQ(rule.status, "pending");
  EXPECT_EQ(rule.source, "scribe");
  EXPECT_EQ(rule.action, "create");
  EXPECT_EQ(rule.created_at, rule.updated_at);
  EXPECT_EQ(rule.evidence, c.evidence);

  c.category = "skill";
  c.trigger = "when releasing";
  // A skill has `env: none` where a rule has applies_to and version, and the trigger follows the
  // body as its own paragraph.
  EXPECT_EQ(build_proposal(c).artifact,
            "---\nname: never-modify-package-lock-json-by-hand\ndescription: Never modify package-lock.json by hand.\n"
            "env: none\n---\n\n# Never modify package-lock.json by hand.\n\nNever modify package-lock.json by hand.\n"
            "\n\nTrigger: when releasing\n");
  c.category = "memory";
  c.trigger = "";
  // A memory artifact is the bare intent, without front matter or heading.
  EXPECT_EQ(build_proposal(c).artifact, c.intent);
  // Category names are matched exactly, capitals included, and whatever is not known becomes a
  // rule.
  for (const char* cat : {"Rule", "preference", ""}) {
    c.category = cat;
    EXPECT_EQ(build_proposal(c).kind, "rule") << cat;
  }
  Proposal direct = build_direct_proposal("skill", "Do X", std::nullopt, "because", "retro", std::string("writer"));
  EXPECT_EQ(direct.source, "retro");
  EXPECT_EQ(direct.staff, "writer");
  // The reason of a direct proposal is kept as its single piece of evidence, with an empty session
  // id because no message stands behind it.
  ASSERT_EQ(direct.evidence.size(), 1u);
  EXPECT_EQ(direct.evidence[0].excerpt, "because");
  EXPECT_EQ(direct.evidence[0].session_id, "");
}

// The length is taken after trimming and must be from 4 to 800 characters. The 801-character row
// does contain a keyword, so only its length can refuse it.
TEST(WisdomScribe, KeywordGate) {
  struct Case { std::string text; bool want; };
  const Case cases[] = {
      {"Stop using tabs", true},
      {"hmm, actually fine", true},
      {"my stopwatch broke", true},  // substrings count
      {"dOn'T do that", true},
      {"no", false},
      {"abc", false},                                  // three characters
      {std::string(795, 'x') + " never", false},      // 801 characters
      {std::string(794, 'x') + " never", true},       // 800 characters
      {"   stop   ", true},                             // four after trimming
      {"Please write a poem about cats", false},
  };
  // Only the first 40 characters go into a failure message, since two rows are about 800 long.
  for (const auto& c : cases) EXPECT_EQ(scribe::looks_like_correction(c.text), c.want) << c.text.substr(0, 40);
}

// Shows both ways to read a reply. JSON, even inside other text, gets confidence 0.5 when none is
// usable and is durable only on a real `true`. Any other text becomes the intent itself, stripped
// of quotes or backticks, as a durable rule with confidence 0.4. Nothing is returned when no text
// is left.
TEST(WisdomScribe, ParseAnalysisTable) {
  struct Case {
    std::string reply;
    std::optional<scribe::Analysis> want;
  };
  const Case cases[] = {
      {R"(Sure: {"durable":true,"intent":"Use tabs.","category":"skill","trigger":"","confidence":1} ok)",
       scribe::Analysis{"Use tabs.", "skill", std::string(""), true, 1.0f}},
      {R"({"durable":true,"intent":"Use tabs.","category":"Skill"})",
       scribe::Analysis{"Use tabs.", "rule", std::nullopt, true, 0.5f}},
      {R"({"intent":"Use tabs."})", scribe::Analysis{"Use tabs.", "rule", std::nullopt, false, 0.5f}},
      {R"({"durable":"yes","intent":3,"trigger":null,"confidence":"high"})",
       scribe::Analysis{"", "rule", std::nullopt, false, 0.5f}},
      {"\"Always answer in English.\"", scribe::Analysis{"Always answer in English.", "rule", std::nullopt, true, 0.4f}},
      {"`  Prefer short names  `", scribe::Analysis{"Prefer short names", "rule", std::nullopt, true, 0.4f}},
      {"} reversed {", scribe::Analysis{"} reversed {", "rule", std::nullopt, true, 0.4f}},
      {"\"\"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scribe::parse_analysis(c.reply), c.want) << c.reply;
}

TEST(WisdomScribe, TokenJaccard) {
  // Capitals and punctuation do not count, so both sides have the same three tokens.
  EXPECT_FLOAT_EQ(scribe::token_jaccard("Never use tabs", "never USE tabs!"), 1.0f);
  EXPECT_FLOAT_EQ(scribe::token_jaccard("use tabs", "prefer spaces"), 0.0f);
  // With no tokens on either side the result is 0 and not a division by zero, so very short texts
  // never count as alike, even when equal.
  EXPECT_FLOAT_EQ(scribe::token_jaccard("a b c", "a b c"), 0.0f);  // no token of 3 bytes
  // Two shared tokens out of four distinct ones: 2 / 4 = 0.5.
  EXPECT_FLOAT_EQ(scribe::token_jaccard("alpha beta gamma", "alpha beta delta"), 0.5f);
}

// promote returns an id only on the sighting that creates the proposal. However low the setting,
// one sighting is never enough: a minimum of 1 still needs two.
TEST(WisdomScribe, PromotionTable) {
  const std::string intent = "Never modify package-lock.json by hand.";
  struct Case { uint32_t min_rep; uint32_t sightings_needed; };
  for (auto c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 3}}) {
    WisdomStore store;
    std::optional<std::string> id;
    uint32_t n = 0;
    // The bound of five ends the loop if promote never returns an id, and the count check below
    // then fails.
    while (!id && n < 5) {
      ++n;
      // The row for 0 is passed as 1, so the first two rows make the same calls.
      id = scribe::promote(store, intent, "rule", 0.9f, std::nullopt, "msg", "s", "m" + std::to_string(n),
                           c.min_rep == 0 ? 1 : c.min_rep);
    }
    EXPECT_EQ(n, c.sightings_needed) << "min_repetitions " << c.min_rep;
    ASSERT_EQ(store.corrections.size(), 1u);
    // A promoted correction stays in the store, marked as resolved.
    EXPECT_TRUE(store.corrections[0].resolved);
    ASSERT_EQ(store.proposals.size(), 1u);
    EXPECT_EQ(store.proposals[0].id, *id);
    EXPECT_EQ(store.proposals[0].occurrences, n);
  }

  // A like intent joins the correction (confidence averaged); an unrelated one stays apart.
  WisdomStore store;
  // A minimum of 5 keeps these calls from creating a proposal, so only the joining is under test.
  scribe::promote(store, "Never use tabs in python files", "rule", 1.0f, std::nullopt, "a", "s", "1", 5);
  // Shares five of six tokens with the first, as `in` is too short to count: about 0.83, enough to
  // join despite the different category.
  scribe::promote(store, "never use tabs in python files please", "skill", 0.5f, std::nullopt, "b", "s", "2", 5);
  scribe::promote(store, "Answer in Persian", "rule", 1.0f, std::nullopt, "c", "s", "3", 5);
  ASSERT_EQ(store.corrections.size(), 2u);
  EXPECT_EQ(store.corrections[0].occurrences, 2u);
  // (1.0 + 0.5) / 2 = 0.75. The category stays that of the first sighting.
  EXPECT_FLOAT_EQ(store.corrections[0].confidence, 0.75f);
  EXPECT_EQ(store.corrections[0].category, "rule");

  // Evidence stops at twelve entries while the count goes on.
  for (int i = 0; i < 11; ++i)
    scribe::promote(store, "Never use tabs in python files", "rule", 1.0f, std::nullopt, "x", "s", "e", 50);
  // Two earlier sightings plus eleven from the loop.
  EXPECT_EQ(store.corrections[0].occurrences, 13u);
  EXPECT_EQ(store.corrections[0].evidence.size(), 12u);
  // The second entry is still the early one, so new evidence is left out once the list is full and
  // old evidence is not pushed out.
  EXPECT_EQ(store.corrections[0].evidence[1].excerpt, "b");

  // A pending proposal with nearly the same title blocks a second one; the count still grows.
  WisdomStore dup;
  dup.proposals.push_back(build_direct_proposal("rule", intent, std::nullopt, "", "scribe", std::nullopt));
  EXPECT_FALSE(scribe::promote(dup, intent, "rule", 1.0f, std::nullopt, "x", "s", "1", 2));
  // The second sighting reaches the minimum, so only the pending proposal can be what stops it.
  EXPECT_FALSE(scribe::promote(dup, intent, "rule", 1.0f, std::nullopt, "x", "s", "2", 2));
  EXPECT_EQ(dup.corrections[0].occurrences, 2u);
  EXPECT_EQ(dup.proposals.size(), 1u);
}

class RulesHint : public testing_support::DataDirTest {
 protected:
  // Creates the folder on first use, which lets a test check the hint before the folder exists.
  // Writing the same name again replaces the file.
  void write_rule(const std::string& name, const std::string& text) {
    fs::create_directories(rules_dir(dir()));
    std::ofstream(rules_dir(dir()) / name) << text;
  }
};

TEST_F(RulesHint, AppliesToAndNames) {
  EXPECT_EQ(rules_system_hint(dir(), "main"), "");  // no folder: nothing, not even the header
  // Agents are listed with commas, and `Researcher` must match the agent `researcher` whatever the
  // capitals.
  write_rule("style.md", "---\nname: Style\napplies_to: writer, Researcher\n---\nKeep it short.\n");
  // Without front matter a rule takes its name from the file and applies to all agents.
  write_rule("tone.md", "Be polite.\nAlways.\n");
  write_rule("notes.txt", "ignored");
  // A body of only spaces gives no line, even though the front matter names the rule.
  write_rule("empty.md", "---\nname: empty\n---\n   \n");
  const std::string main_hint = rules_system_hint(dir(), "main");
  // rfind from position 0 is a prefix test. The closing `===` straight after `tone` proves that
  // the writer's rule, the text file and the empty rule were all left out.
  EXPECT_EQ(main_hint.rfind("\n\n" + std::string(kRulesHeader) + "\n- tone: Be polite. Always.\n===", 0), 0u)
      << main_hint;
  const std::string r = rules_system_hint(dir(), "researcher");
  EXPECT_NE(r.find("- Style: Keep it short."), std::string::npos);
  EXPECT_NE(r.find("- tone: Be polite. Always."), std::string::npos);
}

TEST_F(RulesHint, TenRulesThenACount) {
  for (int i = 0; i < 11; ++i) write_rule("r" + std::to_string(i) + ".md", "Rule number " + std::to_string(i));
  const std::string hint = rules_system_hint(dir(), "main");
  size_t lines = 0;
  // Counts rule lines only; the closing line starts with `- +`, so it does not match.
  for (size_t p = hint.find("\n- r"); p != std::string::npos; p = hint.find("\n- r", p + 1)) ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_NE(hint.find("\n- +1 more rules in " + rules_dir(dir()).string() + "\n==="), std::string::npos) << hint;

  // Long bodies are cut at 200 characters and the list stops before 2000 characters.
  for (int i = 0; i < 11; ++i) write_rule("r" + std::to_string(i) + ".md", std::string(300, 'z'));
  const std::string cut = rules_system_hint(dir(), "main");
  EXPECT_NE(cut.find(std::string(200, 'z') + "...\n"), std::string::npos);
  // A line takes about 210 characters with its name and dots, so nine come to 1890 and a tenth
  // would pass 2000. Eleven rules less nine leaves two, so the length limit applies here before
  // the limit of ten.
  EXPECT_NE(cut.find("\n- +2 more rules in "), std::string::npos) << cut;  // nine lines of ~210 fit in 2000
}

}  // namespace
