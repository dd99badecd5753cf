// The action-loop detector: normal forms (checked against sha256sum of the same bytes), the
// repetition thresholds over the 20-action window, page observations and the nudge texts.
#include <gtest/gtest.h>

#include "browser_agent/loop_detector.hpp"
#include "core/process.hpp"

namespace {

using browser_agent::loop_detector::ActionLoopDetector;
using browser_agent::loop_detector::compute_action_hash;
using browser_agent::loop_detector::normalize_action_for_hash;
using browser_agent::loop_detector::page_text_prefix;
using browser_agent::loop_detector::PageFingerprint;
using core::json::Json;

// Parsing from text lets a row fix the order of its keys, which the nested cases depend on.
Json obj(const char* text) { return Json::parse(text); }

// Gets the digest from the sha256sum program, so the expected hashes do not come from the code
// under test. Its output starts with 64 hex digits followed by a file name, which is cut off. If
// the program cannot be run, a failure is recorded and the empty result makes the caller's
// comparison fail too.
std::string sha256sum(const std::string& bytes) {
  core::process::Options o;
  o.argv = {"sha256sum"};
  o.in = core::process::Stdio::Pipe;
  core::process::RunLimits lim;
  lim.input = bytes;
  auto r = core::process::run(o, lim);
  EXPECT_TRUE(r.ok() && r->status.success());
  return r.ok() ? r->out.substr(0, 64) : std::string();
}

// Builds the expected paragraph. The wording changes at 8 and at 12; any smaller count gets the
// mildest text, so pass it only counts that do give a nudge, from 5 up.
std::string repeated(size_t n) {
  std::string rest = n >= 12 ? "If you are making progress with each repetition, keep going. If not, a different approach "
                               "might get you there faster."
                     : n >= 8 ? "Are you still making progress with each attempt? If so, carry on. Otherwise, it might be "
                                "worth trying a different approach."
                              : "If this is intentional and making progress, carry on. If not, it might be worth "
                                "reconsidering your approach.";
  return "Heads up: you have repeated a similar action " + std::to_string(n) + " times in the last 20 actions. " + rest;
}

std::string unchanged(size_t n) {
  return "The page content has not changed across " + std::to_string(n) +
         " consecutive actions. Your actions might not be having the intended effect. It could be worth trying a "
         "different element or approach.";
}

TEST(LoopDetector, NormalFormsAndTheirHashes) {
  struct Case {
    const char* action;
    Json params;
    std::string form;
  };
  // The byte 0xFF never occurs in UTF-8, so arguments holding it cannot be written as JSON. The
  // normal form then has nothing after the bar.
  const std::string bad_utf8 = "\xff";
  // Named forms keep only the fields that matter: a click is its target, and a target that is not
  // a string counts as empty. A scroll without a direction, or with one that is not a string,
  // becomes "down", but "UP" keeps its case. Under the general rule null entries are left out, and
  // arguments that are not an object become "{}". Prefixed names such as "browser_click" share the
  // form of the short name.
  const Case cases[] = {
      {"click", obj(R"({"target":"CSS:#A","operation":"click","extra":1})"), "click|CSS:#A"},
      {"browser_click", obj(R"({"target":7})"), "click|"},
      // "input" trims Unicode white space and lower-cases fully (dotted capital I, final sigma).
      {"input", obj(R"({"target":"3","text":"\u3000 HeLLo \n"})"), "input|3|hello"},
      {"browser_fill", obj(R"({"target":"3","text":"İ ΟΔΟΣ Σ"})"), "input|3|i\xCC\x87 οδος σ"},
      // The browser tool's "fill" takes the general rule: case is kept, keys are sorted.
      {"fill", obj(R"({"text":"HeLLo","target":"3","operation":"fill"})"),
       R"(fill|{"operation":"fill","target":"3","text":"HeLLo"})"},
      {"scroll", obj(R"({"operation":"scroll"})"), "scroll|down|"},
      {"scroll", obj(R"({"direction":"down"})"), "scroll|down|"},
      {"browser_scroll", obj(R"({"direction":5,"target":"[2]"})"), "scroll|down|[2]"},
      {"scroll", obj(R"({"direction":"UP"})"), "scroll|UP|"},
      {"search", obj(R"({"query":" AbC "})"), "search| abc "},
      {"navigate", obj(R"({"url":"HTTP://X/Y"})"), "navigate|HTTP://X/Y"},
      {"browser_open", Json(nullptr), "navigate|"},
      // "open" of the browser tool: all non-null arguments, top level sorted, nested as they stand.
      {"open", obj(R"({"url":"https://a.test","operation":"open","extra":null})"),
       R"(open|{"operation":"open","url":"https://a.test"})"},
      {"eval", obj(R"({"b":1,"a":{"y":[1,{"d":2,"c":3}],"x":2}})"), R"(eval|{"a":{"y":[1,{"d":2,"c":3}],"x":2},"b":1})"},
      {"eval", obj(R"({"k":"q\"b\\\n\u0001é/"})"), "eval|{\"k\":\"q\\\"b\\\\\\n\\u0001é/\"}"},
      {"tab_list", Json::array({1, 2}), "tab_list|{}"},
      {"", Json::object(), "|{}"},
      {"eval", Json{{"js", bad_utf8}}, "eval|"},
  };
  for (const auto& c : cases) {
    std::string form = normalize_action_for_hash(c.action, c.params);
    // The replacing error handler is needed for the message alone: a plain dump throws on the row
    // with the invalid byte.
    EXPECT_EQ(form, c.form) << c.action << " " << c.params.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The hash is the first 12 hex digits of the SHA-256. It is compared with the digest of the
    // expected form, not of the computed one, so it also shows that the hash is taken over that
    // very form.
    EXPECT_EQ(compute_action_hash(c.action, c.params), sha256sum(c.form).substr(0, 12)) << c.form;
  }
  // Whatever else they carry, equal named forms hash equal; key order only counts when nested.
  EXPECT_EQ(compute_action_hash("click", obj(R"({"target":"5","x":1})")), compute_action_hash("click", obj(R"({"target":"5"})")));
  // Targets are compared with their case, since selectors that differ in case may mean different
  // elements.
  EXPECT_NE(compute_action_hash("click", obj(R"({"target":"a"})")), compute_action_hash("click", obj(R"({"target":"A"})")));
  EXPECT_EQ(compute_action_hash("type", obj(R"({"a":1,"b":2})")), compute_action_hash("type", obj(R"({"b":2,"a":1})")));
  EXPECT_NE(compute_action_hash("type", obj(R"({"n":{"a":1,"b":2}})")),
            compute_action_hash("type", obj(R"({"n":{"b":2,"a":1}})")));
  EXPECT_NE(compute_action_hash("fill", obj(R"({"target":"1","text":"Ab"})")),
            compute_action_hash("fill", obj(R"({"target":"1","text":"ab"})")));
  EXPECT_EQ(compute_action_hash("input", obj(R"({"target":"1","text":" Ab"})")),
            compute_action_hash("input", obj(R"({"target":"1","text":"ab "})")));
  EXPECT_EQ(compute_action_hash("x", Json::object()).size(), 12u);
}

TEST(LoopDetector, RepetitionThresholds) {
  struct Case {
    size_t clicks;
    std::optional<std::string> nudge;
  };
  // Each count sits on or next to a threshold: 4 gives nothing, 5 the first text, 8 and 12 the
  // firmer ones. After 25 clicks the text says 20, because the window has forgotten the first
  // five.
  const Case cases[] = {{1, std::nullopt}, {4, std::nullopt}, {5, repeated(5)},  {7, repeated(7)},
                        {8, repeated(8)},  {11, repeated(11)}, {12, repeated(12)}, {25, repeated(20)}};
  for (const auto& c : cases) {
    ActionLoopDetector d;
    for (size_t i = 0; i < c.clicks; ++i) d.record_action("click", obj(R"({"target":"3"})"));
    EXPECT_EQ(d.get_nudge_message(), c.nudge) << c.clicks;
    EXPECT_EQ(d.recent_action_hashes().size(), std::min<size_t>(c.clicks, 20));
  }
}

TEST(LoopDetector, TheWindowHoldsTheLastTwentyActions) {
  ActionLoopDetector d;
  for (int i = 0; i < 5; ++i) {
    d.record_action("click", obj(R"({"target":"3"})"));
    // A different script each time gives each eval its own hash, so only the clicks add up.
    d.record_action("eval", Json{{"js", std::to_string(i)}});
  }
  EXPECT_EQ(d.max_repetition(), 5u);
  // A quite different action still gets the paragraph: the count is the window's maximum.
  d.record_action("navigate", obj(R"({"url":"https://other.test"})"));
  EXPECT_EQ(d.get_nudge_message(), repeated(5));
  // Twelve more different actions push the first two clicks out of the window.
  for (int i = 0; i < 12; ++i) d.record_action("eval", Json{{"js", "x" + std::to_string(i)}});
  // Ten alternating actions, one navigate and twelve evals make 23. The window of 20 drops the
  // oldest three, which are click, eval, click, and so three of the five clicks remain.
  EXPECT_EQ(d.max_repetition(), 3u);
  EXPECT_EQ(d.get_nudge_message(), std::nullopt);
}

TEST(LoopDetector, PageObservations) {
  ActionLoopDetector d;
  // The first observation has nothing to be compared with, so it does not count as unchanged.
  d.record_page_state("", "same", 4);
  EXPECT_EQ(d.consecutive_unchanged(), 0u);
  // Five observations so far make four unchanged ones, one short of the threshold.
  for (int i = 0; i < 4; ++i) d.record_page_state("", "same", 4);
  EXPECT_EQ(d.get_nudge_message(), std::nullopt);
  d.record_page_state("", "same", 4);
  EXPECT_EQ(d.consecutive_unchanged(), 5u);
  // Six observations were recorded, but the history keeps only five. The unchanged count is
  // therefore a counter of its own and not the length of the history.
  EXPECT_EQ(d.page_history().size(), 5u);
  EXPECT_EQ(d.get_nudge_message(), unchanged(5));
  // Same text but another length (a prefix of a longer result) counts as a change.
  d.record_page_state("", "same", 5);
  EXPECT_EQ(d.consecutive_unchanged(), 0u);
  // A new address resets the count even when text and length are the same. This observation is
  // also the base for the five equal ones below.
  d.record_page_state("u", "same", 5);
  EXPECT_EQ(d.consecutive_unchanged(), 0u);

  // Both conditions: the repetition paragraph, a blank line, then the page paragraph.
  for (int i = 0; i < 5; ++i) {
    // Five equal actions and five unchanged pages bring both counts to their threshold in the same
    // round.
    d.record_action("snapshot", obj(R"({"operation":"snapshot"})"));
    d.record_page_state("u", "same", 5);
  }
  EXPECT_EQ(d.get_nudge_message(), repeated(5) + "\n\n" + unchanged(5));

  // The length is handed in and not measured from the text, which is how the equal texts above
  // could differ in length. The page hash keeps 16 hex digits, four more than an action hash.
  auto fp = PageFingerprint::from_browser_state("https://a.test", "page text", 9);
  EXPECT_EQ(fp.dom_hash, sha256sum("page text").substr(0, 16));
  EXPECT_EQ(fp.url, "https://a.test");
  EXPECT_EQ(fp.text_length, 9u);
}

TEST(LoopDetector, PagePrefixEndsOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    size_t want;
  };
  // The limit is 4000 bytes. After 3998 letters the three-byte character would end at byte 4001,
  // so it is left out whole and 3998 bytes remain. After 3997 it ends exactly at 4000 and is kept.
  const Case cases[] = {
      {std::string(3999, 'a') + euro + "tail", 3999},  // the 3-byte character straddles byte 4000
      {std::string(3998, 'a') + euro + "tail", 3998},
      {std::string(3997, 'a') + euro + "tail", 4000},
      {std::string(4100, 'a'), 4000},
      {"short", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(page_text_prefix(c.text).size(), c.want);
}

}  // namespace
