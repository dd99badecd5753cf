// The page driver in a real headless chromium against the loopback messenger (FakeWebApp,
// whose server log tells what really happened) with the scripted model on the fake provider
// (which fails the test when two model calls overlap).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/unicode.hpp"
#include "driver_steps.hpp"
#include "memory/service.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/actions.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/drive/loop.hpp"
#include "secretary/drive/prompts.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/drive/verify.hpp"
#include "secretary/ops/state.hpp"
#include "secretary_browser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::drive;
using testing_support::driver_done;
using testing_support::driver_step;
using testing_support::FakeReply;
using testing_support::prompt_snapshot;
using testing_support::snapshot_index_of;
using testing_support::snapshot_index_with_text;
using testing_support::kTimeScale;
using Steady = std::chrono::steady_clock;

// Fixture for the driver tests. SetUp opens the app's browser on the loopback messenger, go and
// sign_in bring the page to a known place, and run hands the shared browser, state and spec to
// drive_goal. What happened is then read from two sides: the prompts the scripted model received
// and the server's log.
class DriveBrowser : public testing_support::SecretaryBrowserTest {
 protected:
  void SetUp() override {
    SecretaryBrowserTest::SetUp();
    // A return from the base SetUp ends just that function, so this one has to ask whether the
    // test was stopped before it opens a browser.
    if (stopped()) return;
    spec = secretary::webapp::WebAppSpec{"fake", "Fake", web.url("/"), web.url("/")};
    // An ASSERT inside open_app_browser leaves that helper alone; the wrapper passes the failure
    // on, so that the rest of SetUp is left too.
    ASSERT_NO_FATAL_FAILURE(open_app_browser(spec));
  }
  // An http page through the pool's navigation; a data: or about: page directly (the pool
  // waits for an http address).
  void go(const std::string& url) {
    // ASSERT needs a function that returns void, so this helper and sign_in report through gtest
    // and not through a return value.
    if (!url.starts_with("http")) {
      ASSERT_TRUE(browser->navigate(url, false).ok());
      return;
    }
    auto m = secretary::manager_of(*state);
    ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, *browser, url).ok());
  }
  // Signs in through the page as a user would, then waits for the chat page.
  void sign_in() {
    go(web.url("/login"));
    // Number of sign-in steps the server has accepted so far; the wait at the end of each round
    // compares the log with it.
    int ok = 0;
    for (const char* value : {"09120000000", "12345", "secret-pass"}) {
      // The three steps use the same two ids, field and next, but element numbers belong to a
      // snapshot, so each round takes a new one and looks the numbers up again.
      auto snap = browser->snapshot();
      ASSERT_TRUE(snap.ok());
      const std::string field = snapshot_index_of(*snap, "input", "id=field"),
                        next = snapshot_index_of(*snap, "button", "id=next");
      ASSERT_FALSE(field.empty() || next.empty()) << *snap;
      ASSERT_TRUE(browser->fill(field, value).ok());
      ASSERT_TRUE(browser->click(next).ok());
      ++ok;
      // Without this wait the next round could snapshot the step just submitted and fill the wrong
      // value into it. After the second value, for example, the log needs at least two lines with
      // " ok" before the loop goes on.
      ASSERT_TRUE(eventually([&] {
        auto log = web.log();
        return std::count_if(log.begin(), log.end(), [](auto& l) { return l.find(" ok") != std::string::npos; }) >= ok;
      }));
    }
    // The last " ok" proves the server's side alone. The chat page still has to load, and the
    // tests look up its composer directly after this call.
    ASSERT_TRUE(eventually([&] {
      // value_or turns a failed snapshot into "not there yet", so a page caught in the middle of
      // loading is polled again.
      return browser->snapshot().value_or("").find("Write a message") != std::string::npos;
    }));
  }
  // Compares whole lines, so a send with other text, another chat or an added file does not count
  // as the expected one.
  bool log_has(const std::string& line) {
    for (const auto& l : web.log())
      if (l == line) return true;
    return false;
  }
  // An empty verifier means a done is taken as it comes. Company and app choose the memory that
  // the run reads and writes, which is why some tests pass another company.
  core::Result<std::string> run(const std::string& goal, size_t steps, Verifier verifier = {},
                                const std::string& company = "default", const std::string& app = "fake") {
    return drive_goal(goal, *state, browser, company, app, spec, steps, std::move(verifier));
  }

  secretary::webapp::WebAppSpec spec;
};

