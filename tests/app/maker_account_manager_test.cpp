// The maker account and the settings sections against the built manager, with the maker's
// service faked on loopback: sign-in with its local callback, the record on disk, the model
// sync and its announcement, status, refresh, sign-out and language; then the wisdom,
// modules, development and debug settings.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "binary_util.hpp"
#include "core/json.hpp"
#include "fake_maker.hpp"
#include "http_client.hpp"

namespace {

using nlohmann::ordered_json;
using testing_support::FakeMaker;

// Drives a separately started manager process over HTTP while the maker's service runs as a fake
// inside the test. SetUp only prepares the opener, so a test must call start_manager() before any
// request. The results are then read from four places: the answers, the event stream, the files
// under dir(), and the requests the fake recorded.
class MakerAccountTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    // A stand-in for the desktop's opener that records the address it was given.
    fs::create_directories(dir() / "bin");
    opener_log_ = dir() / "opened.txt";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it can be run. printf adds no newline, and each run overwrites the log, which
    // therefore holds the address of the latest sign-in.
    std::ofstream(dir() / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opener_log_.string() << "'\n";
    // A newly written file has no execute permission; without this the manager could not run the
    // script.
    fs::permissions(dir() / "bin" / "xdg-open", fs::perms::owner_all);
  }

  // Puts dir()/bin first in PATH, so that a lookup of xdg-open finds the recording script before a
  // real one, and points both maker addresses at the fake. The ASSERT ends only this helper: a
  // caller goes on even if the manager did not come up.
  void start_manager() {
    // getenv returns null when PATH is unset, hence the fixed fallback below.
    const char* path = std::getenv("PATH");
    manager_ = start({"manager", "--port", port_text()},
                     {{"TOLVANE_MAKER_API_URL", maker_.base_url()},
                      {"TOLVANE_MAKER_WEB_URL", maker_.base_url() + "/web"},
                      {"PATH", (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(wait_manager_up());
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text() + path; }

  // Sends a body with every method except GET, even when it is empty. Passing an empty header list
  // leaves out the Content-Type; the wisdom settings test uses that to get its 415.
  test_client::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                          std::vector<std::string> headers = {"Content-Type: application/json"}) {
    test_client::Call c;
    c.method = method;
    c.url = url(path);
    c.headers = std::move(headers);
    c.body = body;
    c.send_body = method != "GET";
    return test_client::request(c);
  }

  // An unreadable body is recorded as a failure and becomes a null value, so the test continues.
  // Calling value() on that null would throw, while is_null() and comparisons still work.
  static ordered_json json_of(const test_client::Reply& r) {
    auto v = core::json::parse(r.body);
    EXPECT_TRUE(v.ok()) << r.status << " " << r.body;
    return v.ok() ? *v : ordered_json();
  }

  // Begins a sign-in and returns the state that callback() needs to complete it, or an empty
  // string if the answer has none.
  std::string login() {
    auto r = call("POST", "/api/tolvane/login");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r).value("state", "");
  }

  // Plays the browser's return from the sign-in page. Code and state go into the query unescaped,
  // so pass only characters that are valid there; the states the manager issues are letters and
  // digits.
  test_client::Reply callback(const std::string& code, const std::string& state) {
    return test_client::get(url("/api/tolvane/callback?code=" + code + "&state=" + state));
  }

  // Opens the global event stream; the socket is closed by the caller.
  int events() {
    // The response head is required by open_stream but not used here. Callers open the stream
    // before the action they watch, so that the event cannot go out before anyone listens.
    std::string head;
    int fd = test_client::open_stream(port_, "/api/events", &head);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Reads the stream until `needle` arrives (at most 10 seconds); the text read.
  static std::string read_stream_until(int fd, const std::string& needle) {
    std::string text;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The whole text is searched after each read, so a needle split between two reads is still
    // found.
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the stream was closed and a negative value an error. Either way the text so far
      // is returned without the needle, so callers must search the result themselves.
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  ordered_json tolvane_provider() {
    // The name is compared exactly, so a provider called "tolvane" does not match. Null stands for
    // no such provider, which the tests check with is_null().
    for (const auto& p : json_of(call("GET", "/api/providers")))
      if (p.value("name", "") == "Tolvane") return p;
    return ordered_json();
  }

  // Signs in with the fake's current exchange answer and waits for the sync's announcement.
  void sign_in(const std::string& announced) {
    // Opened before the callback, because the callback is what sets off the sync whose
    // announcement is awaited below.
    int fd = events();
    auto page = callback("c1", login());
    ASSERT_NE(page.body.find("Successfully connected!"), std::string::npos) << page.body;
    EXPECT_NE(read_stream_until(fd, announced).find(announced), std::string::npos);
    ::close(fd);
  }

  // The tests take the absence of this file as proof that no account is stored.
  fs::path auth_file() const { return dir() / "config" / "auth.json"; }

  // Constructed with the fixture, so its address is known when start_manager() passes it on.
  // Members are destroyed in reverse order, so the fake outlives manager_.
  FakeMaker maker_;
  core::process::Child manager_;
  fs::path opener_log_;
};

TEST_F(MakerAccountTest, LoginChoosesTheRedirectAndOpensTheEncodedSignInPage) {
  start_manager();
  const std::string host_uri = "http://127.0.0.1:" + port_text() + "/api/tolvane/callback";
  auto body = json_of(call("POST", "/api/tolvane/login"));
  const std::string expected = maker_.base_url() + "/web/device/?state=" + body["state"].get<std::string>() +
                               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port_text() + "%2Fapi%2Ftolvane%2Fcallback";
  EXPECT_EQ(body["url"], expected);
  // The opener ran as a child with exactly that address.
  std::string opened;
  // The login answer may arrive before the script has written its log, so this polls for up to 200
  // × 25 ms = 5 seconds. A missing file leaves the string empty and counts as not yet written.
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    std::ifstream in(opener_log_);
    std::getline(in, opened);
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(opened, expected);

  // "1" and "true" in either letter case choose the desktop scheme. Other values fall back to the
  // loopback address, including "%201", which decodes to a space and a 1: the value is not
  // trimmed.
  struct Case {
    std::string query;
    std::string redirect;
  } cases[] = {
      {"?desktop=1", "tolvane://callback"},
      {"?desktop=true", "tolvane://callback"},
      {"?desktop=TRUE", "tolvane://callback"},
      {"?desktop=yes", host_uri},
      {"?desktop=0", host_uri},
      {"?desktop=%201", host_uri},
      {"", host_uri},
  };
  // Starts with the state of the login above. The seven cases add one each, so the set must end
  // with eight; a repeated state would leave it smaller.
  std::set<std::string> states = {body["state"]};
  for (const auto& c : cases) {
    auto r = call("POST", "/api/tolvane/login" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    auto answer = json_of(r);
    EXPECT_EQ(answer["redirect_uri"], c.redirect) << c.query;
    const std::string state = answer["state"];
    EXPECT_TRUE(std::regex_match(state, std::regex("[A-Za-z0-9]{32}"))) << state;
    states.insert(state);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["browser_opened"], true);
  }
  EXPECT_EQ(states.size(), std::size(cases) + 1);  // every sign-in has its own state
}

TEST_F(MakerAccountTest, FailedCallbacksShowTheirPageChangeNothingAndKeepTheSignInPending) {
  start_manager();
  // This one state is used for all the failures below and for the final success, which shows that
  // a failed exchange does not use it up.
  const std::string state = login();
  auto text_of = [](const test_client::Reply& r) { return r.body; };

  EXPECT_NE(text_of(test_client::get(url("/api/tolvane/callback?state=" + state)))
                .find("Missing code or state. Please try logging in again."),
            std::string::npos);
  EXPECT_NE(text_of(callback("c", "")).find("Missing code or state."), std::string::npos);
  auto unknown = callback("c", "NOTPENDING");
  EXPECT_NE(unknown.body.find("This login link is invalid or expired. Please try again."), std::string::npos);
  EXPECT_EQ(unknown.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(unknown.body.find("color:#dc2626"), std::string::npos);
  // None of the three callbacks so far reached the service: a missing code, an empty state and an
  // unknown state are refused beforehand.
  EXPECT_EQ(maker_.count("POST", "/api/auth/device/exchange"), 0u);

  // An error status is shown with its reason and the service's text, HTML-escaped: <b> appears as
  // &lt;b&gt;. A 200 without a usable token, whether missing, empty or not JSON at all, gives the
  // general message instead.
  struct Case {
    testing_support::MakerAnswer answer;
    std::string shown;
  } cases[] = {
      {{401, "denied"}, "Login failed (HTTP 401 Unauthorized): denied"},
      {{500, "<b>x</b> & \"q\""}, "Login failed (HTTP 500 Internal Server Error): &lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot;"},
      {{200, R"({"user":{}})"}, "Login exchange failed. Please try again."},
      {{200, R"({"api_token":""})"}, "Login exchange failed. Please try again."},
      {{200, "not json"}, "Login exchange failed. Please try again."},
  };
  for (const auto& c : cases) {
    maker_.set_exchange(c.answer);
    auto page = callback("code-1", state);
    // The page itself is served with 200 even when the exchange failed; only its text tells the
    // outcome.
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(c.shown), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<b>x</b>"), std::string::npos);
    EXPECT_FALSE(fs::exists(auth_file()));
  }
  // The exchange carried the code and the state as given.
  auto last = maker_.requests().back();
  // Compared as raw text, so the order of the two fields counts as well.
  EXPECT_EQ(last.body, R"({"code":"code-1","state":")" + state + R"("})");

  // The same state still completes once the service accepts.
  maker_.set_exchange({200, FakeMaker::default_exchange()});
  EXPECT_NE(callback("code-2", state).body.find("Successfully connected!"), std::string::npos);
}

TEST_F(MakerAccountTest, SignInWritesAnOwnerOnlyRecordSyncsTheModelsAndAnnouncesThemOffTheCapture) {
  start_manager();
  int fd = events();
  const std::string state = login();
  auto page = callback("c1", state);
  EXPECT_NE(page.body.find("Successfully connected! You can close this tab and return to TolVane Desktop."),
            std::string::npos);
  EXPECT_NE(page.body.find("color:#16a34a"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(auth_file().c_str(), &st), 0);
  // The mask drops the file type bits. 0600 leaves reading and writing to the owner and nothing to
  // group or others, which matters because the record holds both tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(auth_file());
  auto record = core::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(record.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->items()) keys.push_back(k);
  // Comparing the vectors checks the order too, so an added, missing or moved field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "api_token", "refresh_token", "phone", "user_id",
                                            "logged_in_at", "language", "display_name", "email"}));
  EXPECT_EQ((*record)["base_url"], maker_.base_url() + "/v1");
  EXPECT_EQ((*record)["api_token"], "tok-secret-123");
  EXPECT_EQ((*record)["refresh_token"], "ref-secret-456");
  EXPECT_EQ((*record)["user_id"], 42);
  EXPECT_EQ((*record)["language"], "fa");

  // Three of three are new because this is the first sync in a fresh directory.
  const std::string synced = R"(data: {"added":3,"total":3})";
  std::string stream = read_stream_until(fd, synced);
  ::close(fd);
  EXPECT_NE(stream.find(synced), std::string::npos) << stream;
  EXPECT_NE(stream.find("event: tolvane-models-synced"), std::string::npos);

  auto provider = tolvane_provider();
  ASSERT_TRUE(provider.is_object());
  EXPECT_EQ(provider["base_url"], maker_.base_url() + "/v1");
  std::vector<std::string> ids;
  for (const auto& m : provider["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"m-alpha", "m-beta", "m-gamma"}));
  const auto& alpha = provider["models"][0];
  EXPECT_EQ(alpha["name"], "Alpha");
  EXPECT_EQ(alpha["tier"], "pro");
  EXPECT_EQ(alpha["supported_efforts"], ordered_json({"high", "low"}));
  EXPECT_EQ(provider["models"][2]["name"], "m-gamma");
  // The model list was asked for with the account's token.
  for (const auto& r : maker_.requests())
    if (r.path == "/v1/models") {
      EXPECT_EQ(r.authorization, "Bearer tok-secret-123");
    }

  // The announcement went to the stream only, not into the capture.
  std::ifstream capture(dir() / "stream_capture.jsonl");
  std::string captured(std::istreambuf_iterator<char>(capture), {});
  EXPECT_EQ(captured.find("tolvane-models-synced"), std::string::npos);

  // The used state is gone.
  EXPECT_NE(callback("c1", state).body.find("This login link is invalid or expired."), std::string::npos);

  // Neither token reaches an answer or the manager's output.
  auto status = call("GET", "/api/tolvane/status");
  EXPECT_EQ(json_of(status)["logged_in"], true);
  // Both fake tokens contain "secret", so one search covers them.
  EXPECT_EQ(status.body.find("secret"), std::string::npos) << status.body;
  // The manager is stopped before its output is read, so the text checked below includes what it
  // wrote while shutting down.
  call("POST", "/api/shutdown");
  ASSERT_TRUE(wait_manager_down());
  std::string out = read_until(manager_.stdout_fd(), "\x01") + read_until(manager_.stderr_fd(), "\x01");
  EXPECT_EQ(out.find("tok-secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("ref-secret"), std::string::npos) << out;
}

TEST_F(MakerAccountTest, StatusCompletesTheProfileOnceAndHidesTheTokens) {
  start_manager();
  auto signed_out = json_of(call("GET", "/api/tolvane/status"));
  // Comparing the dump fixes the field order and the signed-out defaults: null for the id and the
  // sign-in time, empty strings for the other text fields.
  EXPECT_EQ(signed_out.dump(), R"({"logged_in":false,"phone":"","base_url":"","user_id":null,"logged_in_at":null,)"
                               R"("language":"","display_name":"","email":""})");

  // This answer has no display name or email, which leaves the profile incomplete and gives the
  // status call something to complete.
  maker_.set_exchange({200, R"({"api_token":"tok-secret-123","user":{"id":12.5,"phone":"+100"}})"});
  sign_in("tolvane-models-synced");
  // The name is still empty in this first answer: status does not wait for the profile to be
  // fetched.
  auto first = json_of(call("GET", "/api/tolvane/status"));
  EXPECT_EQ(first["display_name"], "");
  EXPECT_EQ(first["user_id"], nullptr);  // 12.5 is no id
  // A second status call close behind the first must not start another completion; the count of
  // one further down checks this.
  call("GET", "/api/tolvane/status");
  ASSERT_TRUE(maker_.wait_for("GET", "/api/auth/me", 1));
  // The completion ran once and filled the profile from the service.
  ordered_json later;
  // Waits up to 5 seconds. Each round is itself a status call, so the count afterwards also shows
  // that repeated polling asks the service no more than once.
  for (int i = 0; i < 200; ++i) {
    later = json_of(call("GET", "/api/tolvane/status"));
    if (later["display_name"] == "Dana") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(later["display_name"], "Dana");
  EXPECT_EQ(later["email"], "dana@example.com");
  EXPECT_EQ(maker_.count("GET", "/api/auth/me"), 1u);
  EXPECT_EQ(maker_.requests().back().authorization.empty(), false);
  for (const char* key : {"api_token", "refresh_token"}) EXPECT_FALSE(later.contains(key));
}

TEST_F(MakerAccountTest, RefreshFollowsTheListAndLogoutRemovesProviderAndRecord) {
  start_manager();
  auto out = call("POST", "/api/tolvane/refresh-models");
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(json_of(out), ordered_json({{"error", "Not logged in"}}));
  EXPECT_TRUE(tolvane_provider().is_null());

  // Waiting for this exact announcement means the three models are stored before the next refresh,
  // which therefore adds 0.
  sign_in(R"({"added":3,"total":3})");
  auto again = call("POST", "/api/tolvane/refresh-models");
  EXPECT_EQ(json_of(again), ordered_json({{"ok", true}, {"added", 0}}));

  // m-gamma is gone from this list. The refresh removes it from the provider, yet still answers 0,
  // since "added" does not count removals.
  maker_.set_models({200, R"({"data":[{"id":"m-alpha"},{"id":"m-beta"}]})"});
  EXPECT_EQ(json_of(call("POST", "/api/tolvane/refresh-models"))["added"], 0);
  std::vector<std::string> ids;
  // Held in a local because the loop walks a part of it; looping over tolvane_provider()["models"]
  // directly would refer into a temporary that is already destroyed.
  const auto provider = tolvane_provider();
  for (const auto& m : provider["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"m-alpha", "m-beta"}));

  maker_.set_models({503, "down"});
  auto failed = call("POST", "/api/tolvane/refresh-models");
  // The manager answers 502 for a failing service, whose own status, 503, appears only in the
  // error text.
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(json_of(failed)["error"].get<std::string>().find("503"), std::string::npos) << failed.body;

  // A provider that only resembles the maker's by name stays.
  call("POST", "/api/providers", R"({"name":"tolvane","base_url":"http://127.0.0.1:9/x"})");
  auto bye = call("POST", "/api/tolvane/logout");
  EXPECT_EQ(json_of(bye), ordered_json({{"ok", true}, {"logged_in", false}}));
  EXPECT_TRUE(tolvane_provider().is_null());
  EXPECT_FALSE(fs::exists(auth_file()));
  bool lower_kept = false;
  for (const auto& p : json_of(call("GET", "/api/providers"))) lower_kept |= p["name"] == "tolvane";
  EXPECT_TRUE(lower_kept);
  EXPECT_EQ(json_of(call("GET", "/api/tolvane/status"))["logged_in"], false);
}

TEST_F(MakerAccountTest, LanguageIsNormalisedStoredAndSentWhenSignedIn) {
  start_manager();
  // Signed out, the language is still lower-cased and accepted, but "synced" is false and nothing
  // is sent to the service.
  auto offline = json_of(call("POST", "/api/tolvane/language", R"({"language":"FA"})"));
  EXPECT_EQ(offline, ordered_json({{"ok", true}, {"language", "fa"}, {"synced", false}}));
  EXPECT_EQ(maker_.count("PATCH", "/api/auth/me"), 0u);

  sign_in("tolvane-models-synced");
  // Surrounding spaces are trimmed as well as the case lowered: " EN " is stored and sent as "en".
  auto en = json_of(call("POST", "/api/tolvane/language", R"({"language":" EN "})"));
  EXPECT_EQ(en, ordered_json({{"ok", true}, {"language", "en"}, {"synced", true}}));
  // The relay grant that follows the sign-in goes to the same service: the language change is
  // the last PATCH.
  testing_support::MakerRequest sent;
  for (const auto& r : maker_.requests())
    if (r.method == "PATCH") sent = r;
  // Also catches the case where the loop found no PATCH and left the record empty.
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.body, R"({"language":"en"})");
  EXPECT_EQ(sent.authorization, "Bearer tok-secret-123");

  // An unsupported language is echoed back, and a missing one is treated as an empty string. The
  // status check after the loop shows that neither replaced "en".
  struct Case {
    std::string body;
    std::string shown;
  } refused[] = {{R"({"language":"de"})", "de"}, {R"({})", ""}};
  for (const auto& c : refused)
    EXPECT_EQ(json_of(call("POST", "/api/tolvane/language", c.body)),
              ordered_json({{"ok", false}, {"error", "invalid_language"}, {"language", c.shown}}));
  EXPECT_EQ(json_of(call("GET", "/api/tolvane/status"))["language"], "en");

  // With the service failing, the change still takes effect here; only "synced" reports that it
  // did not get through.
  maker_.set_language_status(500);
  EXPECT_EQ(json_of(call("POST", "/api/tolvane/language", R"({"language":"zh"})"))["synced"], false);
  EXPECT_EQ(json_of(call("GET", "/api/tolvane/status"))["language"], "zh");  // kept locally
}

TEST_F(MakerAccountTest, SettingsSectionsReadDefaultsClampChangesAndRefuseDebugWrites) {
  start_manager();
  EXPECT_EQ(json_of(call("GET", "/api/settings/wisdom")).dump(),
            R"({"enabled":true,"auto_apply":true,"min_repetitions":2,"retro_enabled":true,"retro_min_turns":6,)"
            R"("retro_cooldown_secs":1200,"workspace_rules_enabled":false,"review_model_id":"","review_provider_id":""})");

  // The patches build on one another, so their order matters. Numbers are pulled to the nearest
  // limit: min_repetitions to 1..10, retro_min_turns to 2..100, retro_cooldown_secs to at most
  // 86400, with 0 allowed. Fields left out keep their value, so "m1" survives the patch that sets
  // only "p2", and null leaves "enabled" as it was.
  struct Case {
    std::string patch;
    std::string key;
    ordered_json stored;
  } clamps[] = {
      {R"({"min_repetitions":0})", "min_repetitions", 1},
      {R"({"min_repetitions":25})", "min_repetitions", 10},
      {R"({"retro_min_turns":1})", "retro_min_turns", 2},
      {R"({"retro_min_turns":500})", "retro_min_turns", 100},
      {R"({"retro_cooldown_secs":100000})", "retro_cooldown_secs", 86400},
      {R"({"retro_cooldown_secs":0})", "retro_cooldown_secs", 0},
      {R"({"review_model_id":"m1","review_provider_id":"p1"})", "review_model_id", "m1"},
      {R"({"review_provider_id":"p2"})", "review_model_id", "m1"},
      {R"({"enabled":null})", "enabled", true},
  };
  for (const auto& c : clamps) {
    auto r = call("PATCH", "/api/settings/wisdom", c.patch);
    ASSERT_EQ(r.status, 200) << c.patch << ": " << r.body;
    EXPECT_EQ(json_of(r)[c.key], c.stored) << c.patch;
  }
  // Clamping applies to whole numbers from 0 up. A negative number, a fraction or a repeated key
  // refuses the whole body with 422.
  for (const std::string bad : {R"({"min_repetitions":-1})", R"({"min_repetitions":1.5})",
                                R"({"enabled":true,"enabled":false})"})
    EXPECT_EQ(call("PATCH", "/api/settings/wisdom", bad).status, 422) << bad;
  // The empty header list sends no Content-Type, and the body is refused for that alone.
  EXPECT_EQ(call("PATCH", "/api/settings/wisdom", "{}", {}).status, 415);
  std::ifstream file(dir() / "config" / "settings.json");
  auto doc = core::json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_TRUE(doc.ok());
  // The cooldown was first clamped to 86400 and then set to 0, so the file must hold the later
  // value.
  EXPECT_EQ((*doc)["wisdom"]["retro_cooldown_secs"], 0);
  EXPECT_EQ((*doc)["wisdom"]["review_provider_id"], "p2");
  EXPECT_EQ((*doc)["wisdom"]["min_repetitions"], 10);  // the refused bodies changed nothing

  // At least one known flag with a boolean value is required. An empty object, a text value and an
  // array all count as none given.
  for (const std::string none : {R"({})", R"({"groups_enabled":"yes"})", R"([])"}) {
    auto r = call("PATCH", "/api/settings/modules", none);
    EXPECT_EQ(r.status, 400) << none;
    EXPECT_EQ(json_of(r), ordered_json({{"ok", false}, {"error", "no module flags given"}}));
  }
  int fd = events();
  // One valid flag is enough: workflows_enabled is changed, while the text given for
  // companies_enabled is passed over without an error and the flag stays false.
  auto modules = call("PATCH", "/api/settings/modules", R"({"workflows_enabled":false,"companies_enabled":"x"})");
  const std::string expected_modules =
      R"({"groups_enabled":true,"workflows_enabled":false,"experimental_enabled":false,"companies_enabled":false})";
  EXPECT_EQ(json_of(modules).dump(), R"({"ok":true,"modules":)" + expected_modules + "}");
  // The data line comes before the event line within the frame, so this one needle checks payload,
  // name and order together.
  const std::string frame = R"(data: {"modules":)" + expected_modules + "}\nevent: modules.updated";
  EXPECT_NE(read_stream_until(fd, frame).find(frame), std::string::npos);
  ::close(fd);
  EXPECT_EQ(json_of(call("GET", "/api/settings/modules")).dump(), R"({"modules":)" + expected_modules + "}");

  // The order matters: the empty body follows "parallel" and must keep it. The match is exact, so
  // "Parallel" and an empty string both fall back to "linear".
  struct Mode {
    std::string body;
    std::string mode;
  } modes[] = {{R"({"mode":"parallel"})", "parallel"}, {R"({})", "parallel"}, {R"({"mode":"Parallel"})", "linear"},
               {R"({"mode":""})", "linear"}};
  for (const auto& m : modes)
    EXPECT_EQ(json_of(call("PATCH", "/api/settings/development", m.body)), ordered_json({{"mode", m.mode}})) << m.body;
  // Unknown text falls back, but a value of the wrong type is refused.
  EXPECT_EQ(call("PATCH", "/api/settings/development", R"({"mode":1})").status, 422);

  EXPECT_EQ(json_of(call("GET", "/api/settings/debug")).dump(), R"({"dev":false,"debug":{"browser_headless":null}})");
  auto debug = call("PATCH", "/api/settings/debug", R"({"browser_headless":false})");
  // The body is well formed, so the refusal comes from the build and not from the input.
  EXPECT_EQ(debug.status, 403);
  EXPECT_EQ(json_of(debug),
            ordered_json({{"ok", false}, {"error", "debug settings are only available in development builds"}}));
  // Malformed JSON gets 400 rather than 403, so the body is parsed before the build is considered.
  EXPECT_EQ(call("PATCH", "/api/settings/debug", "{nope").status, 400);
}

}  // namespace
