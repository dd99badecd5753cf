// The sign-in page scripts in a real headless chromium on small pages (the reports, what was
// typed, what was clicked), and the reading of their reports into the driver's SYSTEM lines.
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fake_webapp.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/cdp_login_fill.hpp"
#include "secretary/daemon.hpp"
#include "secretary/login/fill.hpp"
#include "secretary/manager.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pool = secretary::browser_pool;
namespace cl = secretary::cdp_login;
using core::json::Json;
using secretary::login::FillStatus;

// ---- the report readers and the site rule ----

TEST(FillReports, AReportInsideAJsonStringReadsLikeTheObjectAndPlainTextReadsAsNothing) {
  // The report is turned into a JSON string literal, so the reader has to parse twice: once to get
  // the string, once to get the object inside it. The double space in the field label is kept as
  // it is and must come out unchanged in the status line.
  const std::string report = R"({"phone":true,"already":true,"field":"Phone number  phone"})";
  const std::string wrapped = Json(report).dump();
  // The value goes in as a JSON literal argument, not pasted into the body, so its quoting cannot
  // disturb the script. The password test below relies on this.
  EXPECT_EQ(cl::call_js("return v;", "x"), "(function(v){ return v; })(\"x\")");
  EXPECT_EQ(secretary::login::parse_fill_report(wrapped), secretary::login::parse_fill_report(report));
  // An error text is not JSON, so it reads as null, and a null report gives no status line at all.
  EXPECT_TRUE(secretary::login::parse_fill_report("phone fill failed: JS evaluation failed: gone").is_null());
  EXPECT_FALSE(secretary::login::phone_fill_status("phone fill failed: JS evaluation failed: gone"));
  auto s = secretary::login::phone_fill_status(wrapped);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (FillStatus{"SYSTEM: the phone field (field 'Phone number  phone') already holds the Zaderurud's "
                            "number (current value verified) \u2014 do NOT refill or refocus it; click the send-code / "
                            "continue / login button (or press Enter) now.",
                            true}));
}

// Each row feeds one report through the phone reader. The flag beside the text is true when the
// number stands in the field and false when the fill did not hold. A country mismatch changes the
// wording but leaves the flag true.
TEST(FillReports, PhoneStatusTable) {
  struct Row {
    Json report;
    std::optional<FillStatus> status;
  };
  // It begins with a space because the rows append it after a dash, a full stop or a closing
  // bracket. The row for a fill that did not stick ends differently and does without it.
  const std::string tail = " click the send-code / continue / login button (or press Enter).";
  // The first two rows give nothing: without a phone field the filled flag does not count, and a
  // field that was neither filled nor already right has nothing to tell. In the country rows, '+1'
  // against 98 gives a warning, and countryMenu picks its wording. countryClicked replaces the
  // warning even though the box still reads '+1', while '+98' against 98 counts as a match despite
  // the plus sign.
  const std::vector<Row> rows = {
      {Json{{"phone", false}, {"filled", true}}, std::nullopt},
      {Json{{"phone", true}}, std::nullopt},
      {Json{{"phone", true}, {"filled", true}, {"verified", true}},
       FillStatus{"SYSTEM: the phone field is now filled with the Zaderurud's number \u2014" + tail, true}},
      {Json{{"phone", true}, {"filled", true}, {"verified", false}, {"current", "0912"}, {"field", "tel"}},
       FillStatus{"SYSTEM: programmatic fill did NOT stick \u2014 the phone field (field 'tel') still shows '0912' "
                  "instead of the Zaderurud's number (the number is in your goal). Fill it yourself with the fill/type "
                  "action, then submit.",
                  false}},
      {Json{{"phone", true}, {"filled", true}, {"verified", true}, {"country", true}, {"countryCurrent", "+1"},
            {"countryMatched", "98"}, {"countryMenu", true}},
       FillStatus{"SYSTEM: the phone field is now filled with the Zaderurud's number \u2014 BUT the separate "
                  "country-code field shows '+1' while the number needs dial '98' \u2014 open the country dropdown and "
                  "select the '98' country first, then submit." +
                      tail,
                  true}},
      {Json{{"phone", true}, {"filled", true}, {"verified", true}, {"country", true}, {"countryCurrent", "+1"},
            {"countryMatched", "98"}, {"countryMenu", false}},
       FillStatus{"SYSTEM: the phone field is now filled with the Zaderurud's number \u2014 BUT the separate "
                  "country-code field shows '+1' while the number needs dial '98' \u2014 fix the country selection, "
                  "then submit." +
                      tail,
                  true}},
      {Json{{"phone", true}, {"filled", true}, {"verified", true}, {"country", true}, {"countryCurrent", "+1"},
            {"countryMatched", "98"}, {"countryClicked", true}},
       FillStatus{"SYSTEM: the phone field is now filled with the Zaderurud's number \u2014 The matching country (dial "
                  "98) was just selected in the dropdown." +
                      tail,
                  true}},
      {Json{{"phone", true}, {"filled", true}, {"verified", true}, {"country", true}, {"countryCurrent", "+98"},
            {"countryMatched", "98"}},
       FillStatus{"SYSTEM: the phone field is now filled with the Zaderurud's number \u2014 (country-code field shows "
                  "'+98')" +
                      tail,
                  true}},
  };
  for (const auto& r : rows) EXPECT_EQ(secretary::login::phone_fill_status(r.report.dump()), r.status) << r.report.dump();
}

