// The login agent, its driver, the confirmation and the connection: the loop rules on their
// own, then whole logins in a real headless chromium against the loopback messenger, with the
// scripted model on the fake provider and the phone plugin started by the real plugin manager.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/store.hpp"
#include "core/unicode.hpp"
#include "phone_fixture.hpp"
#include "fake_provider.hpp"
#include "fake_webapp.hpp"
#include "memory/service.hpp"
#include "plugins/tool_seam.hpp"
#include "questions/pending_questions.hpp"
#include "scripted_model.hpp"
#include "secretary/daemon.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/login/flow/agent.hpp"
#include "secretary/login/flow/code_phase.hpp"
#include "secretary/login/flow/confirm.hpp"
#include "secretary/login/flow/connect.hpp"
#include "secretary/login/flow/drive_login.hpp"
#include "secretary/ops/state.hpp"
#include "test_support.hpp"
#include "tools/channel_seams.hpp"

namespace {

namespace fs = std::filesystem;
namespace login = secretary::login;
using core::json::Json;
using testing_support::kTimeScale;
using Steady = std::chrono::steady_clock;

// ---- the driver's rules ----

TEST(LoginDriverRules, LoopWarningsCountTheSameElementAndAnUnchangedPage) {
  // The run carries the window of recent actions and the unchanged-page count from one call to the
  // next, so the rows below are one sequence and their order matters.
  secretary::drive::LoginRun run;
  // The same click on a page that never changes: SAME at the 3rd, unchanged at the 4th
  // (three repeats), STUCK from the 5th on; other elements in between count in the window.
  struct Row {
    std::string target;
    std::vector<std::string> starts;  // the beginnings of the warnings, in order
  };
  // Each row yields at most one warning. Row 4 already has four clicks on 7 but reports the
  // unchanged page instead, and row 7 targets 9 for the first time, so the six earlier clicks on 7
  // bring no element warning. Row 8 then finds 7 in seven of the eight actions.
  const std::vector<Row> rows = {
      {"7", {}},
      {"7", {}},
      {"7", {"(you have now interacted with the SAME element (click 7) 3 times in the last 8 actions"}},
      {"7", {"(the page has not changed for 3 consecutive actions"}},
      {"7", {"(STUCK LOOP: 5 of the last 8 actions target the same element (click 7)."}},
      {"7", {"(STUCK LOOP: 6 of the last 8 actions"}},
      {"9", {"(the page has not changed for 3 consecutive actions"}},
      {"7", {"(STUCK LOOP: 7 of the last 8 actions"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    auto got = secretary::drive::loop_warnings(run, "click", rows[i].target, "the same snapshot");
    ASSERT_EQ(got.size(), rows[i].starts.size()) << "action " << i + 1;
    for (size_t j = 0; j < got.size(); ++j) EXPECT_TRUE(got[j].starts_with(rows[i].starts[j])) << got[j];
  }
  // Eight actions were given, so the window still holds all of them.
  EXPECT_EQ(run.recent_action_keys.size(), 8u);
  // A changing page resets the count.
  secretary::drive::LoginRun fresh;
  // The targets 0 to 3 are all different and the snapshots alternate between two texts, so neither
  // the element count nor the unchanged count can build up.
  for (int i = 0; i < 4; ++i) {
    auto got = secretary::drive::loop_warnings(fresh, "click", std::to_string(i), "snapshot " + std::to_string(i % 2));
    EXPECT_TRUE(got.empty());
  }
  EXPECT_EQ(fresh.unchanged_steps, 0u);
}

TEST(LoginDriverRules, SnapshotBudgetShrinksToItsFloorAndGoalsFollowTheMode) {
  // Each step halves the budget until the floor takes over: 6000 would give 3000 but becomes 4000.
  // The loop ends only because the floor is reached, so a lower bound under 4000 here would never
  // stop.
  std::vector<size_t> budgets{24000};
  while (budgets.back() > 4000) budgets.push_back(secretary::drive::shrunk_budget(budgets.back()));
  EXPECT_EQ(budgets, (std::vector<size_t>{24000, 12000, 6000, 4000}));

  secretary::webapp::WebApp app;
  app.login_mode = "otp";
  const std::string otp = secretary::drive::login_goal(app, "Fake", "+989120000000", "fa");
  EXPECT_TRUE(otp.starts_with("Log in to Fake with the phone number +989120000000 \u2014 the ONLY number")) << otp;
  EXPECT_TRUE(otp.ends_with("Done only when the signed-in home page appears. The user reads Persian (Farsi): write "
                            "`note` and every `ask_user` question in Persian (Farsi)."));
  app.login_mode = "credentials";
  // Ending on this sentence also proves that English adds no language note after it, unlike the
  // Persian goal above.
  EXPECT_TRUE(secretary::drive::login_goal(app, "Fake", "", "en")
                  .ends_with("fill it, and submit. Done only when the signed-in home page appears."));
  app.login_mode = "user";
  EXPECT_EQ(secretary::drive::login_goal(app, "Fake", "", "zh").substr(0, 32), "Log in to Fake. Complete the sig");
}

// ---- the code sources ----

class CodeSources : public testing_support::PhoneStateTest {
 protected:
  // A clock moved by hand lets the thirty-second rule be tested without waiting. The environment
  // gets no question store, as these tests ask the user nothing.
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  login::LoginEnv env() { return login::LoginEnv{state, nullptr, {clock, {}}}; }
};

TEST_F(CodeSources, TextsNamingTheAppComeFirstAndACodeIsTakenOnce) {
  // The two texts naming the app carry the same code, and they stand after the shop's text. That
  // shows that naming the app outranks list order, and that excluding 2222 once rules out both
  // copies.
  phone->set_texts({{"push", "Weather 123456 today"},
                    {"sms", "Other shop: code 1111"},
                    {"push", "Fake: your login 2222"},
                    {"sms", "Fake: your login 2222"}});
  EXPECT_EQ(login::otp_from_phone(*state, 0, "fake", {}), "2222");
  // The last argument holds the codes already used. With 2222 in it the search falls back to the
  // shop's text, which does not name the app but has the word "code" beside 1111.
  EXPECT_EQ(login::otp_from_phone(*state, 0, "fake", {"2222"}), "1111");
  // A notification without the app's name or a code word never gives a code.
  EXPECT_EQ(login::otp_from_phone(*state, 0, "fake", {"2222", "1111"}), std::nullopt);
  EXPECT_EQ(phone->calls().back(), nlohmann::ordered_json({{"limit", 40}}));
}

TEST_F(CodeSources, ThePhoneCountsOnlyWithADeviceAndAnAnsweringToolAndForThirtySeconds) {
  EXPECT_FALSE(login::mobile_tool_reachable(*state));  // no device connected
  auto seam = state->services.get<tools::PluginTools>(tools::seam_name::plugin_tools);
  // The device is announced directly to the plugin manager's seam. The cast is to a reference, so
  // a seam of another type throws here instead of being skipped silently.
  dynamic_cast<plugins::ManagerPluginTools&>(*seam).device_connected("phone-1");
  EXPECT_TRUE(login::mobile_tool_reachable(*state));
  // Reachability is tested by really calling the tool for a single text, which is why a connected
  // device alone is not enough: the refusal set next makes the same check fail.
  EXPECT_EQ(phone->calls().back(), nlohmann::ordered_json({{"limit", 1}}));
  phone->set_reply(R"({"ok":false,"error":"phone offline"})");
  EXPECT_FALSE(login::mobile_tool_reachable(*state));

  // check_phone within the window hands the texts to the next prompt; after it, the 30-seconds line.
  phone->set_texts({{"sms", "code 4321"}});
  secretary::drive::LoginRun run;
  login::check_phone(env(), run);
  EXPECT_EQ(run.pending_phone_texts, "[sms] code 4321");
  // Emptied so that the check after the window can prove that no texts were added, not merely that
  // old ones remained.
  run.pending_phone_texts.reset();
  // The thirty seconds are measured from the moment the code step was first seen; 31 seconds on
  // the manual clock puts the next check just outside the window.
  run.code_step_seen = clock->now();
  clock->advance(std::chrono::seconds(31));
  login::check_phone(env(), run);
  EXPECT_FALSE(run.pending_phone_texts);
  ASSERT_EQ(run.history.size(), 1u);
  EXPECT_TRUE(run.history[0].starts_with("(the phone has returned no code for 30+ seconds")) << run.history[0];

  // The password of a record: the secret after "secret:", else empty.
  state->secrets.with([](secrets::FileSecrets& s) { s.set("k1", "pw1"); });
  secretary::webapp::WebApp app;
  for (const auto& [ref, want] : std::vector<std::pair<std::string, std::string>>{
           {"secret:k1", "pw1"}, {"secret:missing", ""}, {"k1", ""}, {"secret:", ""}, {"", ""}}) {
    // The prefix is required: "k1" gives an empty password although a secret of that name is
    // stored. A missing secret and an empty name also give an empty string rather than an error.
    app.password_ref = ref;
    EXPECT_EQ(login::stored_password(*state, app), want) << ref;
  }
}

// ---- whole flows ----

template <class F>
bool eventually(F pred, int secs = 20) {
  // The limit is stretched by the time scale, so the seconds given by callers are a base value and
  // not wall time on a slow run.
  const auto until = Steady::now() + std::chrono::seconds(secs * kTimeScale);
  while (Steady::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a condition that became true during the final 50 ms sleep
  // still counts.
  return pred();
}

// Builds a driver reply in the JSON form the login loop reads. Since done is false, the loop has
// to find the end of the login by another way than the driver's word.
std::string click(const std::string& target) {
  return core::json::dump_compact(
      Json{{"done", false}, {"note", ""}, {"action", {{"kind", "click"}, {"target", target}, {"value", ""}}}});
}

std::string judge(bool signed_in) {
  return core::json::dump_compact(Json{{"signedIn", signed_in}, {"evidence", signed_in ? "chat list" : "login form"}});
}

// A loopback port that takes connections and never answers them.
class SilentServer {
 public:
  // Listens but never accepts. The kernel completes the TCP handshake from the backlog, so a
  // browser connects without an error and then waits for a response that does not come, which a
  // refused port could not imitate.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The address was bound with port 0, which lets the kernel pick a free port. The chosen number
    // is known only after reading the address back.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Holds characters that break naive quoting in JSON, HTML and JavaScript: a double quote, a
// backslash, a closing script tag, an apostrophe, a template placeholder and non-ASCII letters.
// The tests search for the part "ss</script>", because it contains nothing that JSON escaping
// would change.
const std::string kTricky = "p\"a\\ss</script>'${x}\u0631\u0645\u0632";

// Base for whole logins. A test calls make first, then sets up the phone, secrets and driver rule
// as needed, then start, and waits for the returned session to become idle. The flow works in the
// background, so results are read afterwards from the stores, the web log and the recorded
// prompts.
class LoginFlow : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // A skip leaves SetUp at once, but googletest still calls TearDown. That is why TearDown tests
    // model and state before using them.
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    // An empty directory is named as the plugin directory before a state is created, so just the
    // plugins a test puts in place take part.
    fs::create_directories(dir() / "bundled");
    ::setenv("TOLVANE_PLUGINS_DIR", (dir() / "bundled").c_str(), 1);
  }
  void TearDown() override {
    if (model) EXPECT_EQ(model->overlaps(), 0u);
    if (state) {
      // The browsers are closed while the services still exist; stopping the services first would
      // take away what the shutdown may rely on.
      if (auto m = secretary::manager_of(*state)) secretary::daemon::shutdown_all(*m);
      state->services.stop_all();
    }
    ::unsetenv("TOLVANE_PLUGINS_DIR");
    DataDirTest::TearDown();
  }

  // The state (with the phone plugin's folder when asked), the model, the Zaderurud's
  // number and the app record.
  void make(bool with_phone, secretary::webapp::WebApp app) {
    // The plugin's files have to be on disk before the state is created in the same directory. A
    // phone added after that line would not be there when the state is built.
    if (with_phone) phone.emplace(dir());
    state = app_state::AppState::new_in_dir(dir());
    // The provider points at the local fake server, so every model call of the flow ends at the
    // scripted replies.
    state->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake.base_url(), "sk-test");
      s.add_model(p.id, "m1", "m1");
    });
    model.emplace(fake);
    model->rule("Reply with the single word: ok", "ok");
    // The judge decides by the page title found in the prompt. Just the chat page and the big page
    // count as signed in; any other page is answered as a login form.
    model->rule("You are the session judge", [](const std::string& prompt) {
      return judge(prompt.find("Title: Fake Messenger - Chats") != std::string::npos ||
                   prompt.find("Title: Big") != std::string::npos);
    });
    auto m = secretary::manager_of(*state);
    auto cfg = m->load_for("default");
    cfg.secretary_mobile = "09120000000";
    // An ASSERT in this helper returns from make only, not from the test that called it. The test
    // then goes on with env still unset, so the first failure reported is the one to look at.
    ASSERT_TRUE(m->save_for("default", cfg).ok());
    // The id, title and auth are overwritten whatever the caller passed, because the other helpers
    // and the expected texts are built on "fake" and "Fake".
    app.id = "fake";
    app.title = "Fake";
    app.auth = "protected";
    ASSERT_TRUE(m->save_webapp(app).ok());
    questions = std::make_shared<questions::PendingQuestions>();
    env = login::LoginEnv{state, questions, {}};
  }
  void connect_phone() {
    auto seam = state->services.get<tools::PluginTools>(tools::seam_name::plugin_tools);
    ASSERT_TRUE(seam);
    dynamic_cast<plugins::ManagerPluginTools&>(*seam).device_connected("phone-1");
  }
  // The driver clicks the button whose line shows `text`.
  void driver_clicks(const std::string& text) {
    // The element number is looked up anew in each prompt, since numbering belongs to one
    // snapshot. The search begins at the snapshot heading so that button names in the earlier
    // history cannot match; a prompt without that heading makes substr throw. The text is captured
    // by copy because the rule outlives this call.
    model->rule("You are the sign-in driver", [text](const std::string& prompt) {
      return click(testing_support::snapshot_index(prompt.substr(prompt.find("Current page snapshot:")), "button", text));
    });
  }
  // Reads the stored record anew on each call, so a test sees what the flow wrote and not a copy
  // from before it.
  std::optional<secretary::webapp::WebApp> record() { return secretary::manager_of(*state)->webapp_for("default", "fake"); }
  std::vector<models::Message> messages(const std::string& sid) {
    return state->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_messages(sid); });
  }
  // A session that does not exist counts as not idle, so waiting on a wrong or empty id runs into
  // the time limit instead of passing.
  bool idle(const std::string& sid) {
    return state->sessions.with([&](stores::sessions::SessionStore& s) {
      auto got = s.get_session(sid);
      return got && got->state == "idle";
    });
  }
  std::string start() {
    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. A
    // refused start gives an empty id, and the caller's wait then fails.
    auto r = login::start_login_agent(env, "default", "fake", language);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r) return "";
    EXPECT_EQ((*r)["status"], "logging_in");
    EXPECT_EQ((*r)["via"], "agent");
    return (*r)["session_id"].get<std::string>();
  }
  std::string last_text(const std::string& sid) {
    auto all = messages(sid);
    return all.empty() ? "" : all.back().content;
  }
  bool prompted(const std::string& needle) {
    for (const auto& p : model->prompts())
      if (p.find(needle) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order of declaration, so the fake server outlives the
  // scripted model and the state that talk to it. Keep it first.
  testing_support::FakeProvider fake;
  std::optional<testing_support::ScriptedModel> model;
  std::optional<testing_support::FakePhonePlugin> phone;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<questions::PendingQuestions> questions;
  login::LoginEnv env;
  // Left empty, the flow writes in English, which is why the tests that do not set it compare with
  // the "en" texts.
  std::optional<std::string> language;
};

// Fills just the address and the mode. The identity comes later from make, and the credentials are
// set by the tests that need them.
secretary::webapp::WebApp app_at(const std::string& url, const std::string& mode) {
  secretary::webapp::WebApp a;
  a.url = url;
  a.login_mode = mode;
  return a;
}

TEST_F(LoginFlow, AnOtpLoginReadsTheCodeFromThePhoneAndConnectsTheApp) {
  testing_support::FakeWebApp web(testing_support::FakeWebApp::Options{.steps = 2});
  make(true, app_at(web.url("/"), "otp"));
  connect_phone();
  // The weather push holds two runs of four digits, 1008 and 1234, but neither a code word nor the
  // app's name. It must not be mistaken for the code, which would show as a wrong code on the
  // site.
  phone->set_texts({{"push", "Weather: 22 degrees, 1008 hPa, wind 1234"}, {"sms", "Your Fake code is 12345"}});
  // The scripted driver can do nothing but press this button. The phone number and the code are
  // therefore typed by the flow's own steps, and the site's log below proves that both arrived.
  driver_clicks("id=next");
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return idle(sid); }, 60)) << last_text(sid);

  EXPECT_EQ(last_text(sid), login::LoginMsg("en").success());
  const auto log = web.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "login Phone number ok"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "login Code ok"), log.end());
  auto app = record();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, "connected");
  // The channel id is the app id with "secretary-" in front.
  EXPECT_EQ(app->channel_id, "secretary-fake");
  EXPECT_EQ(app->error, "");
  auto cm = state->services.get<connectors::manager::ConnectorManager>(app_state::service_name::channels);
  ASSERT_TRUE(cm);
  EXPECT_TRUE(cm->with_store([](connectors::store::ChannelStore& s) { return s.get("secretary-fake").has_value(); }));
  // The login browser was handed over to the watcher's headless session.
  auto m = secretary::manager_of(*state);
  {
    // The browser maps are shared with background threads, so each is read under its own mutex.
    // The two locks are taken one after the other in separate blocks, never together.
    std::lock_guard g(m->pool().daemon_mu);
    EXPECT_TRUE(m->pool().daemon.count("fake"));
  }
  {
    std::lock_guard g(m->pool().manager_mu);
    EXPECT_FALSE(m->pool().manager.count("fake"));
  }
  // The phone was probed ({"limit": 1}) and read ({"limit": 40} since the code page).
  bool probed = false, read = false;
  for (const auto& c : phone->calls()) {
    probed |= c.value("limit", 0) == 1;
    read |= c.value("limit", 0) == 40 && c.contains("since_ms");
  }
  EXPECT_TRUE(probed && read);
  // The memory entry of the flow keeps the steps but no code.
  auto hits = memory::MemoryService::open_for(dir(), "default").search("secretary fake login", 3);
  // Has to stop the test when nothing is found, because the next lines index the first hit.
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(hits[0].first.body.find("Login flow that worked for web app fake (Fake)"), std::string::npos);
  // The code was used in this login, so a stored copy would be useless later and would expose it
  // to anyone reading the memory.
  EXPECT_EQ(hits[0].first.body.find("12345"), std::string::npos) << hits[0].first.body;
  // A new login of the same app is accepted at once.
  EXPECT_TRUE(login::begin_verify(*state, "default", "fake").has_value());
}

