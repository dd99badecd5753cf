// The page driver's pure rules: cutting, the reply reader, the error tables, phone matching,
// goals and argument pairs of learnt actions, page-change fragments and the judge's helpers.
#include <gtest/gtest.h>

#include <ctime>

#include "core/unicode.hpp"
#include "secretary/drive/actions.hpp"
#include "secretary/drive/fragments.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/drive/reply.hpp"
#include "secretary/drive/text.hpp"
#include "test_support.hpp"

namespace {

using namespace secretary::drive;
using core::json::Json;

// The limit counts characters and the ellipsis comes on top of it, so a cut text is one character
// longer than the limit. A text of exactly the limit is left as it is.
TEST(DriveText, TruncateCountsCharactersAndNeverSplitsASequence) {
  EXPECT_EQ(secretary::drive::truncate("abcdef", 3), "abc\u2026");
  EXPECT_EQ(secretary::drive::truncate("abc", 3), "abc");
  EXPECT_EQ(secretary::drive::truncate("\u0633\u0644\u0645", 2), "\u0633\u0644\u2026");  // three Persian letters
  // With limit 0 a non-empty text becomes the mark alone, while an empty one, which needs no cut,
  // stays empty.
  EXPECT_EQ(secretary::drive::truncate("x", 0), "\u2026");
  EXPECT_EQ(secretary::drive::truncate("", 0), "");
  // A long Persian reply cut to 200 stays valid UTF-8 of 200 letters plus the mark.
  std::string fa;
  // Each letter takes two bytes in UTF-8, so a cut by bytes would give 100 letters in place of
  // 200.
  for (int i = 0; i < 500; ++i) fa += "\u06a9";
  const std::string cut = secretary::drive::truncate(fa, 200);
  EXPECT_TRUE(core::text::is_valid_utf8(cut));
  EXPECT_EQ(core::text::char_count(cut), 201u);
}

TEST(DriveText, ContextOverflowTable) {
  struct Row {
    const char* text;
    bool overflow;
  };
  // The match ignores letter case, and a status of 400 alone is not enough: the third row is an
  // overflow by its words, "bad field" is not.
  for (const Row& r : std::vector<Row>{{"HTTP 413 Payload", true},
                                       {"Http 413", true},
                                       {"HTTP 400: too many input TOKENS", true},
                                       {"request too large for model", true},
                                       {"maximum context length is 8192", true},
                                       {"HTTP 400: bad field", false},
                                       {"connection refused", false}})
    EXPECT_EQ(is_context_overflow_error(r.text), r.overflow) << r.text;
}

TEST(DriveText, PhonesMatchByTheEndOfTheirDigits) {
  // Reduced to digits, 1555010203 ends with 555010203, so a number with its country code matches
  // the same number without it.
  EXPECT_TRUE(phones_match("+1 555 010 203", "555 010 203"));
  EXPECT_TRUE(phones_match("+1 555 010 203", "555-010-203"));
  // Even identical numbers are refused when they are this short, since few digits at the end would
  // match unrelated people. Nine digits are enough in the rows above.
  EXPECT_FALSE(phones_match("1234567", "1234567"));  // 7 digits
  // 02079460123 is not the end of 442079460123: the leading zero of the national form is not
  // removed, so the two do not match.
  EXPECT_FALSE(phones_match("020 794 601 23", "+44 20 794 601 23"));
  // The first number is written in Persian digits, which are not read as the ASCII digits of the
  // second.
  EXPECT_FALSE(phones_match("\u06f0\u06f9\u06f1\u06f2\u06f3\u06f4\u06f5\u06f6\u06f7\u06f8", "0912345678"));
  EXPECT_FALSE(phones_match("", ""));
  EXPECT_TRUE(peer_is_phoneish("+98 912 000 1234"));
  EXPECT_FALSE(peer_is_phoneish("user12345"));
}

TEST(DriveReply, ReaderTable) {
  struct Row {
    std::string reply;
    std::optional<DriveResponse> want;
  };
  const DriveAction click{"click", "12", ""};
  // The reader does not convert types: a numeric target, a null note and the string "true" are
  // refused, though a null action counts as none. Unknown keys are ignored and missing ones take
  // their defaults. The array form lists done, note and action by position; its action may stop
  // before the value.
  const std::vector<Row> rows = {
      {"```json\n{\"done\": false, \"action\": {\"kind\": \"click\", \"target\": \"12\"}}\n```",
       DriveResponse{false, "", click}},
      {"```\n{\"done\": false, \"action\": {\"kind\": \"click\", \"target\": \"12\"}}\n```",
       DriveResponse{false, "", click}},
      {"  {}  ", DriveResponse{}},
      {"{\"done\": true, \"note\": \"ok\", \"action\": {\"kind\": \"press\", \"value\": \"Enter\"}}",
       DriveResponse{true, "ok", DriveAction{"press", "", "Enter"}}},
      {"{\"action\": null}", DriveResponse{}},
      {"{\"action\": {}}", DriveResponse{false, "", DriveAction{}}},
      {"[true, \"n\", [\"fill\", \"3\"]]", DriveResponse{true, "n", DriveAction{"fill", "3", ""}}},
      {"{\"done\": false, \"extra\": 1}", DriveResponse{}},
      {"```JSON\n{}\n```", std::nullopt},                    // only the lower-case tag is a fence
      {"```python\n{}\n```", std::nullopt},
      {"Sure! {\"done\": true}", std::nullopt},              // prose before
      {"{\"done\": true} done.", std::nullopt},              // prose after
      {"{\"action\": {\"kind\": \"click\", \"target\": 12}}", std::nullopt},
      {"{\"note\": null}", std::nullopt},
      {"{\"done\": \"true\"}", std::nullopt},
      {"{\"done\": true, \"done\": false}", std::nullopt},  // a key twice
      {"[true, \"n\"]", std::nullopt},                      // the array form has all three
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_drive_response(r.reply), r.want) << r.reply;
}

// Non-digits are removed at the two ends and the rest has to be a number above zero. "button 12"
// leaves 12; "12 34" keeps its inner space and fails; "[00]" leaves zero, which is no element
// number.
TEST(DriveReply, UploadIndexStripsBothEnds) {
  EXPECT_EQ(upload_index("[7]"), 7u);
  EXPECT_EQ(upload_index("#12"), 12u);
  EXPECT_EQ(upload_index("button 12"), 12u);
  for (const char* bad : {"0", "", "attach", "12 34", "[00]"}) EXPECT_EQ(upload_index(bad), std::nullopt) << bad;
}

TEST(DriveModel, ThinkingModeTable) {
  struct Row {
    const char* mode;
    std::optional<std::string> effort;
    std::string want_effort;
    bool thinking;
  };
  // Just the exact words "fast" and "accurate" are special; others, such as "Fast" or an empty
  // mode, give "low" whatever the model's effort is. In "accurate" a blank effort becomes "high",
  // while a set one is passed on with its spaces.
  for (const Row& r : std::vector<Row>{{"fast", "high", "none", false},
                                       {"balanced", "high", "low", true},
                                       {"", std::nullopt, "low", true},
                                       {"Fast", std::nullopt, "low", true},
                                       {"accurate", "medium", "medium", true},
                                       {"accurate", " medium ", " medium ", true},
                                       {"accurate", "  ", "high", true},
                                       {"accurate", std::nullopt, "high", true}}) {
    const auto t = thinking_settings(r.mode, r.effort);
    EXPECT_EQ(t.effort, r.want_effort) << r.mode;
    EXPECT_EQ(t.thinking, r.thinking) << r.mode;
  }
}

TEST(DriveModel, UnavailableErrorTable) {
  struct Row {
    std::string text;
    bool unavailable;
  };
  const std::string notice(kUnavailableNotice);
  // The rows fix which sign wins. A fault such as an invalid key beats a timeout in the same text.
  // A text that starts with the notice is an outage whatever follows, but with the notice further
  // in, "unauthorized" wins. Unknown and empty texts are no outage.
  for (const Row& r : std::vector<Row>{{"upstream answered HTTP 503 Service Unavailable", true},
                                       {"HTTP 404: model not found", false},
                                       {"invalid api key; the request timed out", false},
                                       {"read failed: connection reset by peer", true},
                                       {"quota exceeded", false},
                                       {"", false},
                                       {notice + " (invalid api key)", true},
                                       {"sorry: " + notice, true},
                                       {"sorry: " + notice + " (unauthorized)", false},
                                       {"HTTP 429: Rate Limited", true},
                                       {"something odd happened", false}})
    EXPECT_EQ(is_model_unavailable_error(r.text), r.unavailable) << r.text;
}

// Sample action for the tests below. Its arguments are declared as to, text while the goal uses
// text first, so the tests can tell the declared order from the order of use.
secretary::webapp::WebAppAction send_action() {
  secretary::webapp::WebAppAction a;
  a.name = "send_message";
  a.title = "Send";
  a.description = "send a message";
  a.goal = "Write {text} to {to}";
  a.args = {{"to", "recipient", true}, {"text", "message", true}};
  return a;
}

TEST(DriveActions, GoalPlaceholdersExtrasRecipeAndRecipient) {
  secretary::webapp::WebApp app;
  auto a = send_action();
  // A placeholder without an argument is replaced by nothing, which leaves the two spaces after
  // "Write".
  EXPECT_EQ(action_goal(app, a, Json{{"to", "Ali"}}), "Write  to Ali");
  // Arguments that are not declared are added to the goal if they are strings with content: tone
  // stays, the number 3 and the empty string are dropped.
  EXPECT_EQ(action_goal(app, a, Json{{"to", "Ali"}, {"count", 3}, {"empty", ""}, {"tone", "warm"}}),
            "Write  to Ali Additional arguments: tone=warm.");
  // Arguments that are not an object count as none given; the goal is still built.
  EXPECT_EQ(action_goal(app, a, Json("not an object")), "Write  to ");
  // A goal of spaces counts as missing, so title and description take its place.
  a.goal = "   ";
  EXPECT_EQ(action_goal(app, a, Json::object()), "Send: send a message");
  a.goal = "Write {text}";
  // The recipe is trimmed but its placeholders are not filled: {to} comes out as written, while
  // {text} in the goal becomes "hi".
  a.recipe = "  1. open {to}  ";
  EXPECT_EQ(action_goal(app, a, Json{{"text", "hi"}}),
            "Write hi\n\nSHORTCUT RECIPE learned in training \u2014 follow it step by step; only              "
            "re-explore when a step no longer matches the page:\n1. open {to}");
  // Emptied so that the exact comparisons below see the goal without the recipe block.
  a.recipe.clear();
  // The recipient is the saved manager: by letter case, by phone, never without a saved name.
  app.manager_name = " Boss ";
  app.manager_peer = "@Boss";
  // "@boss" matches the saved "@Boss", and the saved name " Boss " is trimmed before it goes into
  // the goal.
  EXPECT_NE(action_goal(app, a, Json{{"to", "@boss"}}).find("under the name \u00abBoss\u00bb"), std::string::npos);
  app.manager_peer = "+1 555 010 203";
  const std::string g = action_goal(app, a, Json{{"to", "555-010-203"}});
  EXPECT_NE(g.find("do NOT re-search the raw number `555-010-203`"), std::string::npos) << g;
  // For another recipient there is no hint. The name is not listed as an extra either, because
  // "to" is a declared argument even when the goal does not use it.
  EXPECT_EQ(action_goal(app, a, Json{{"to", "someone"}}), "Write ");
  app.manager_name = "";
  // The number still matches the saved one, but without a name there is nothing to tell the driver
  // to look for.
  EXPECT_EQ(action_goal(app, a, Json{{"to", "555-010-203"}}), "Write ");
}

TEST(DriveActions, ArgPairsDeclaredFirstThenStringExtras) {
  const auto a = send_action();
  using P = std::pair<std::string, std::string>;
  // Declared arguments are always present and come first: to holds the number 5, not a string, and
  // so becomes empty. Of the extras, count is dropped for the same reason, but an empty string is
  // kept, unlike in action_goal.
  EXPECT_EQ(build_arg_pairs(a, Json{{"extra", ""}, {"text", "hi"}, {"count", 3}, {"to", 5}}),
            (ArgPairs{P{"to", ""}, P{"text", "hi"}, P{"extra", ""}}));
  EXPECT_EQ(build_arg_pairs(a, Json()), (ArgPairs{P{"to", ""}, P{"text", ""}}));
}

TEST(DriveActions, LookupGoalAsksToOpenOnlyWhenTold) {
  const std::string off = lookup_goal("Reza Karimi", false);
  EXPECT_TRUE(off.starts_with("Search the messenger's chat list / contacts for \"Reza Karimi\" \u2014 use the FULL"));
  EXPECT_NE(off.find("Do NOT open any chat"), std::string::npos);
  // The name is repeated in the fixed no-match sentence, which gives the reply for a failed lookup
  // a known form.
  EXPECT_TRUE(off.ends_with("write exactly: no match for Reza Karimi. If multiple rows share a family name, flag "
                            "the ambiguity explicitly."));
  EXPECT_NE(lookup_goal("Karimi", true).find("if EXACTLY ONE row matches, CLICK that row"), std::string::npos);
}

// Builds a fragment with a text and nothing else; its kind stays the default, which renders as
// "text".
DiffFragment fragment(std::string text) {
  DiffFragment f;
  f.text = std::move(text);
  return f;
}

TEST(DriveFragments, RenderIdentityAndUsefulness) {
  DiffFragment badge = fragment("3");
  badge.kind = DiffFragment::Kind::Badge;
  badge.parent_row = "Alice  hello";
  EXPECT_EQ(badge.render(), "diff (kind: badge, text: \"3\")\nparent row: \"Alice  hello\"");
  // The one-character text "3" counts only because the badge says which row it sits in; without
  // the parent row it is useless, as the next check shows.
  EXPECT_TRUE(badge.is_useful());
  badge.parent_row.clear();
  EXPECT_FALSE(badge.is_useful());

  DiffFragment own = fragment(std::string(250, 'a'));
  own.sender_username = "@ali";
  own.own = true;
  own.parent_row = std::string(500, 'r');
  // Two limits apply: the text is cut to 200 characters and the parent row to 400, each with an
  // ellipsis added. The sender and the own-message line stand between them.
  EXPECT_EQ(own.render(), "diff (kind: text, text: \"" + std::string(200, 'a') + "\u2026\")\nsender username: @ali"
                          "\nOWN MESSAGE: this node belongs to the Zaderurud's OWN outgoing message \u2014 an output, "
                          "not an inbound.\nparent row: \"" + std::string(400, 'r') + "\u2026\"");

  // Too short, or made up of digits, dots and colons like a clock time, so no message. A slash or
  // Persian digits do not fall under that rule, which is why the next line's texts count.
  for (const char* t : {"12:45", "ok", "1.2.3", ""}) EXPECT_FALSE(fragment(t).is_useful()) << t;
  for (const char* t : {"hey", "1/2/2024", "\u06f1\u06f2\u06f3"}) EXPECT_TRUE(fragment(t).is_useful()) << t;

  DiffFragment f = fragment("hi there");
  f.sender_id = "u-77";
  f.sender_phone = "+98 912 000 1234";
  // The identity is chosen by rank: the sender's id, then a usable phone, then the username. The
  // steps below take them away one at a time.
  EXPECT_EQ(f.identity(), "u-77");
  f.sender_id.clear();
  // The phone is returned as a plus and digits, without its spaces.
  EXPECT_EQ(f.identity(), "+989120001234");
  f.sender_phone = "0912 000 1234";  // no plus
  // Without the plus the number does not count as an identity, and with no username yet there is
  // nothing left to fall back on.
  EXPECT_EQ(f.identity(), std::nullopt);
  f.sender_username = "@reza";
  EXPECT_EQ(f.identity(), "@reza");
  // A phone of 9 digits and, below, one of 16 are passed over for the username; the one with 12
  // digits was accepted.
  f.sender_phone = "+123 456 789";  // 9 digits
  EXPECT_EQ(f.identity(), "@reza");
  f.sender_phone = "+1234567890123456";  // 16 digits
  EXPECT_EQ(f.identity(), "@reza");
}

TEST(DriveFragments, VerifiedPeerTrustsTheFragmentsOverTheClaim) {
  DiffFragment a = fragment("hello");
  a.sender_username = "@reza";
  DiffFragment b = fragment("again");
  b.sender_phone = "+1 555 010 203";
  // The claim is trimmed and then confirmed by the first fragment's username.
  EXPECT_EQ(verified_peer({a, b}, " @reza "), "@reza");
  // Confirmed through the second fragment's phone by the digit rule, and returned as the claim was
  // written, not in the fragment's form.
  EXPECT_EQ(verified_peer({a, b}, "555-010-203"), "555-010-203");
  EXPECT_EQ(verified_peer({a, b}, "Reza Karimi"), "@reza");  // a display name: the first identity
  // No fragment carries an identity, so the claimed name cannot be confirmed and the result is
  // empty.
  EXPECT_EQ(verified_peer({fragment("x y z")}, "Reza"), "");
  // A missing peer reads as empty; in the next line a string in the place of the boolean makes the
  // whole verdict unreadable.
  EXPECT_EQ(parse_event_verdict("```json\n{\"incoming\": false}\n```")->peer, "");
  EXPECT_FALSE(parse_event_verdict("{\"incoming\": \"yes\"}"));
}

TEST(DriveJudge, LoginFlowKeepsNoValuesAndNoCodes) {
  const std::vector<std::string> history = {
      "fill 4 483920 -> Filled element 4 with 483920",
      "(page shows a code box)",
      "type 9 hunter2 -> Typed hunter2 into element 9",
      "click 5  -> Clicked <button>",
      "SYSTEM: the verification code 483920 arrived on the secretary's phone and was read from its recent "
      "SMS/notification texts \u2014 filled and submitted (\"filled-single\").",
      "USER NOTE: my password is hunter2",
  };
  const auto steps = login_flow_steps(history);
  // Of six entries four remain: the page note in brackets and the user's note are dropped.
  ASSERT_EQ(steps.size(), 4u);
  // The value is cut together with the result text after the arrow, as the result repeats it. A
  // click has no value and keeps its whole line.
  EXPECT_EQ(steps[0], "fill 4 (value not kept)");
  EXPECT_EQ(steps[1], "type 9 (value not kept)");
  EXPECT_EQ(steps[2], "click 5  -> Clicked <button>");
  for (const auto& s : steps) {
    // This matters most for the fourth step, the SYSTEM line, which is kept as a step and so must
    // have the code taken out of its text.
    EXPECT_EQ(s.find("483920"), std::string::npos) << s;
    EXPECT_EQ(s.find("hunter2"), std::string::npos) << s;
  }
  EXPECT_TRUE(login_flow_steps({"(note)", "USER NOTE: x"}).empty());
}

TEST(DriveJudge, SnapshotBlanknessAndElapsedTime) {
  EXPECT_TRUE(snapshot_is_blank(""));
  // The URL and Title lines and bare tags are no content. An indented text line or an element with
  // a label is, as the next two checks show.
  EXPECT_TRUE(snapshot_is_blank("URL: about:blank\nTitle: \n\n<html />\n<body />\n  \n"));
  EXPECT_FALSE(snapshot_is_blank("URL: x\nTitle: y\n\n<p />\n\tWelcome back"));
  EXPECT_FALSE(snapshot_is_blank("URL: x\nTitle: y\n\n[1]<button>Log out</button>"));
  // No time and an unreadable one both count as zero elapsed, not as an error.
  EXPECT_EQ(code_step_elapsed_ms(std::nullopt), 0);
  EXPECT_EQ(code_step_elapsed_ms("yesterday"), 0);
  // An RFC 3339 time 2.5 seconds ago, with milliseconds.
  using namespace std::chrono;
  // Rounded down to whole milliseconds, the precision of the text built below, so the time read
  // back is never later than 2.5 s ago and the lower bound holds.
  const auto ago = floor<milliseconds>(system_clock::now() - milliseconds(2500));
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(ago));
  std::tm tm{};
  // The text ends in Z, so the fields have to be UTC and not local time.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char when[80];
  // The fraction is padded to three digits: 7 ms has to be written .007, since .7 would mean 700
  // ms.
  std::snprintf(when, sizeof when, "%s.%03dZ", buf, int((ago - floor<seconds>(ago)).count()));
  const int64_t ms = code_step_elapsed_ms(std::string(when));
  EXPECT_GE(ms, 2500);
  // The upper bound grows with the time scale, to leave slow machines room between taking the time
  // and reading it.
  EXPECT_LT(ms, 2500 + 5000 * testing_support::kTimeScale);
}

}  // namespace

