// The browser tool against a scripted engine put in the engine slot, the tab URL keys, and
// extraction through the fake model provider.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/dispatch/builtin_tools.hpp"
#include "app_state/app_state.hpp"
#include "browser_agent/adapter.hpp"
#include "core/tempfile.hpp"
#include "fake_provider.hpp"
#include "../tools/scripted_questions.hpp"
#include "scripted_engine.hpp"
#include "tools/tools.hpp"

namespace {

using browser_agent::adapter::BackendTab;
using testing_support::ScriptedEngine;

constexpr const char* kView = "[view] side panel has no tab shown right now";
// Compared as a whole, so a change to the wording in the tool has to be repeated here.
constexpr const char* kNoRuntime =
    "No embedded UI runtime in this process — the browser engine needs the TolVane desktop app (or a manager started "
    "with an embedded runtime). Headless Chromium/CDP was removed.";

// Each test starts with a fresh data folder and an empty engine slot; a test that needs the engine
// calls install_engine first. The scripted engine exists either way, and the test keeps its own
// pointer to it, to set what it answers and read back the calls it received. The folder is
// declared before the application state, so the fixture lets go of the state first.
class BrowserTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::TempDir::create("tv-browser-");
    // A fatal failure here ends SetUp, and the test body is then not run, so nothing works with an
    // empty folder object.
    ASSERT_TRUE(d.ok());
    dir.emplace(std::move(*d));
    app = app_state::AppState::new_in_dir(dir->path());
    engine = std::make_shared<ScriptedEngine>();
  }
  // The adapter shares the fixture's engine, so changes a test makes to engine afterwards reach
  // the tool as well.
  void install_engine() {
    app->browser_engine.set(std::make_shared<browser_agent::adapter::TauriBrowserAdapter>(
        browser_agent::adapter::TauriBrowserAdapter{engine, true}));
  }
  // Every call builds a new tool object over the same application state. What must last between
  // calls, such as a hand-off, is therefore found through the session id and not in the handle. No
  // question channel is attached; a test that needs one sets it itself.
  tools::Tools handle(const std::string& session = "s1") const {
    return tools::Tools(tools::ToolContext{}, nullptr, app, session, "m1");
  }
  std::optional<core::TempDir> dir;
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<ScriptedEngine> engine;
};

TEST_F(BrowserTool, WithoutARuntimeEveryEngineOperationAnswersTheFixedText) {
  auto t = handle();
  EXPECT_EQ(t.browser_open("https://a.test", false), kNoRuntime);
  EXPECT_EQ(t.browser_snapshot(), kNoRuntime);
  EXPECT_EQ(t.browser_tab_list(), kNoRuntime);
  EXPECT_EQ(t.browser_extract("q"), kNoRuntime);
  // The refused calls must not have put an engine into the slot on their own.
  EXPECT_EQ(app->browser_engine.get(), nullptr);
  // The hand-off needs no engine: it is recorded and answered all the same.
  EXPECT_EQ(t.browser_handoff("log in"),
            "The browser window is now interactive for the user (reason: log in). Call ask_user now and wait for their "
            "reply; browser control returns to you once they answer.");
  // Hand-offs are stored in the application state under the session id, with the reason as the
  // value.
  EXPECT_EQ(app->browser_handoffs.get().at("s1"), "log in");
}