TEST_F(LoginFlow, WithoutThePhoneTheUserIsAskedAndOnlyAnAnswerWithACodeIsFilled) {
  testing_support::FakeWebApp web(testing_support::FakeWebApp::Options{.steps = 2});
  make(false, app_at(web.url("/"), "otp"));
  driver_clicks("id=next");
  const std::string sid = start();
  // Remembers the ids already answered. Without it the second round could pick up the first
  // question again before the flow has replaced it, and answer that one twice.
  std::vector<std::string> asked;
  // "12 345" has no run of four digits, so the flow must ask again. "12345 678" gives 12345, and
  // the short run after it is ignored.
  for (const char* answer : {"12 345", "12345 678"}) {
    ASSERT_TRUE(eventually([&] {
      auto ids = questions->pending_for_session(sid);
      return !ids.empty() && std::find(asked.begin(), asked.end(), ids[0]) == asked.end();
    }));
    const std::string id = questions->pending_for_session(sid)[0];
    asked.push_back(id);
    ASSERT_TRUE(questions->reply(*state, id, {answer}));
  }
  ASSERT_TRUE(eventually([&] { return idle(sid); }, 60)) << last_text(sid);
  EXPECT_EQ(last_text(sid), login::LoginMsg("en").success());
  const auto log = web.log();
  // Exactly one accepted code and no wrong one shows that the first answer was dropped before it
  // reached the page, not tried and refused there.
  EXPECT_EQ(std::count(log.begin(), log.end(), "login Code ok"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "login Code wrong"), 0);  // "12 345" was never typed
  // The question was the app's code question.
  bool question_seen = false;
  for (const auto& msg : messages(sid))
    for (const auto& part : msg.parts)
      if (part.value("type", "") == "question")
        question_seen |= part.dump().find("Enter the verification code Fake sent to your phone.") != std::string::npos;
  EXPECT_TRUE(question_seen);
}