// The username may be quoted back when its fill fails, but for the password the line says only
// that the field did not take it.
TEST(FillReports, CredentialsStatusTableNeverShowsThePassword) {
  const std::string ready_tail = " \u2014 do NOT refill it; click the sign-in / submit / continue button (or press Enter) now.";
  struct Row {
    Json report;
    std::optional<FillStatus> status;
  };
  // The opening words come from which flags are set. One value typed and one already there gives
  // 'just filled + already correct', in that order whichever field it was. Both verified with
  // neither typed nor already there gives 'holds the stored values'. The username label appears
  // only when the report has one.
  const std::vector<Row> rows = {
      {Json{{"user", false}, {"pass", false}}, std::nullopt},
      {Json{{"user", true}, {"pass", true}, {"userAlready", true}, {"passFilled", true}, {"passVerified", true},
            {"userVerified", true}, {"userField", "Email email"}},
       FillStatus{"SYSTEM: the sign-in form (username field 'Email email') just filled + already correct" + ready_tail,
                  true}},
      {Json{{"user", false}, {"pass", true}, {"passFilled", true}, {"passVerified", true}, {"userVerified", true}},
       FillStatus{"SYSTEM: the sign-in form just filled" + ready_tail, true}},
      {Json{{"user", true}, {"pass", true}, {"userVerified", true}, {"passVerified", true}},
       FillStatus{"SYSTEM: the sign-in form holds the stored values" + ready_tail, true}},
      {Json{{"user", true}, {"pass", true}, {"userFilled", true}, {"userVerified", false}, {"userCurrent", "bob"},
            {"passFilled", true}, {"passVerified", false}},
       FillStatus{"SYSTEM: programmatic fill did NOT stick \u2014 username field still shows 'bob'; password field did "
                  "not take the fill. Fill the unsettled field(s) yourself with the fill/type action (values are never "
                  "shown to you; the username is in the app record), then submit.",
                  false}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(secretary::login::credentials_fill_status(r.report.dump()), r.status) << r.report.dump();
}

TEST(FillReports, StoredValuesAreFilledOnlyOnTheAppsOwnSite) {
  using secretary::login::credentials_site_allowed;
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"https://web.example.com/login", "https://web.example.com/", true},
      {"https://accounts.example.com/signin", "https://web.example.com/", true},
      {"https://EXAMPLE.com./x", "https://www.example.com", true},
      {"https://example.org/login", "https://web.example.com/", false},
      {"https://evil-example.com/", "https://example.com/", false},
      {"http://127.0.0.1:8080/login", "http://127.0.0.1:9090/", true},
      {"http://127.0.0.2/login", "http://127.0.0.1/", false},
      {"http://10.0.0.1/login", "http://1.0.0.1/", false},
      {"about:blank", "https://example.com/", false},
      {"data:text/html,<input type=password>", "https://example.com/", false},
  };
  for (const auto& [page, app, allowed] : rows) EXPECT_EQ(credentials_site_allowed(page, app), allowed) << page;
  // Only the host of the page goes into the line; the path /x is dropped.
  EXPECT_EQ(secretary::login::credentials_wrong_site_line(secretary::login::page_host("https://evil.test/x")),
            "SYSTEM: the sign-in form is on evil.test, not on the app's site \u2014 the stored values are not filled "
            "there");
}

