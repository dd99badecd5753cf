// The engine interface's target parser, the snapshot text and the bridge call's decoding.
#include <gtest/gtest.h>

#include <thread>

#include "browser_agent/adapter/backend.hpp"
#include "browser_agent/adapter/bridge.hpp"
#include "browser_agent/adapter/snapshot_text.hpp"
#include "browser_agent/adapter/webview_backend.hpp"
#include "test_support.hpp"

namespace {

using browser_agent::adapter::resolve_target_index;
using core::json::Json;

// The rows fix an order: outer white space goes first, then opening brackets, then at-signs, and
// then the leading digits are read and what follows is ignored. So "[@12]" gives 12, while "@[12]"
// leaves a bracket where a digit must stand and gives no value.
TEST(ResolveTargetIndex, ReadsTheAcceptedFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    // No value means the text was refused. A number too large for 64 bits is refused too, neither
    // wrapped nor clamped, while the largest one that fits is accepted.
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"12", 12},     {"[12]", 12},      {"  [12]  ", 12}, {"@12", 12},        {"[@12]", 12},
      {"12abc", 12},  {"[[12", 12},      {" @@7", 7},      {"@[12]", std::nullopt}, {"abc", std::nullopt},
      {"-3", std::nullopt}, {"+4", std::nullopt}, {"", std::nullopt}, {"[ 7]", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_target_index(c.text), c.want) << c.text;
}

TEST(SnapshotText, RendersAFixtureCaptureByteForByte) {
  auto capture = core::json::parse(testing_support::read_file(std::string(TOLVANE_TEST_DATA) + "/golden/capture.json"));
  ASSERT_TRUE(capture);
  std::string want = testing_support::read_file(std::string(TOLVANE_TEST_DATA) + "/golden/capture.txt");
  // The comparison is exact, so line ends and a final newline in the stored text count as well.
  EXPECT_EQ(browser_agent::adapter::snapshot_to_string::render(*capture), want);
}

TEST(SnapshotText, ShortOutputsGetTheEmptyPageNotice) {
  const std::string notice = "(empty — page may still be loading; try snapshot again)";
  // Missing fields print as empty values, and a null tree is treated like a missing one.
  EXPECT_EQ(browser_agent::adapter::snapshot_to_string::render(Json::object()), "URL: \nTitle: \n" + notice);
  EXPECT_EQ(browser_agent::adapter::snapshot_to_string::render(
                Json{{"url", "http://127.0.0.1/"}, {"title", "x"}, {"tree", nullptr}}),
            "URL: http://127.0.0.1/\nTitle: x\n" + notice);
  // A long address alone is enough to leave the notice out.
  std::string url = "http://127.0.0.1:8080/" + std::string(40, 'a');
  // The text with the short address above is 32 bytes long and gets the notice; this one has 76
  // bytes and does not.
  EXPECT_EQ(browser_agent::adapter::snapshot_to_string::render(Json{{"url", url}}), "URL: " + url + "\nTitle: \n");
}

TEST(BridgeCall, DecodesWrappedAndPlainJsonAlike) {
  // The wrapped form is a JSON string whose content is itself JSON, so it has to be decoded twice
  // to equal the plain object.
  auto wrapped = browser_agent::adapter::decode_callback_text(R"("{\"success\":true,\"n\":2}")");
  auto plain = browser_agent::adapter::decode_callback_text(R"({"success":true,"n":2})");
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*wrapped, *plain);
  // A failed evaluation's empty text is the JSON reader's complaint, not a time-out.
  auto empty = browser_agent::adapter::decode_callback_text("");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message, "JS eval timed out");
  EXPECT_FALSE(empty.error().message.empty());
}

TEST(BridgeCall, WrapperQuotesTheActionAndSendsCompactArguments) {
  std::string s = browser_agent::adapter::bridge_script("cl\"ick", Json{{"index", 3}});
  // The action is quoted as a JSON string, so a quote inside it cannot end the literal early.
  EXPECT_NE(s.find(R"(window.__zelm_ab2.run("cl\"ick", {"index":3}))"), std::string::npos) << s;
}

TEST(WebviewEngine, WithoutAUiRuntimeCreationNamesTheMissingHandle) {
  // Relies on no application handle having been set earlier in the same process.
  auto made = browser_agent::adapter::TauriWebviewBackend::get_or_create(true, "/nonexistent");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            "GTK app handle not available — the browser engine requires the TolVane app or a manager with an "
            "embedded UI runtime");
}

TEST(WebviewEngine, ABrowserCallWaitsForAStartingUiRuntimeOnlyUntilItGivesUp) {
  namespace ad = browser_agent::adapter;
  using namespace std::chrono;
  // No start under way: no wait.
  auto t0 = steady_clock::now();
  EXPECT_FALSE(ad::await_app_handle(seconds(10)));
  // Far below the ten-second limit, so a call that waited it out would fail here.
  EXPECT_LT(steady_clock::now() - t0, seconds(1));
  // A start that fails ends the wait when it fails, not at the limit.
  ad::app_handle_starting();
  // The start is announced before this thread exists, so the failure cannot come first. The
  // jthread joins by itself when the test ends.
  std::jthread runtime([] {
    std::this_thread::sleep_for(milliseconds(200));
    ad::app_handle_start_failed();
  });
  t0 = steady_clock::now();
  EXPECT_FALSE(ad::await_app_handle(seconds(10)));
  auto waited = steady_clock::now() - t0;
  // The lower bound is under the 200 ms sleep because the thread may have begun sleeping before t0
  // was taken.
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, seconds(5));
}

}  // namespace