TEST_F(LoginFlow, ACredentialsLoginTypesTheTrickyPasswordExactlyAndShowsItNowhere) {
  testing_support::FakeWebApp web(testing_support::FakeWebApp::Options{.password = kTricky});
  auto app = app_at(web.url("/signin"), "credentials");
  app.username = "ana@example.com";
  app.password_ref = "secret:fake-pw";
  make(false, app);
  // Must come after make, which creates the state and its secret store, and before start, which
  // needs the password for the form.
  state->secrets.with([&](secrets::FileSecrets& s) { s.set("fake-pw", kTricky); });
  // A regional tag is used on purpose: the texts expected below are those of plain "fa".
  language = "fa-IR";
  driver_clicks("Sign in");
  // Capturing starts before the login so that everything it logs is included. It is ended before
  // the ASSERT on the outcome, since an early return would leave stderr captured for the tests
  // that follow.
  testing::internal::CaptureStderr();
  const std::string sid = start();
  const bool ended = eventually([&] { return idle(sid); }, 60);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_EQ(last_text(sid), login::LoginMsg("fa").success());
  const auto log = web.log();
  // The site logs the password it received, so this compares the whole value character for
  // character after its way through the browser.
  EXPECT_NE(std::find(log.begin(), log.end(), "signin user=ana@example.com pass=" + kTricky + " ok"), log.end());
  EXPECT_EQ(err.find("ss</script>"), std::string::npos);
  for (const auto& p : model->prompts()) EXPECT_EQ(p.find("ss</script>"), std::string::npos);
  // The message is searched in its full JSON form, so parts and other fields are covered as well
  // as the visible text.
  for (const auto& msg : messages(sid)) EXPECT_EQ(msg.to_json().dump().find("ss</script>"), std::string::npos);
  for (const auto& e : memory::MemoryService::open_for(dir(), "default").list())
    EXPECT_EQ(e.body.find("ss</script>"), std::string::npos);
  // The goal carried the Persian language note.
  EXPECT_TRUE(prompted("The user reads Persian (Farsi)"));
}