// ---- the scripts in a browser ----

class LoginScripts : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Skipping returns from SetUp here, before m_ exists, and the test body does not run.
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    m_ = std::make_unique<secretary::manager::SecretaryManager>(dir());
    policy_.executable_path = "/usr/bin/chromium";
    auto b = pool::acquire_browser(*m_, policy_, "default",
                                   secretary::webapp::WebAppSpec{"fake", "Fake", web_.url("/"), web_.url("/")}, false);
    // A failed assertion in SetUp also keeps the test body from running, so the tests can use b_
    // without checking it.
    ASSERT_TRUE(b.ok()) << b.error().message;
    b_ = *b;
  }
  // The fixture's own hold on the browser is dropped before everything is shut down. m_ is null
  // when the test was skipped, hence the check; the base class is torn down last.
  void TearDown() override {
    b_.reset();
    if (m_) secretary::daemon::shutdown_all(*m_);
    DataDirTest::TearDown();
  }
  // A page whose inputs and buttons note what reached them in window.seen.
  void page(const std::string& body) {
    // The recording script stands after the body so that the elements exist when it looks them up.
    // Values given in the markup fire no events, so seen starts empty on each page and holds only
    // what the script under test caused. Button clicks are stopped from doing their default
    // action; links and menu items record themselves through their own onclick.
    const std::string html =
        "<html><body>" + body +
        "<script>window.seen=[];document.querySelectorAll('input').forEach(e=>{e.addEventListener('input',()=>"
        "seen.push('input:'+(e.name||e.id)));e.addEventListener('change',()=>seen.push('change:'+(e.name||e.id)));});"
        "document.querySelectorAll('button').forEach(b=>b.addEventListener('click',ev=>{ev.preventDefault();"
        "seen.push('click:'+b.textContent);}));</script></body></html>";
    // The page is percent-encoded because characters such as '#' and '%' have a meaning of their
    // own inside a URL. A failed assertion here leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(b_->navigate("data:text/html;charset=utf-8," + core::text::percent_encode(html), false).ok());
  }
  // A failed evaluation becomes an ordinary string, so the comparison in the test fails and shows
  // it instead of the test stopping on a missing value.
  Json eval(const std::string& expr) { return b_->eval_raw(expr).value_or(Json("eval failed")); }
  Json report(const std::string& answer) { return secretary::login::parse_fill_report(answer); }

  testing_support::FakeWebApp web_;
  std::unique_ptr<secretary::manager::SecretaryManager> m_;
  pool::LaunchPolicy policy_;
  std::shared_ptr<secretary::cdp::CdpBackend> b_;
};