namespace {

class DriveMemory : public testing_support::DataDirTest {};

// Takes the filtering of login steps through to the stored entry. The first call has nothing worth
// keeping and writes nothing; the second writes one entry for the whole flow.
TEST_F(DriveMemory, RememberLoginFlowStoresNeitherTheCodeNorTheValues) {
  auto mem = memory::MemoryService::open_for(dir(), "default");
  const secretary::webapp::WebAppSpec spec{"bale", "Bale", "https://web.bale.ai", "https://web.bale.ai"};
  // The single entry is a page note, which the filter drops, and an empty list of steps must not
  // leave an entry without content.
  secretary::drive::remember_login_flow(mem, "bale", spec, {"(a page note)"});
  EXPECT_TRUE(mem.list().empty()) << "only page notes: nothing kept";
  secretary::drive::remember_login_flow(
      mem, "bale", spec,
      {"fill 4 483920 -> ok", "click 5  -> Clicked <button>",
       "SYSTEM: the user provided the verification code 483920 \u2014 filled and submitted (\"filled-single\")."});
  const auto entries = mem.list();
  // Exactly one, so the first call added nothing and the three steps of the second were not stored
  // one by one.
  ASSERT_EQ(entries.size(), 1u);
  // The steps are joined with " | " in their order. The code in the SYSTEM line is replaced by
  // "(not kept)", so the sentence still tells that a code was needed at that point.
  EXPECT_EQ(entries[0].body,
            "Login flow that worked for web app bale (Bale): fill 4 (value not kept) | click 5  -> Clicked <button> | "
            "SYSTEM: the user provided the verification code (not kept) \u2014 filled and submitted "
            "(\"filled-single\").");
  EXPECT_EQ(entries[0].body.find("483920"), std::string::npos);
  EXPECT_EQ(entries[0].kind, "reference");
  // The app's id is among the tags, next to two fixed ones, so the entry can be told from the
  // login flow of another app.
  EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"secretary", "bale", "login"}));
}

}  // namespace