TEST_F(LoginFlow, StoredValuesGoNowhereButTheAppsOwnSite) {
  testing_support::FakeWebApp own, other;
  // Both servers run on this machine, but this one is addressed as localhost and the other as
  // 127.0.0.1. The differing host names make them different sites for the check.
  const std::string own_url = "http://localhost:" + std::to_string(own.port()) + "/signin";
  auto app = app_at(own_url, "credentials");
  app.username = "ana@example.com";
  app.password_ref = "secret:fake-pw";
  make(false, app);
  state->secrets.with([&](secrets::FileSecrets& s) { s.set("fake-pw", kTricky); });
  auto stored = record();
  auto b = secretary::browser_pool::acquire_browser(*state, "default", "fake", secretary::webapp::WebAppSpec::from(*stored),
                                                    false);
  ASSERT_TRUE(b.ok()) << b.error().message;
  auto m = secretary::manager_of(*state);
  // The app's browser is moved to the foreign sign-in page by hand, as a redirect could do, while
  // the stored record still names its own site.
  ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, **b, other.url("/signin")).ok());

  secretary::drive::LoginRun run;
  EXPECT_FALSE(login::login_autofill_step(env, run, **b, *stored, ""));
  ASSERT_FALSE(run.history.empty());
  EXPECT_EQ(run.history.back(), "SYSTEM: the sign-in form is on 127.0.0.1, not on the app's site \u2014 the stored "
                                "values are not filled there");
  auto summary = login::prepare_login_page(env, **b, *stored, login::LoginMsg("en"));
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, login::LoginMsg("en").page_no_credentials());
  // Joins both fields, so one comparison proves that the password and the user name are empty. A
  // failed evaluation yields "?" and cannot pass as empty.
  EXPECT_EQ((*b)->eval_raw("document.querySelector('[name=pw]').value + document.querySelector('[name=email]').value")
                .value_or(Json("?")),
            "");
  EXPECT_TRUE(other.log().empty());

  // On the app's own host the same page is filled.
  ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, **b, own_url).ok());
  // The same call with the same record now fills the form; the host of the open page is all that
  // changed. This also rules out that the refusal above came from a missing password.
  summary = login::prepare_login_page(env, **b, *stored, login::LoginMsg("en"));
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, login::LoginMsg("en").page_credentials_filled());
  EXPECT_EQ((*b)->eval_raw("document.querySelector('[name=pw]').value").value_or(Json("?")), kTricky);
}