// Five model calls: click bob, fill the composer, claim done too early, click Send after the
// refusal, claim done again. The verifier has to hold the run open until the text has left the
// composer.
TEST_F(DriveBrowser, ClicksFillsAndSendsWhileTheVerifierRefusesAnEarlyDone) {
  sign_in();
  auto snap = browser->snapshot();
  ASSERT_TRUE(snap.ok());
  // The numbers are read once, before the run, and written into the script. That works because the
  // run goes on with this same page; a test whose run loads the page again has to take them from
  // each prompt.
  const std::string bob = snapshot_index_with_text(*snap, "a", "bob"),
                    composer = snapshot_index_of(*snap, "textarea", "id=composer"),
                    send = snapshot_index_of(*snap, "button", "id=send");
  ASSERT_FALSE(bob.empty() || composer.empty() || send.empty()) << *snap;
  const std::string note = "chat row [" + bob + "], composer [" + composer + "], then the Send button [" + send + "]";
  // The rules stand with the newest history line first, because later prompts still carry the
  // older lines. The fifth prompt also contains the fill and the click on bob, and this rule has
  // to answer before theirs.
  model->rule("-> Clicked <button>", driver_done(note));
  // Has to stand before the rule for the filled composer: the prompt after the refusal still holds
  // the fill line, and that rule would answer "filled it" once more.
  model->rule("(verification failed: the message text is NOT visible", driver_step("click", send, ""));
  // Too early: still in the composer.
  model->rule("Filled element " + composer + " with hello there", driver_done("filled it"));
  model->rule("-> Clicked <a>", driver_step("fill", composer, "hello there"));
  model->rule("Actions taken so far:\n(none)", driver_step("click", bob, ""));

  auto r = run("Send the message \"hello there\" to bob.", kSendSteps, send_verifier(browser, "hello there"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, note);
  EXPECT_TRUE(log_has("send chat=bob text=hello there")) << testing::PrintToString(web.log());
  const auto prompts = model->prompts();
  ASSERT_EQ(prompts.size(), 5u);
  // Index 3 is the fourth call, the first one made after the refused done; the model learns of the
  // refusal through the history text.
  EXPECT_NE(prompts[3].find("(verification failed: " + std::string(kMessageFeedback) + ")"), std::string::npos)
      << prompts[3];
  // The two spaces are part of the history format "kind target value -> result": a click has an
  // empty value between them.
  EXPECT_NE(prompts[4].find("click " + send + "  -> Clicked <button>"), std::string::npos) << prompts[4];
  // Exactly one message went out, and the note is remembered for the next run.
  const auto log = web.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("send "); }), 1);
  // The whole list is compared, so this also shows that the note of the refused done, "filled it",
  // was not stored.
  EXPECT_EQ(read_driver_memory(*state, "default", "fake"),
            (std::vector<std::string>{"Web app fake (Fake) UI triggers:\n" + note}));
}

// Covers two guards in one run: the first upload names a file outside the task and is refused, the
// second names the right file but the Send button as its target and is moved to the file input.
TEST_F(DriveBrowser, AnUploadNamingTheButtonIsRetargetedToTheFileInput) {
  sign_in();
  auto snap = browser->snapshot();
  ASSERT_TRUE(snap.ok());
  const std::string send = snapshot_index_of(*snap, "button", "id=send"),
                    attach = snapshot_index_of(*snap, "input", "id=attach");
  ASSERT_FALSE(send.empty() || attach.empty()) << *snap;
  const fs::path file = dir() / "report.txt";
  // The temporary stream is closed at the end of this statement, so the contents are on disk
  // before the browser reads the file.
  std::ofstream(file) << "numbers";
  // Again newest history line first: refusal, upload and click pile up in the prompt, so the click
  // has to be matched before the upload, and the upload before the refusal.
  model->rule("-> Clicked <button>", driver_done("attached with the file input, sent with Send"));
  model->rule("-> uploaded ", driver_step("click", send, ""));
  model->rule("action failed: upload refused", driver_step("upload", send, file.string()));
  // A file the task does not name is never attached, whatever the page asked for.
  model->rule("Actions taken so far:\n(none)", driver_step("upload", attach, "/etc/passwd"));
  // The goal spells out the full path, and that is what makes the second upload allowed. No chat
  // is clicked in this script; the file goes to the chat that is already open, alice's.
  auto r = run("Send the file " + file.string() + " to alice.", kSendSteps, file_verifier(browser, ""));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(log_has("send chat=alice text= file=report.txt")) << testing::PrintToString(web.log());
  const auto prompts = model->prompts();
  // ASSERT, because the next checks index prompts 1 and 2.
  ASSERT_GE(prompts.size(), 3u);
  EXPECT_NE(prompts[1].find("action failed: " + std::string(kUploadRefused)), std::string::npos) << prompts[1];
  // The history names the element really used, attach, although the model asked for send. The
  // model thus sees where the file went.
  EXPECT_NE(prompts[2].find("upload [" + attach + "] " + file.string() + " -> uploaded " + file.string()),
            std::string::npos)
      << prompts[2];
  // The server logs an upload by its file name without the directory, so the search is for the
  // last part of the refused path.
  for (const auto& l : web.log()) EXPECT_EQ(l.find("passwd"), std::string::npos) << l;
}