TEST_F(LoginScripts, ThePhoneFillerFindsTheSubscriberFieldAndSplitsTheDialCodeThePageLists) {
  // The page lists the codes 98 and 1. The digits 989123456789 start with 98, so that part is
  // taken as the dial code and 9123456789 is left for the subscriber field.
  page("<input name=phone-code value='+1'><input name=phone-number placeholder='Phone number'>"
       "<div role=menuitem onclick=\"seen.push('menu:98')\"><span class=country-code>+98</span> Iran</div>"
       "<div role=menuitem><span class=country-code>+1</span> USA</div><button>Next</button>");
  Json r = report(cl::login_fill_phone(*b_, "+98 912 345 6789"));
  EXPECT_EQ(r["phone"], true);
  EXPECT_EQ(r["how"], "subscriber-field");
  EXPECT_EQ(r["filled"], true);
  EXPECT_EQ(r["verified"], true);
  EXPECT_EQ(r["current"], "9123456789");
  EXPECT_EQ(r["countryMatched"], "98");
  EXPECT_EQ(r["countryClicked"], true);
  // The label is the placeholder followed by the name attribute.
  EXPECT_EQ(r["field"], "Phone number phone-number");
  EXPECT_EQ(eval("document.querySelector('[name=phone-code]').value"), "+1");  // never typed into
  // The order matters: the country is chosen in the menu before the number is typed, and the
  // typing fires input and then change.
  EXPECT_EQ(eval("seen"), Json({"menu:98", "input:phone-number", "change:phone-number"}));
  // A second fill finds the number in place and types nothing.
  r = report(cl::login_fill_phone(*b_, "+98 912 345 6789"));
  EXPECT_EQ(r["already"], true);
  EXPECT_EQ(r["filled"], false);

  // A national number whose digits do not start with a listed code is typed as given.
  page("<input name=phone-code><input name=phone-number><span class=country-code>+98</span>");
  // 09123456789 does not start with 98, so no code is cut off and the leading zero stays.
  r = report(cl::login_fill_phone(*b_, "09123456789"));
  EXPECT_EQ(r["countryMatched"], "");
  EXPECT_EQ(r["current"], "09123456789");

  // One plain input is the target; a page whose lone input looks like a code box is not.
  page("<input id=x>");
  // The input has no name, type or placeholder to go by; being alone on the page is what selects
  // it.
  EXPECT_EQ(report(cl::login_fill_phone(*b_, "0912"))["how"], "only-input");
  page("<input id=x autocomplete=one-time-code>");
  r = report(cl::login_fill_phone(*b_, "0912"));
  EXPECT_EQ(r["phone"], false);
  EXPECT_EQ(r["how"], "none");
  // The refusal must also leave the box untouched, not just report that no phone field was found.
  EXPECT_EQ(eval("document.querySelector('input').value"), "");
}

TEST_F(LoginScripts, TheCredentialsFillerTypesValuesIntactAndLeavesAnAutofilledPassword) {
  // The value mixes what would break careless quoting: a double quote, a backslash, a closing
  // script tag, a single quote, a template placeholder and letters outside ASCII. It must arrive
  // in the field character for character.
  const std::string password = "p\"a\\ss</script>'${x}\u0631\u0645\u0632";
  // The checkbox comes first and has 'login' in its name, so picking the first likely name would
  // go wrong. The label 'Email email' below shows that the text input was chosen.
  page("<input type=checkbox name=remember-login><input name=email placeholder=Email><input type=password name=pw>"
       "<button>Sign in</button>");
  Json r = report(cl::login_fill_credentials(*b_, "ana@example.com", password));
  EXPECT_EQ(r["user"], true);
  EXPECT_EQ(r["userFilled"], true);
  EXPECT_EQ(r["passFilled"], true);
  // The report tells that the password box is not empty without carrying what is in it.
  EXPECT_EQ(r["passHasValue"], true);
  EXPECT_EQ(r["userField"], "Email email");
  EXPECT_EQ(eval("document.querySelector('[name=pw]').value"), password);
  EXPECT_EQ(eval("document.querySelector('[name=email]').value"), "ana@example.com");
  EXPECT_EQ(r.dump().find("rmz"), std::string::npos);
  // The parsed strings are searched one by one, so a failure names the report key that carried a
  // piece of the password.
  for (const auto& [k, v] : r.items()) {
    if (v.is_string()) EXPECT_EQ(v.get<std::string>().find("ss</script>"), std::string::npos) << k;
  }

  page("<input name=user value=ana><input type=password name=pw value=autofilled>");
  // The stored password 'other' differs from the one in the box, yet the box is left alone: for a
  // password, any value already present counts as already done.
  r = report(cl::login_fill_credentials(*b_, "ana", "other"));
  EXPECT_EQ(r["userAlready"], true);
  EXPECT_EQ(r["passAlready"], true);
  EXPECT_EQ(r["passFilled"], false);
  EXPECT_EQ(eval("document.querySelector('[name=pw]').value"), "autofilled");
  // Neither field received an input or change event, so nothing was retyped, not even with the
  // same value.
  EXPECT_EQ(eval("seen"), Json::array());
}