TEST_F(LoginFlow, FailuresAreReportedInTheUsersLanguageAndOnTheRecord) {
  testing_support::FakeWebApp web(testing_support::FakeWebApp::Options{.steps = 2});
  make(false, app_at(web.url("/"), "otp"));
  // A second start while a flow runs.
  {
    // While this guard lives the app counts as busy and a start is refused. Leaving the block
    // releases it, which the later start in this test depends on.
    auto held = login::begin_verify(*state, "default", "fake");
    ASSERT_TRUE(held);
    auto r = login::start_login_agent(env, "default", "fake", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, login::kFlowAlreadyRunning);
  }
  auto unknown = login::start_login_agent(env, "default", "nope", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message,
            "unknown web app 'nope' in this company \u2014 add it first (POST /api/secretary/apps)");

  // The driver's model is out: the fixed sentence, also inside the Persian text and on the record.
  // No rule answers the driver: its calls get the queued errors.
  for (int i = 0; i < 10; ++i)
    fake.push(testing_support::FakeReply::http_error(
        503, R"({"error":{"code":"upstream_unavailable","message":"the model is overloaded upstream"}})"));
  language = "fa";
  // The start itself still succeeds, because the pre-flight prompt has a rule of its own and does
  // not use up a queued error. The failure arises later, inside the running flow.
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return idle(sid); }, 60));
  const std::string notice(secretary::drive::kUnavailableNotice);
  EXPECT_EQ(last_text(sid), login::LoginMsg("fa").failed(notice));
  auto app = record();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, "error");
  EXPECT_EQ(app->error, notice);
  // A failed flow must give the app free again, or the user could not retry.
  EXPECT_TRUE(login::begin_verify(*state, "default", "fake").has_value());
}