// With zero steps an attempt fails before it asks the model anything, so the two prompts seen are
// both repair calls: attempt 1, repair, attempt 2, repair, attempt 3, final error.
TEST_F(DriveBrowser, ZeroStepsRunTwoRepairPassesAndFail) {
  // A long reply is cut to 800 characters before it enters the history or memory.
  const std::string advice = "Sign in with the phone field first. " + std::string(2000, 'x');
  model->rule("The previous attempt FAILED with this issue:", advice);
  testing::internal::CaptureStderr();
  auto r = run("Open the chat with alice.", 0);
  // Fetched before the first ASSERT: a fatal failure leaves the test at once, and gtest allows
  // just one stderr capture to be open at a time.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "after 3 attempts: the assistant ran out of steps (0) without finishing the task");
  const auto prompts = model->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  for (const auto& p : prompts) EXPECT_NE(p.find("Task goal: Open the chat with alice."), std::string::npos);
  // Attempts 1 and 2 announce a repair. The third is the last, so its failure goes into the
  // returned error.
  for (int n : {1, 2})
    EXPECT_NE(err.find("[secretary] fake drive attempt " + std::to_string(n) +
                       " failed (the assistant ran out of steps (0) without finishing the task) \u2014 repair "
                       "training before retry\n"),
              std::string::npos)
        << err;
  // The fix is remembered for the app.
  auto mem = memory::MemoryService::open_for(state->data_dir(), "default");
  bool found = false;
  // The advice has 2036 characters, 36 of prose and 2000 x. What is stored is the first 800 and
  // the ellipsis. The list is searched, not indexed, as the test does not fix how many entries two
  // equal repairs leave.
  for (const auto& e : mem.list())
    found |= e.body == "Web app fake (Fake) fix for goal \"Open the chat with alice.\": " + secretary::drive::truncate(advice, 800);
  EXPECT_TRUE(found);
}

TEST_F(DriveBrowser, TimeOutsShrinkTheSnapshotThenEndTheRun) {
  // A page of one long paragraph: a snapshot of about 30,000 characters.
  go("data:text/html,<p>" + std::string(30000, 'w') + "</p>");
  // Three errors serve three prompts: this one is not repeated by the gate after a wait but goes
  // straight to the driver, which answers with a smaller snapshot.
  for (int i = 0; i < 3; ++i) fake.push(FakeReply::http_error(400, R"({"error":{"message":"request timed out"}})"));
  auto r = run("Read the page.", 5);
  ASSERT_FALSE(r.ok());
  // There is no "after 3 attempts" in front, so a failed model call ends the run without the
  // repair passes that running out of steps brings.
  EXPECT_EQ(r.error().message, "LLM call failed: HTTP 400: request timed out");
  const auto prompts = model->prompts();
  ASSERT_EQ(prompts.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& p : prompts) sizes.push_back(core::text::char_count(prompt_snapshot(p)));
  // Limits of 24000, 12000 and 6000 characters, each plus one for the ellipsis. char_count is
  // needed here since the mark takes three bytes in UTF-8.
  EXPECT_EQ(sizes, (std::vector<size_t>{24001, 12001, 6001}));
}