TEST_F(LoginScripts, CodeBoxesTheCodeScreenAndTheSubmitButton) {
  // Six boxes without code words: one digit each, the sixth focused.
  page("<input maxlength=1 id=a><input maxlength=1 id=b><input maxlength=1 id=c><input maxlength=1 id=d>"
       "<input maxlength=1 id=e><input maxlength=1 id=f><button>Verify</button>");
  EXPECT_EQ(cl::code_screen(*b_)->shows_code, true);
  // The number in the answer counts boxes, not digits: five digits go into six boxes, the sixth
  // stays empty and gets the focus. The answer is the raw JSON text, which is why the expected
  // string contains quotes.
  EXPECT_EQ(cl::code_fill_once(*b_, "12345"), "\"filled-boxes:6\"");
  EXPECT_EQ(eval("Array.from(document.querySelectorAll('input')).map(e=>e.value).join('')"), "12345");
  EXPECT_EQ(eval("document.activeElement.id"), "f");
  // Boxes that carry a code word take the whole code in the first box.
  page("<input maxlength=1 name=otp1><input maxlength=1 name=otp2><input maxlength=1 name=otp3><input maxlength=1 name=otp4>");
  EXPECT_EQ(cl::code_fill_once(*b_, "12345"), "\"filled-single\"");
  // maxlength limits what a user types, not a value set by script, so a box with maxlength=1 can
  // hold all five digits.
  EXPECT_EQ(eval("document.querySelector('[name=otp1]').value"), "12345");
  // A named field, then the submit button pressed once.
  page("<input name=phone type=tel disabled><input name=code placeholder='Login code'><button>Back</button><button>Continue</button>");
  EXPECT_TRUE(cl::login_page_shows_code(*b_));
  // The code is passed with spaces between its digits. The disabled phone field comes first on the
  // page and must be passed over for the code field.
  EXPECT_EQ(cl::login_fill_and_submit_code(*b_, "4 8 2 1"), "\"filled-single\"");
  // Back stands before Continue on the page, so the single recorded click shows the button is
  // chosen by its label and not by its place.
  EXPECT_EQ(eval("seen"), Json({"input:code", "change:code", "click:Continue"}));
  // No inputs: not a code screen, nothing to fill.
  page("<p>Welcome</p>");
  EXPECT_FALSE(cl::login_page_shows_code(*b_));
  EXPECT_EQ(cl::code_fill_once(*b_, "1234"), "\"no-code-input\"");
}