TEST_F(LoginFlow, APreflightFailurePassesThroughAndStoresNothing) {
  make(false, app_at("http://127.0.0.1:9/", "otp"));
  // Nothing answers the pre-flight but the queued refusal.
  fake.on_request([](const testing_support::RecordedRequest&) { return std::optional<testing_support::FakeReply>(); });
  // The provider's refusal has to reach the caller in its own words. The fixed notice would hide
  // that the key is at fault, so the test also checks that it is not used.
  fake.push(testing_support::FakeReply::http_error(401, R"({"error":{"message":"unauthorized: invalid api key"}})"));
  auto r = login::start_login_agent(env, "default", "fake", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("unauthorized"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message, secretary::drive::kUnavailableNotice);
  // The status is still the empty one from make and no session was created: a login refused this
  // early leaves no trace for the user to clean up.
  EXPECT_EQ(record()->status, "");
  EXPECT_TRUE(state->sessions.with([](stores::sessions::SessionStore& s) { return s.list_sessions("").empty(); }));
  EXPECT_TRUE(login::begin_verify(*state, "default", "fake").has_value());
}

TEST_F(LoginFlow, APageThatIsSignedInAlreadyEndsBeforeTheDriverAsks) {
  testing_support::FakeWebApp web;
  // The judge's rule accepts this page by its title, so the flow can finish without a single
  // driver action.
  make(false, app_at(web.url("/big?bytes=3000"), "user"));
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return idle(sid); }, 60));
  EXPECT_EQ(last_text(sid), login::LoginMsg("en").success());
  EXPECT_FALSE(prompted("You are the sign-in driver"));
  EXPECT_TRUE(memory::MemoryService::open_for(dir(), "default").list().empty());  // nothing was done
  EXPECT_EQ(record()->status, "connected");
  // The page summary told the user what was seen.
  bool summary_seen = false;
  // The summary is an earlier message, not the last one, so the whole session is searched.
  for (const auto& msg : messages(sid))
    summary_seen |= msg.content == login::LoginMsg("en").signing_in(login::LoginMsg("en").page_maybe_signed_in());
  EXPECT_TRUE(summary_seen);
}