TEST_F(DriveBrowser, ASuccessNoteIsRememberedForTheNextRunAndABlankOneIsNot) {
  model->rule("Goal: first run", driver_done("search box [3] (placeholder 'Search'), then the first row"));
  model->rule("Goal: blank run", driver_done("   "));
  // Catches the second and third runs. It has to come last, as "Goal:" also occurs in the prompts
  // of the two named runs.
  model->rule("Goal:", driver_done(""));
  ASSERT_TRUE(run("first run", 3).ok());
  ASSERT_TRUE(run("second run", 3).ok());
  // Each run ends with its first answer, so prompt 1 is the whole second run and shows what the
  // first one left in memory.
  EXPECT_NE(model->prompts()[1].find("Memory from previous sessions:\nWeb app fake (Fake) UI triggers:\nsearch box "
                                     "[3] (placeholder 'Search'), then the first row"),
            std::string::npos)
      << model->prompts()[1];
  // Another company's memory, where a blank note stores nothing.
  auto blank = run("blank run", 3, {}, "acme");
  ASSERT_TRUE(blank.ok());
  // The blank note comes back to the caller unchanged; just the storing is skipped.
  EXPECT_EQ(*blank, "   ");
  ASSERT_TRUE(run("third run", 3, {}, "acme").ok());
  // With nothing stored for this company the prompt carries the first-run text in the place of
  // memories. The note kept for the default company does not show up here.
  EXPECT_NE(model->prompts().back().find("Memory from previous sessions:\n" + std::string(kFirstRunMemory)),
            std::string::npos);
  EXPECT_TRUE(memory::MemoryService::open_for(state->data_dir(), "acme").list().empty());
}