TEST_F(BrowserTool, OpeningAShownUrlSwitchesInsteadOfNavigating) {
  install_engine();
  engine->tabs = {{"1", "Home", "https://other.test/", false}, {"7", "Docs", "https://Docs.Test/a/?x=1#top", true}};
  auto t = handle();
  // The engine's active page is mirrored into the side panel and shown there.
  const std::string shown =
      "[view] side panel shows \"Docs\" (https://Docs.Test/a/?x=1#top) — the user sees your pages live; no extra "
      "show step exists";
  EXPECT_EQ(t.browser_open("https://docs.test/a/", false),
            std::string("https://docs.test/a/ was already open — switched to its tab instead of navigating again.\n") +
                "tab_switch 7 ok\n" + shown);
  // The answer alone would not show a navigation made besides the switch, so the engine's own
  // record is searched.
  for (const auto& c : engine->calls) EXPECT_FALSE(c.starts_with("navigate")) << c;

  engine->calls.clear();
  // No tab has this address, so the engine does navigate. The view line still names Docs because
  // the scripted tab list stays as it was set.
  EXPECT_EQ(t.browser_open("https://new.test", true), std::string("[page] Docs\nnavigate https://new.test ok\n") + shown);
  // Matches tab 1, whose address differs only by the slash at its end, so a request for a new tab
  // becomes a switch.
  EXPECT_EQ(t.browser_tab_new("https://other.test"),
            std::string("https://other.test was already open — switched to its existing tab instead of opening a "
                        "duplicate.\ntab_switch 1 ok\n") +
                shown);
  // Both id forms reach the same engine tab.
  EXPECT_EQ(t.browser_tab_close("web-web-7"), std::string("tab_close 7 ok\n") + shown);
  EXPECT_EQ(t.browser_tab_close("7"), std::string("tab_close 7 ok\n") + shown);
}

TEST_F(BrowserTool, HandOffBlocksActingUntilTheUserAnswers) {
  install_engine();
  auto t = handle();
  t.browser_handoff("captcha");
  // With an engine present, the hand-off makes one call, which brings up the window for the user.
  EXPECT_EQ(engine->calls, std::vector<std::string>{"show_window"});
  // Cleared so that the empty record checked after the three refusals proves that none of them
  // reached the engine.
  engine->calls.clear();
  const std::string refusal =
      "The browser is handed to the user (reason: captcha). Do NOT act on it — call ask_user and wait for their "
      "reply; control returns to you after they answer.";
  EXPECT_EQ(t.browser_click("3"), refusal);
  EXPECT_EQ(t.browser_tab_switch("web-1"), refusal);
  EXPECT_EQ(t.browser_back(), refusal);
  EXPECT_TRUE(engine->calls.empty());
  // Another session is not handed off; reading never consults the hand-off.
  EXPECT_EQ(handle("s2").browser_click("3"), "click 3 ok");
  EXPECT_EQ(t.browser_find_text("x"), "find_text ok");

  // A dismissed question keeps the hand-off; the user's answer to ask_user ends it.
  auto questions = std::make_shared<testing_support::ScriptedQuestions>();
  // The channel is attached only now. With no reply queued, the first ask_user counts as
  // dismissed.
  t.questions = questions;
  agent::dispatch::run_builtin(t, "ask_user", {{"question", "Done?"}});
  EXPECT_EQ(t.browser_click("3"), refusal);
  // The reply has to be queued before the question is asked, because ask_user takes it during the
  // call.
  questions->reply(std::vector<std::string>{"yes"});
  agent::dispatch::run_builtin(t, "ask_user", {{"question", "Done?"}});
  // The same click, now sent through the dispatcher by operation name, reaches the engine again.
  EXPECT_EQ(agent::dispatch::run_builtin(t, "browser", {{"operation", "click"}, {"target", "3"}}).text, "click 3 ok");
}

