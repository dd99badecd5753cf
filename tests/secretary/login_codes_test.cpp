// The one-time code readers (phone texts and typed answers) and the phone's texts read through
// the real plugin manager from a plugin service started for the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_state/app_state.hpp"
#include "phone_fixture.hpp"
#include "secretary/login/codes.hpp"
#include "secretary/ops/login_texts.hpp"
#include "test_support.hpp"

namespace {

using secretary::login::code_runs;
using secretary::login::CodeRun;
using secretary::login::entry_code;
using secretary::login::longest_code_run;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(LoginCodes, RunsAreFourToEightDigitsOfAnyDigitBlockAtCharacterIndices) {
  // The nine-digit run is dropped whole rather than cut to eight, and 123 is too short to count.
  // Indices start at 0, so "a " puts the first run at 2, and 56789012 begins at 10.
  EXPECT_EQ(code_runs("a 1234 bb 56789012 c 123456789 d 123"),
            (std::vector<CodeRun>{{2, "1234"}, {10, "56789012"}}));
  // Persian and Arabic-Indic digits, counted as one character each.
  EXPECT_EQ(code_runs("\u06A9\u062F \u06F1\u06F2\u06F3\u06F4\u06F5 \u0661\u0662\u0663\u0664"),
            (std::vector<CodeRun>{{3, "12345"}, {9, "1234"}}));
  EXPECT_EQ(code_runs("code 4321"), (std::vector<CodeRun>{{5, "4321"}}));  // at the very end
  EXPECT_TRUE(code_runs("").empty());
}

TEST(LoginCodes, EntryCodeTable) {
  struct Row {
    std::string text;
    bool candidate;
    std::optional<std::string> code;
  };
  // With candidate false the result is empty even when a keyword stands beside a run. With it true
  // the run nearest the keyword wins: in "Order 556677, your code is 4821" the keyword starts 13
  // characters after the start of the first run and 8 before the second, so 4821 is taken. Without
  // a keyword a lone run is enough, but two runs are ambiguous and give nothing.
  const std::vector<Row> rows = {
      {"\u06F1\u06F2\u06F3\u06F4\u06F5", true, "12345"},
      {"Your code 4821 for order 556677", true, "4821"},
      {"Order 556677, your code is 4821", true, "4821"},
      {"Two runs 1111 and 222222 without a keyword", true, std::nullopt},
      {"One run 222222 without a keyword", true, "222222"},
      {"Call 09121234567 now", true, std::nullopt},  // a phone number is never cut
      {"code 123456789", true, std::nullopt},
      {"1111 code 2222", true, "1111"},  // equal distance: the earlier run
      {"Your CODE: 7788 (ref 99001122)", true, "7788"},  // lower-cased before the search
      {"\u06A9\u062F \u062A\u0627\u06CC\u06CC\u062F \u06F9\u06F8\u06F7\u06F6 \u0634\u0645\u0627\u0631\u0647 \u06F1\u06F2\u06F3\u06F4\u06F5\u06F6",
       true, "9876"},
      {"Your code 4821", false, std::nullopt},
      {"passcode 5555 order 66666", true, "5555"},
  };
  for (const auto& r : rows) EXPECT_EQ(entry_code(r.text, r.candidate), r.code) << r.text;
}

TEST(LoginCodes, TheTypedAnswerGivesTheLongestRunTheLastOnATie) {
  // A space ends a run, so "12 345" is two short runs and gives nothing instead of 12345. In "12
  // 3456 x 7890" the two runs of four digits tie and the later one is returned.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"1234 56789", "56789"},    {"1111 2222", "2222"},   {"12 3456 x 7890", "7890"},
      {"\u06F1\u06F2\u06F3\u06F4\u06F5", "12345"},       {"123", std::nullopt},
      {"123456789", std::nullopt}, {"12 345", std::nullopt}, {"12345 678", "12345"},
      {"", std::nullopt}};
  for (const auto& [answer, code] : rows) EXPECT_EQ(longest_code_run(answer), code) << answer;
}

class PhoneTexts : public testing_support::PhoneStateTest {};

TEST_F(PhoneTexts, ThePluginToolGivesThePairsAndEveryFailureGivesNone) {
  // Just the first and the last entry have both fields as strings. The two bad ones between them
  // are skipped without losing the rest of the list.
  phone->set_reply(R"({"ok":true,"result":{"texts":[{"kind":"sms","text":"code 1234"},{"text":"no kind"},)"
                   R"({"kind":"sms","text":5},{"kind":"push","text":"hi"}]}})");
  EXPECT_EQ(secretary::login::phone_recent_texts(*state, 0, 40), (Pairs{{"sms", "code 1234"}, {"push", "hi"}}));
  EXPECT_EQ(secretary::login::phone_recent_texts(*state, 1700000000000, 15), (Pairs{{"sms", "code 1234"}, {"push", "hi"}}));
  auto calls = phone->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], nlohmann::ordered_json({{"limit", 40}}));  // no since_ms at 0
  EXPECT_EQ(calls[1], nlohmann::ordered_json({{"limit", 15}, {"since_ms", 1700000000000}}));

  // A result given as a string holding the object reads the same.
  phone->set_reply(R"({"ok":true,"result":"{\"texts\":[{\"kind\":\"sms\",\"text\":\"x\"}]}"})");
  EXPECT_EQ(secretary::login::phone_recent_texts(*state, 0, 40), (Pairs{{"sms", "x"}}));
  for (const char* reply : {R"({"ok":true,"result":[{"kind":"sms","text":"x"}]})", R"({"ok":false,"error":"no phone"})",
                            R"({"ok":true,"result":{"texts":"none"}})", "not json"}) {
    // The four replies fail at different depths: a bare list where an object is expected, a
    // refused call, a texts value that is no list, and a body that is not JSON.
    phone->set_reply(reply);
    EXPECT_TRUE(secretary::login::phone_recent_texts(*state, 0, 40).empty()) << reply;
  }
}

TEST_F(PhoneTexts, NoPluginDeclaringTheToolGivesNone) {
  std::filesystem::remove_all(phone->folder());
  // This state is made after the folder is gone and in another directory, so no plugin is there to
  // find. It is local to this test, which therefore stops its services itself.
  auto fresh = app_state::AppState::new_in_dir(dir() / "other");
  EXPECT_TRUE(secretary::login::phone_recent_texts(*fresh, 0, 40).empty());
  fresh->services.stop_all();
}

}  // namespace