TEST_F(LoginScripts, ADisabledCodeBoxIsTriedAgainUntilItOpensOrTheWaitEnds) {
  // The filler waits on this clock, which moves only when the pump thread moves it, so the long
  // waits take almost no real time.
  auto clock = std::make_shared<core::ManualClock>();
  const auto start = clock->now();
  // The box opens while the filler waits before its tenth try.
  page("<input name=code disabled><button>Send</button>");
  // Atomic because this thread sets it while the pump reads it. The plain counter beside it is
  // read here only after join, when the pump has ended.
  std::atomic<bool> done{false};
  int advanced = 0;
  std::thread pump([&] {
    while (!done) {
      // Time is moved only when someone is waiting and the deadline is still ahead. A deadline
      // already reached, whose waiter has not woken yet, is therefore not counted twice.
      if (clock->waiters() > 0 && clock->next_deadline() > clock->now()) {
        // The box is enabled before the clock moves, so it is already open when the filler wakes
        // from its tenth wait.
        if (++advanced == 10) (void)b_->eval_raw("document.querySelector('input').disabled=false");
        clock->advance_to_next_deadline();
      }
      // A short real pause gives the filler time to run and to register its next wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(cl::login_fill_and_submit_code(*b_, "5555", clock), "\"filled-single\"");
  // This must be set before join, or the pump would loop forever.
  done = true;
  pump.join();
  EXPECT_EQ(advanced, 10);
  // Ten waits of two seconds each make 20 seconds.
  EXPECT_EQ(clock->now() - start, std::chrono::seconds(20));
  EXPECT_EQ(eval("seen"), Json({"input:code", "change:code", "click:Send"}));

  // A box that never opens: 45 tries, then the first answer with the note, and no click.
  page("<input name=code disabled><button>Send</button>");
  // The screen reader reports the disabled box as a code field that is still waiting.
  EXPECT_TRUE(cl::code_screen(*b_)->code_waiting);
  // Both variables are used again by the second pump, so they are reset before it starts.
  done = false;
  advanced = 0;
  std::thread pump2([&] {
    while (!done) {
      if (clock->waiters() > 0 && clock->next_deadline() > clock->now()) {
        ++advanced;
        clock->advance_to_next_deadline();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The note is appended after the closing quote of the JSON answer, so the whole text is no
  // longer valid JSON.
  EXPECT_EQ(cl::login_fill_and_submit_code(*b_, "5555", clock),
            "\"disabled-waiting:code\" (still disabled after ~90s \u2014 the voice-call/timer wait did not finish)");
  done = true;
  pump2.join();
  EXPECT_EQ(advanced, cl::kCodeWaitPasses);
  // The clock was not set back, so the 20 seconds of the first part still count. The 45 waits of
  // two seconds add 90.
  EXPECT_EQ(clock->now() - start, std::chrono::seconds(20 + 90));
  // After the wait runs out nothing was typed and Send was not pressed.
  EXPECT_EQ(eval("seen"), Json::array());
}

TEST_F(LoginScripts, TheLoginSwitchClicksTheNamedLoginButNeverADownloadOrAnOverlongLabel) {
  // With the 25 characters in front of it, the button label comes to 95. That button stands before
  // the link and has the same opening words, so its length is what rules it out.
  const std::string long_label(70, 'x');
  page("<div class=qr-login>scan me</div><button>Download the app to log in with phone</button>"
       "<button>Log in with phone number " + long_label + "</button>"
       "<a href='#' onclick=\"seen.push('link:phone')\">Log in with phone number</a>"
       "<button>Use password</button>");
  EXPECT_EQ(eval(cl::call_js(cl::login_switch_script(), "phone")), "Log in with phone number");
  // Any button click would have been recorded too, so the single entry shows that the download
  // button and the overlong one were left alone.
  EXPECT_EQ(eval("seen"), Json({"link:phone"}));
  // The same page is asked again for the other kind of login, and the argument alone decides which
  // label is clicked.
  EXPECT_EQ(eval(cl::call_js(cl::login_switch_script(), "password")), "Use password");
  page("<button>Install the desktop app</button><p>QR</p>");
  // With no matching label the script answers null and not an empty string, so a caller can tell
  // that nothing was clicked.
  EXPECT_TRUE(eval(cl::call_js(cl::login_switch_script(), "phone")).is_null());
}

}  // namespace