TEST_F(BrowserTool, ScreenshotsAndMirroringAfterFailures) {
  install_engine();
  auto t = handle();
  // A 1x1 PNG is 67 bytes; only the header matters: signature, IHDR, 640 x 480.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x02\x80\0\0\x01\xe0\x08\x02\0\0\0", 29);
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Encodes three bytes as 24 bits, read as four 6-bit indexes into the table. The first three
  // bytes 0x89 0x50 0x4e give 34, 21, 1, 14 and so "iVBO". The 29 header bytes make nine full
  // groups and leave two bytes over, 40 characters in all with one '=' at the end.
  auto b64 = [](const std::string& in) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      // The casts matter: where char is signed, a byte such as 0x89 would be negative and its sign
      // bits would spill into the other two bytes.
      uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
      for (int s : {18, 12, 6, 0}) out += kB64[(n >> s) & 63];
    }
    // One byte left over gives two characters and "==", two bytes give three characters and a
    // single "=".
    if (i < in.size()) {
      uint32_t n = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
      out += kB64[(n >> 18) & 63];
      out += kB64[(n >> 12) & 63];
      out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  };
  // The size is read from the header's big-endian fields: 0x0280 is 640 and 0x01e0 is 480.
  engine->shot = b64(png);
  EXPECT_EQ(t.browser_screenshot(std::nullopt), "Screenshot captured: 640x480. The image is attached to this result.");
  // Decodes properly but does not begin with the PNG signature, so the answer leaves out the size
  // and the image is attached all the same.
  engine->shot = b64("GIF89a not a png at all");
  EXPECT_EQ(t.browser_screenshot(std::nullopt), "Screenshot captured. The image is attached to this result.");
  // The space and the exclamation mark are outside the base64 alphabet. Such a reply is passed on
  // as plain text and no image is attached.
  engine->shot = std::string("not base64!");
  EXPECT_EQ(t.browser_screenshot(std::nullopt), "not base64!");
  EXPECT_EQ(t.browser_screenshot("shot.png"), "saved shot.png");
  // Of the four calls only the first two left an image: the third returned text and the fourth
  // saved to a path.
  auto images = t.take_pending_images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], std::make_pair(std::string("browser_screenshot"), "data:image/png;base64," + b64(png)));
  EXPECT_EQ(images[1].second, "data:image/png;base64," + b64("GIF89a not a png at all"));

  engine->calls.clear();
  engine->fail_back = "No page to go back to";
  EXPECT_EQ(t.browser_back(), "No page to go back to");
  // The tab list is read once even though going back failed, so the side panel still follows the
  // engine.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"back", "list_tabs_structured"}));
}