TEST_F(LoginFlow, AConfirmationSeesAPasswordFieldWithoutAskingTheModel) {
  testing_support::FakeWebApp web;
  make(false, app_at(web.url("/signin"), "credentials"));
  auto stage = std::make_shared<login::StageText>();
  // Calls the inner step directly, without the time limit around it, so it runs to its end on the
  // test's own thread.
  auto r = login::confirm_login_inner(std::nullopt, *state, "default", "fake", stage);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, Json({{"status", "logging_in"}}));
  // The visible password field settles the question, so no model call is spent. The record stays
  // at logging_in with the reason in its error, which keeps the login open for another try.
  EXPECT_TRUE(model->prompts().empty());
  EXPECT_EQ(stage->get(), "checking the signed-in state");
  EXPECT_EQ(record()->status, "logging_in");
  EXPECT_EQ(record()->error, login::kNotSignedInError);

  // A signed-in page connects; an app whose learning is done starts no learning session.
  testing_support::FakeWebApp big;
  // Points the same record at a server whose page counts as signed in. The open browser belongs to
  // this app id, so the second confirmation has to load the new address.
  secretary::manager_of(*state)->update_webapp("default", "fake", [&](secretary::webapp::WebApp& a) {
    a.url = big.url("/big?bytes=3000");
    a.pipeline = "ready";
  });
  r = login::confirm_login_inner(std::nullopt, *state, "default", "fake", stage);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Both ids are null because no learning session was started; the keys are still present for the
  // caller.
  EXPECT_EQ(*r, Json({{"status", "connected"}, {"session_id", nullptr}, {"workspace_id", nullptr}}));
  EXPECT_EQ(record()->status, "connected");
  EXPECT_EQ(record()->error, "");
}