// Runs both entry points above drive_goal: drive_action builds the goal from the action's template
// and arguments, drive_lookup builds its own search goal from a name.
TEST_F(DriveBrowser, ALearntActionAndALookupRunThroughTheDriver) {
  secretary::webapp::WebApp app = fake_app("/");
  secretary::webapp::WebAppAction action;
  action.name = "search";
  action.goal = "Find {query} in the chat list";
  action.args = {{"query", "what to find", true}};
  app.actions.push_back(action);
  // The action has to be in the store first, since the check on its request template below reads
  // the stored record and not the local copy.
  ASSERT_TRUE(secretary::manager_of(*state)->save_webapp(app).ok());
  model->rule("Goal: Find alice in the chat list", driver_done("alice: top row"));
  model->rule("Search the messenger's chat list / contacts for \"bob\"", driver_done("no match for bob"));
  auto r = drive_action(*state, app, action, core::json::Json{{"query", "alice"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "alice: top row");
  // The app was marked as driven; the sign-in page sent nothing that carried the argument,
  // so no request template was learnt.
  EXPECT_TRUE(state->office_activity.with([](auto& m) { return m.count("fake") == 1; }));
  EXPECT_FALSE(secretary::manager_of(*state)->webapp_for("default", "fake")->actions[0].network);
  auto l = drive_lookup(*state, "default", "fake", spec, "bob", false);
  ASSERT_TRUE(l.ok()) << l.error().message;
  EXPECT_EQ(*l, "no match for bob");
  EXPECT_NE(model->prompts().back().find("Do NOT open any chat"), std::string::npos);
}

// A learnt action without a request template goes through the page driver under capture; the
// send it made leaves a template on the action, and the next call replays it with new
// arguments without asking the model.
TEST_F(DriveBrowser, ADriverSendUnderCaptureLeavesARequestTemplateForTheNextCall) {
  sign_in();
  secretary::webapp::WebApp app = fake_app("/");
  secretary::webapp::WebAppAction action;
  action.name = "send_message";
  action.goal = "Send {text} to {to}";
  action.args = {{"to", "who", true}, {"text", "what", true}};
  app.actions.push_back(action);
  auto m = secretary::manager_of(*state);
  ASSERT_TRUE(m->save_webapp(app).ok());
  // The page is loaded afresh by the action, so element numbers come from each prompt's snapshot.
  auto pick = [](const std::string& prompt, auto find) { return find(prompt_snapshot(prompt)); };
  model->rule("-> Clicked <button>", driver_done("sent"));
  // The rule has no element number in its text because the number is not known when the script is
  // written. The function looks up Send in the snapshot of the prompt it is answering.
  model->rule("Filled element ", std::function<std::string(const std::string&)>([&](const std::string& p) {
    return driver_step("click", pick(p, [](const std::string& s) { return snapshot_index_of(s, "button", "id=send"); }),
                       "");
  }));
  model->rule("-> Clicked <a>", std::function<std::string(const std::string&)>([&](const std::string& p) {
    return driver_step("fill",
                       pick(p, [](const std::string& s) { return snapshot_index_of(s, "textarea", "id=composer"); }),
                       "hello there");
  }));
  model->rule("Actions taken so far:\n(none)", std::function<std::string(const std::string&)>([&](const std::string& p) {
    return driver_step("click", pick(p, [](const std::string& s) { return snapshot_index_with_text(s, "a", "bob"); }),
                       "");
  }));

  auto r = drive_action(*state, app, action, core::json::Json{{"to", "bob"}, {"text", "hello there"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "sent");
  EXPECT_TRUE(log_has("send chat=bob text=hello there")) << testing::PrintToString(web.log());
  // Read back through the manager: the template is written to the stored record, and the second
  // call below needs the action that carries it.
  auto stored = m->webapp_for("default", "fake");
  ASSERT_TRUE(stored && stored->actions.size() == 1);
  ASSERT_TRUE(stored->actions[0].network) << "no request template was learnt from the driver's send";
  // Baseline for the last check: an equal count after the second call proves that the replay asked
  // the model nothing.
  const size_t asked = model->prompts().size();

  // Both arguments differ from the first call, so the logged line can come out right only if the
  // template has places for them and does not repeat bob's message.
  auto again = drive_action(*state, *stored, stored->actions[0], core::json::Json{{"to", "alice"}, {"text", "again"}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, "done via network replay (POST " + web.url("/api/send") + ")");
  EXPECT_TRUE(log_has("send chat=alice text=again")) << testing::PrintToString(web.log());
  EXPECT_EQ(model->prompts().size(), asked);
}

// Follows the judge from its cheapest answer to its slowest: page rules alone, a model verdict
// that cannot be read, a good verdict, and a page that never gets any content.
TEST_F(DriveBrowser, TheSessionJudge) {
  // A code-box page is logged out without asking the model.
  go("data:text/html,<h1>Enter the code</h1><input maxlength=1><input maxlength=1><input maxlength=1>"
     "<input maxlength=1><ul><li class=chat-row>a</li><li class=chat-row>b</li><li class=chat-row>c</li></ul>");
  // The page also has three chat rows, which look like a signed-in messenger; the four
  // one-character boxes have to outweigh them.
  EXPECT_FALSE(page_signed_in(*state, *browser));
  EXPECT_TRUE(model->prompts().empty());
  // A page with account data goes to the model; an unreadable verdict counts as logged out.
  go("data:text/html,<h1>Inbox</h1><p>Reza Karimi</p><button>Log out</button>");
  // The verdict is the string "true", not a boolean. llm_page_signed_in reports that as an error,
  // and page_signed_in turns the error into false.
  model->rule("Is this web app page signed in?", R"({"signedIn": "true"})");
  auto bad = llm_page_signed_in(*state, *browser);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("session judge returned unparsable JSON: ")) << bad.error().message;
  EXPECT_FALSE(page_signed_in(*state, *browser));
  model.reset();
  // A new scripted model drops the old rule, which matches the same prompt, and starts an empty
  // prompt list, so that index 0 below is the call with the good verdict.
  model.emplace(fake);
  model->rule("Is this web app page signed in?", "```json\n{\"signedIn\": true, \"evidence\": \"a Log out button\"}\n```");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(page_signed_in(*state, *browser));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "secretary: signed-in confirmed by the session judge: a Log out button\n");
  EXPECT_NE(model->prompts()[0].find("You are the session judge for the Zaderurud."), std::string::npos);
  // A page that stays blank: six waits of 800 ms, then "not signed in" without a model call.
  go("about:blank");
  core::ManualClock clock;
  std::atomic<bool> finished{false};
  // Starts as true, so the false checked below must have come from the call.
  core::Result<bool> verdict = true;
  std::thread t([&] {
    // The clock lives on this test's stack, so the shared_ptr gets a deleter that does nothing.
    verdict = llm_page_signed_in(*state, *browser, Waits{std::shared_ptr<core::Clock>(&clock, [](auto*) {}), {}});
    finished = true;
  });
  const auto start = clock.now();
  const auto until = Steady::now() + std::chrono::seconds(30 * kTimeScale);
  while (!finished && Steady::now() < until) {
    // Time moves only while the judge is waiting on the clock, so each of its waits is stepped
    // through by its exact length.
    if (clock.waiters() > 0) clock.advance_to_next_deadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  ASSERT_TRUE(verdict.ok()) << verdict.error().message;
  EXPECT_FALSE(*verdict);
  // 6 x 800 ms = 4800 ms on the manual clock; the test itself does not take that long.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(4800));
  // The one prompt is from the page with the good verdict; the blank page added none.
  EXPECT_EQ(model->prompts().size(), 1u);
}

}  // namespace