TEST(TabUrlKey, NormalisedForComparison) {
  struct Case {
    const char* in;
    const char* key;
  };
  // Scheme and host are lowered while the path keeps its case. Query, fragment, user info and the
  // scheme's default port are dropped, so :443 goes but :8443 stays. Dot segments are resolved and
  // slashes at the end removed. Text that does not parse as a URL is only trimmed and loses its
  // fragment and end slashes, so its capitals remain.
  const Case cases[] = {
      {"https://Example.COM/Path/?q=1#frag", "https://example.com/Path"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80//", "http://example.com"},
      {"https://example.com:8443/a//", "https://example.com:8443/a"},
      {"  https://user:pw@example.com/a/./b/../c  ", "https://example.com/a/c"},
      {"about:blank", "about://blank"},
      {"http://[0:0:0:0:0:0:0:1]:8080/x/", "http://[::1]:8080/x"},
      {"http://[2001:DB8::0:1]/", "http://[2001:db8::1]"},
      {"  Example.com/Path/#frag ", "Example.com/Path"},
      {"docs/", "docs"},
      {"https://exa mple.com/", "https://exa mple.com"},
      {"", ""},
  };
  // The input serves as the failure label, since the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(tools::browser::normalize_tab_url(c.in), c.key) << c.in;
}

// The system message of every extraction request, as the model receives it.
const std::string kExtractionPrompt =
    "You are an expert at extracting data from the markdown of a webpage.\n"
    "\n"
    "<input>\n"
    "You will be given a query and the markdown of a webpage that has been filtered to remove noise and advertising "
    "content.\n"
    "</input>\n"
    "\n"
    "<instructions>\n"
    "- You are tasked to extract information from the webpage that is relevant to the query.\n"
    "- You should ONLY use the information available in the webpage to answer the query. Do not make up information "
    "or provide guess from your own knowledge.\n"
    "- If the information relevant to the query is not available in the page, your response should mention that.\n"
    "- If the query asks for all items, products, etc., make sure to directly list all of them.\n"
    "</instructions>\n"
    "\n"
    "<output>\n"
    "- Your output should present ALL the information relevant to the query in a concise way.\n"
    "- Do not answer in conversational format - directly output the relevant information or that the information is "
    "unavailable.\n"
    "</output>";

TEST_F(BrowserTool, ExtractionSendsThePromptAndTheCutPageToTheFirstEnabledModel) {
  install_engine();
  testing_support::FakeProvider fake;
  // The disabled model is added first, so taking the provider's first model without looking at the
  // flag would send off-model and fail the check below.
  app->providers.with([&](auto& store) {
    auto p = store.create_provider("fake", fake.base_url(), "sk-x");
    store.add_model(p.id, "off-model", "Off");
    store.set_model_enabled(p.id, "off-model", false);
    store.add_model(p.id, "on-model", "On");
  });
  // Characters, not bytes: 59,999 two-byte letters then two more, one over the limit.
  std::string page;
  // 59,999 letters take 119,998 bytes, so a limit counted in bytes would cut far too early. With
  // "xy" added there are 60,001 characters: x is the 60,000th and stays, y is replaced by the
  // ellipsis.
  for (int i = 0; i < 59999; ++i) page += "\u00e9";
  engine->page = page + "xy";
  // Replies are queued before the call that uses them, one for each expected request.
  fake.push(testing_support::FakeReply::text("Price: 12 EUR"));
  // The line break must arrive unchanged both in the request and in the answer's query block.
  const std::string query = "price?\nin euros";
  EXPECT_EQ(handle().browser_extract(query),
            "<url>\nhttps://docs.test/a\n</url>\n<query>\nprice?\nin euros\n</query>\n<result>\nPrice: 12 EUR\n</result>");

  auto reqs = fake.requests();
  // The lines below index the first request, so the test must stop if none arrived.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].json;
  EXPECT_FALSE(reqs[0].stream);
  EXPECT_EQ(body["model"], "on-model");
  ASSERT_EQ(body["messages"].size(), 2u) << body.dump();
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], kExtractionPrompt);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"],
            "<query>\n" + query + "\n</query>\n\n<webpage_content>\n" + page + "x\u2026\n</webpage_content>");

  // A page of exactly the limit goes whole; a failing model call answers only the failure line.
  engine->page = page + "x";
  fake.push(testing_support::FakeReply::text("ok"));
  // An empty query is still sent, leaving an empty line between its tags.
  handle().browser_extract("");
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[1].json["messages"][1]["content"],
            "<query>\n\n</query>\n\n<webpage_content>\n" + page + "x\n</webpage_content>");
  engine->calls.clear();
  fake.push(testing_support::FakeReply::http_error(400, R"({"error":{"message":"bad request body"}})"));
  std::string failed = handle().browser_extract("q");
  EXPECT_TRUE(failed.starts_with("Extraction failed: ")) << failed;
  // A failure is not wrapped in the url, query and result blocks of a successful answer.
  EXPECT_EQ(failed.find("<url>"), std::string::npos);
  EXPECT_EQ(engine->calls, std::vector<std::string>{"snapshot"});
}

TEST_F(BrowserTool, ExtractionWithoutAnEnabledModel) {
  install_engine();
  EXPECT_EQ(handle().browser_extract("price?"),
            "Extraction failed: no model provider configured. Add a provider in Settings first.");
  // The page is read before a model is looked for, so the snapshot is taken even when no model can
  // be used.
  EXPECT_EQ(engine->calls, std::vector<std::string>{"snapshot"});
  // A provider whose models are all disabled counts as none.
  app->providers.with([&](auto& store) {
    auto p = store.create_provider("fake", "http://127.0.0.1:9", "");
    store.add_model(p.id, "m", "M");
    store.set_model_enabled(p.id, "m", false);
  });
  EXPECT_EQ(handle().browser_extract("price?"),
            "Extraction failed: no model provider configured. Add a provider in Settings first.");
}

}  // namespace