TEST_F(LoginFlow, AHungConfirmationNamesTheStageItHungIn) {
  SilentServer silent;
  testing_support::FakeWebApp web;
  make(false, app_at(silent.url(), "otp"));
  // The app's browser is open on a page already; loading the app's own address then hangs.
  auto open = secretary::browser_pool::acquire_browser(
      *state, "default", "fake", secretary::webapp::WebAppSpec{"fake", "Fake", web.url("/login"), web.url("/login")},
      false);
  // The browser was opened on a page that does answer. Starting it is therefore over before the
  // confirmation begins, and the hang can occur only in loading the silent address.
  ASSERT_TRUE(open.ok()) << open.error().message;
  auto clock = std::make_shared<core::ManualClock>();
  auto stage = std::make_shared<login::StageText>();
  std::optional<core::Result<Json>> answer;
  std::thread t([&] {
    answer = login::confirm_login(std::nullopt, state, "default", "fake", {clock, {}}, login::kConfirmLimit, stage);
  });
  // The result is kept and asserted after the join. Returning from the test while the thread is
  // still joinable would end the whole program.
  const bool hung = eventually([&] { return stage->get() == "loading the app home page"; }, 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The limit runs on the manual clock: this step brings it to 89 seconds, where nothing may be
  // reported yet, and the next one to exactly 90. The short real sleeps give the other thread time
  // to react.
  clock->advance(login::kConfirmLimit - std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answer);  // not before the 90 seconds
  clock->advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(hung) << stage->get();
  ASSERT_TRUE(answer && !answer->ok());
  // The message names the stage held in the shared text at the moment of the timeout, so the user
  // learns which step did not answer.
  EXPECT_EQ(answer->error().message, "verification timed out (90s) while loading the app home page \u2014 the browser did "
                                     "not answer. Try again, or use Start over to redo the login.");
}

TEST_F(LoginFlow, APublicAppIsConnectedInItsHeadlessBrowser) {
  testing_support::FakeWebApp web;
  auto app = app_at(web.url("/big?bytes=3000"), "user");
  make(false, app);
  {
    // A public app takes the same guard as a login, so connecting it is refused with the same text
    // while another flow holds the app.
    auto held = login::begin_verify(*state, "default", "fake");
    auto refused = login::connect_public(std::nullopt, *state, "default", "fake");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, login::kFlowAlreadyRunning);
  }
  EXPECT_EQ(login::connect_public(std::nullopt, *state, "default", "nope").error().message,
            login::unknown_app_text("nope"));
  // A blank company name stands for "default"; the record read below is found under that name.
  auto r = login::connect_public(std::nullopt, *state, " ", "fake");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, Json({{"status", "connected"}, {"session_id", nullptr}, {"workspace_id", nullptr}}));
  EXPECT_EQ(record()->status, "connected");
  // No judge is asked, as a public app has no sign-in to confirm.
  EXPECT_TRUE(model->prompts().empty());
  EXPECT_TRUE(login::begin_verify(*state, "default", "fake").has_value());
}

TEST_F(LoginFlow, FinishConnectKeepsARemovedAppRemovedAndNormalisesTheCompany) {
  testing_support::FakeWebApp web;
  make(false, app_at(web.url("/"), "otp"));
  auto m = secretary::manager_of(*state);
  auto app = *record();
  // A stale error is stored first, so the empty error checked below proves that connecting clears
  // it.
  app.error = "old failure";
  ASSERT_TRUE(m->save_webapp(app).ok());
  EXPECT_EQ(login::finish_connect(std::nullopt, *state, "  ", app), login::LearningSession{});
  auto now = record();
  EXPECT_EQ(now->status, "connected");
  EXPECT_EQ(now->company_id, "default");
  EXPECT_EQ(now->error, "");
  EXPECT_EQ(now->channel_id, "secretary-fake");
  {
    std::lock_guard g(m->pool().daemon_mu);
    EXPECT_TRUE(m->pool().daemon.count("fake"));  // no manager browser: a headless one was started
  }
  // The local copy of the record survives the removal. Passing it on again imitates a flow that
  // finishes after the user has removed the app, and it must bring back neither the record nor the
  // channel.
  ASSERT_TRUE(m->remove_webapp_for("default", "fake").ok());
  secretary::channels_api::remove_channel(*state, "secretary-fake");
  (void)login::finish_connect(std::nullopt, *state, "default", app);
  EXPECT_FALSE(record());
  auto cm = state->services.get<connectors::manager::ConnectorManager>(app_state::service_name::channels);
  // The channel is checked as well as the record, because it lives in a separate store and could
  // be recreated alone.
  EXPECT_FALSE(cm->with_store([](connectors::store::ChannelStore& s) { return s.get("secretary-fake").has_value(); }));
}

}  // namespace
