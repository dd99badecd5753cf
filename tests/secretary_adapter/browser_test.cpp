// The adapter runtime and the network replay in a real headless chromium against the loopback
// messenger (FakeWebApp, whose server log tells what really reached it) and the skill's own
// server as a python3 child process (fake_skill_server); no model is set up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_skill_server.hpp"
#include "secretary/adapter/dispatch.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/actions.hpp"
#include "secretary/network/capture.hpp"
#include "secretary/ops/office.hpp"
#include "secretary/ops/state.hpp"
#include "secretary_browser.hpp"
#include "skills/manager.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using testing_support::kTimeScale;
namespace adapter = secretary::adapter;
namespace network = secretary::network;
using testing_support::write_file;

// Runs skill scripts and network requests in a live tab and compares what the call returned with
// the lines the fake app's server logged. AdapterBrowser supplies the pieces: write_skill puts the
// files down, skill() reads them back through the skill manager, run() executes one script body,
// and log_count counts log lines. Its tests cover script answers, trusted input, captured traffic
// and replay. Dispatch extends it with one interface served by an API template, a server and a
// script, to check their order and fallback. The helpers need the browser that SetUp opens.
class AdapterBrowser : public testing_support::SecretaryBrowserTest {
 protected:
  // No model: what would ask one fails.
  AdapterBrowser() : SecretaryBrowserTest(Model::None) {}
  void SetUp() override {
    SecretaryBrowserTest::SetUp();
    // When the base set-up has already stopped the test, there is no browser to go on with.
    if (stopped()) return;
    app = fake_app("/");
    // A fatal assertion inside open_app_browser returns from that function only; the wrapper makes
    // it end SetUp as well.
    ASSERT_NO_FATAL_FAILURE(open_app_browser(secretary::webapp::WebAppSpec::from(app)));
  }
  // The last part of the path has to match the name that skill() asks the manager for.
  fs::path skill_dir() const { return dir() / "config" / "ai" / "skills" / "webapp-fake"; }
  // The skill "webapp-fake" with these interfaces and files; the allowed origins are the
  // app's home and https://127.0.0.1 (where the browser's cookies of the app count).
  void write_skill(const Json& interfaces, const std::map<std::string, std::string>& files, Json extra = Json::object()) {
    testing_support::write_fake_app_skill(skill_dir(), web, interfaces, files, extra);
  }
  // Reloads first, since tests write files after the manager may have read the folder. The skill
  // comes back by value, so a test can change its copy without touching the files.
  skills::types::Skill skill() {
    auto m = skills::skills_for_company(*state, "default");
    m->reload();
    auto s = m->get("webapp-fake");
    EXPECT_TRUE(s && s->adapter);
    // EXPECT_TRUE records a failure but does not stop, so an empty Skill stands in and nothing
    // missing is dereferenced.
    return s ? *s : skills::types::Skill{};
  }
  // Returns void because ASSERT_TRUE needs that; on failure it leaves this helper only, and the
  // calling test goes on.
  void go(const std::string& path) {
    auto m = secretary::manager_of(*state);
    ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, *browser, web.url(path)).ok());
  }
  // Signs in through the page's own calls, then opens the chats.
  void sign_in() { sign_in_by_calls(*browser, "/chats"); }
  // Each call overwrites the same adapters/t.js and reads the skill again. Two overlapping calls
  // would therefore replace each other's script, which is why the overlap test uses files of its
  // own.
  core::Result<Json> run(const std::string& body, const Json& args = Json::object()) {
    write_file(skill_dir() / "adapters/t.js", body);
    return adapter::run_script(browser, skill(), "adapters/t.js", args);
  }
  // Counts lines that are equal as a whole, not lines that contain the text. "send chat=bob
  // text=again" thus does not count a line that goes on with " auth=bearer", and tests can tell
  // the two kinds of sign-in apart.
  size_t log_count(const std::string& line) const {
    // One copy is kept, because both iterators have to come from the same container.
    auto log = web.log();
    return std::count(log.begin(), log.end(), line);
  }

  secretary::webapp::WebApp app;
};

// Pins how a script's return value, or what it throws, becomes a result. All the cases run in one
// page without navigation, which is what makes the library counter meaningful.
TEST_F(AdapterBrowser, ScriptAnswersAndTheLibraryOncePerPage) {
  write_skill(Json::object(), {{"adapters/lib.js", "window.libRuns = (window.libRuns || 0) + 1; window.tvlib = {};"}});
  go("/trusted");
  struct Case {
    std::string body;
    std::string answer;  // compact JSON, or the error text after "!"
  };
  // Only a real false in "ok" marks a failure: the string 'false' and the number 0 are passed on
  // as ordinary answers. Returning nothing gives {"ok":true}. A thrown Error is reported by its
  // message and a thrown string as it is, each after the script's path. The last row runs after
  // nine other scripts and still reads 1, so the library did not run again.
  const std::vector<Case> cases = {
      {"", R"({"ok":true})"},
      {"return 'hi';", R"("hi")"},
      {"return {ok: 'false', v: 1};", R"({"ok":"false","v":1})"},
      {"return {ok: 0};", R"({"ok":0})"},
      {"return {ok: false};", "!adapters/t.js: adapter failed"},
      {"return {ok: false, error: 'said no'};", "!adapters/t.js: said no"},
      {"throw new Error('boom');", "!adapters/t.js: boom"},
      {"throw 'plain';", "!adapters/t.js: plain"},
      {"return args.who + ':' + typeof tolvane.trustedClick;", R"("ann:function")"},
      {"return window.libRuns;", "1"},
  };
  for (const auto& c : cases) {
    auto r = run(c.body, Json{{"who", "ann"}});
    if (c.answer.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.body;
      // substr(1) drops the "!" that marks an expected error in the table.
      EXPECT_EQ(r.error().message, c.answer.substr(1)) << c.body;
    } else {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
      EXPECT_EQ(core::json::dump_compact(*r), c.answer) << c.body;
    }
  }
  // An answer that is no JSON is quoted in its first 200 characters (not bytes).
  auto r = run("JSON.stringify = () => '\u00e9'.repeat(300); return 1;");
  // The script replaced the page's JSON.stringify, so this case has to follow those that need the
  // real one.
  ASSERT_FALSE(r.ok());
  const std::string prefix = "adapter 'adapters/t.js' returned non-JSON (";
  ASSERT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  std::string expected;
  // The letter takes two bytes in UTF-8, so 200 characters are 400 bytes; a cut by bytes would
  // keep only 100 letters.
  for (int i = 0; i < 200; ++i) expected += "\u00e9";
  EXPECT_TRUE(r.error().message.ends_with("): " + expected)) << r.error().message;
  // A missing script is named; run_extract tries twice.
  auto missing = adapter::run_extract(browser, skill(), "adapters/none.js");
  // The text appears twice because the first attempt's error is kept and joined to that of the
  // second by "; retry: ".
  EXPECT_EQ(missing.error().message,
            "adapter script 'adapters/none.js' not found in webapp-fake; retry: adapter script 'adapters/none.js' not "
            "found in webapp-fake");
}

// Checks both sides of trusted input: what the drain prints as the operation it took from the
// page, and what the page's controls then report to the server.
TEST_F(AdapterBrowser, TrustedInputIsPerformedAndSyntheticClicksAreNot) {
  write_skill(Json::object(), {});
  go("/trusted");
  ::setenv("TV_DRAIN_DEBUG", "1", 1);
  // Stderr is captured only around this run, while the debug variable is set, since the printed
  // operation is read from there.
  testing::internal::CaptureStderr();
  auto click = run("const r = await tolvane.trustedClick(60.4, 30.2); await tolvane.sleep(300); return r;");
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("TV_DRAIN_DEBUG");
  ASSERT_TRUE(click.ok()) << click.error().message;
  EXPECT_EQ(core::json::dump_compact(*click), R"({"ok":true})");
  // Polled, because the page's report may reach the server only after the script has answered.
  EXPECT_TRUE(eventually([&] { return log_count("trusted b=1") == 1; })) << testing::PrintToString(web.log());
  // The coordinates 60.4 and 30.2 must arrive as the whole numbers 60 and 30; an operation without
  // a pointer type goes out as a mouse click.
  EXPECT_NE(err.find("] op: {\"id\":\"tvi1\",\"op\":\"click\",\"x\":60,\"y\":30,\"pointer\":\"mouse\"}"),
            std::string::npos)
      << err;
  // The page's own synthetic click does nothing on a control that wants trusted input.
  ASSERT_TRUE(run("tolvane.click(document.getElementById('b2')); await tolvane.sleep(500);").ok());
  // An absence cannot be polled for, so the script itself waits half a second before this count is
  // taken.
  EXPECT_EQ(log_count("trusted b=2"), 0u);
  // A trusted touch and a key; an op the drain does not know is answered as such.
  auto touch = run("return await tolvane.trustedClick(60, 120, 'touch');");
  ASSERT_TRUE(touch.ok());
  // A count of exactly one shows that the touch arrived and that the synthetic click did not turn
  // up late.
  EXPECT_TRUE(eventually([&] { return log_count("trusted b=2") == 1; })) << testing::PrintToString(web.log());
  auto key = run("return await tolvane.trustedKey('Enter', 'Enter', 13);");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(eventually([&] { return log_count("trusted key=Enter") == 1; }));
  // Puts an operation straight into the queue of the current run, past the tolvane helpers, which
  // offer no such op. The record is made if the run has none yet, and the script then waits up to
  // five seconds for a result under the id 'x1'.
  auto scroll = run(R"(const r = window.__tvRuns[window.__tvRunId] || (window.__tvRuns[window.__tvRunId] = {queue: [], results: {}});
r.queue.push({id: 'x1', op: 'scroll'});
return await tolvane.waitFn(() => r.results.x1, 5000, 50);)");
  ASSERT_FALSE(scroll.ok());  // the failure record, returned as the script's answer
  EXPECT_EQ(scroll.error().message, "adapters/t.js: unknown trusted-input op");
  // Outside any run, at once.
  auto outside = browser->eval_raw(adapter::wrap_adapter_with_run("return await tolvane.trustedClick(1, 1);",
                                                                 std::nullopt, "{}", "{}", "[]", ""));
  // Evaluated directly on the page, with no drain working for it, the helper has to answer by
  // itself instead of waiting for a result that would not come.
  ASSERT_TRUE(outside.ok());
  // The wrapper hands its answer back as JSON text, so the comparison is with a string and not
  // with an object.
  EXPECT_EQ(outside->get<std::string>(), R"({"ok":false,"error":"no adapter run context"})");
}

// One tab serves two runs and an install at the same time. Script one starts at 0 ms and clicks at
// about 1500, script two starts at about 300 and clicks at about 1000, and the install falls at
// about 500. The later run thus starts and clicks inside the earlier one, and the page's idea of
// the current run changes while both sleep.
TEST_F(AdapterBrowser, AWatcherInstallAndAnOverlappingRunLeaveEachRunItsOwnClicks) {
  write_skill(Json::object(), {{"adapters/observe.js", "return 'installed';"}}, Json{{"observer", {{"adapter", "adapters/observe.js"}}}});
  go("/trusted");
  // Read once before the threads start, so that both runs work from the same skill.
  const auto s = skill();
  write_file(skill_dir() / "adapters/one.js", "await tolvane.sleep(1500); return await tolvane.trustedClick(60, 30);");
  write_file(skill_dir() / "adapters/two.js", "await tolvane.sleep(700); return await tolvane.trustedClick(60, 120);");
  // The results need a value before the threads assign them; "not run" would show up in the
  // message if a run never did.
  core::Result<Json> one = core::fail("not run"), two = core::fail("not run");
  std::thread a([&] { one = adapter::run_script(browser, s, "adapters/one.js", Json::object()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread b([&] { two = adapter::run_script(browser, s, "adapters/two.js", Json::object()); });
  // The watcher install, as the inbound watcher evaluates it, while both runs wait.
  auto install = adapter::observer_install_js(s);
  ASSERT_TRUE(install);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto installed = browser->eval_raw(*install);
  ASSERT_TRUE(installed.ok());
  // The inner quotes belong to the answer: the script's string comes back as JSON text.
  EXPECT_EQ(installed->get<std::string>(), R"("installed")");
  // Both threads write to locals of this test, so they must be joined before one and two are read.
  a.join();
  b.join();
  ASSERT_TRUE(one.ok()) << one.error().message;
  ASSERT_TRUE(two.ok()) << two.error().message;
  EXPECT_EQ(core::json::dump_compact(*one), R"({"ok":true})");
  EXPECT_EQ(core::json::dump_compact(*two), R"({"ok":true})");
  // The point (60, 30) lies on the first control and (60, 120) on the second. One line for each
  // means that no click was lost, repeated or taken by the other run.
  EXPECT_TRUE(eventually([&] { return log_count("trusted b=1") == 1 && log_count("trusted b=2") == 1; }))
      << testing::PrintToString(web.log());
}

// Checks which finished requests a capture keeps, how much of a body it stores and how many
// records it holds.
TEST_F(AdapterBrowser, CaptureKeepsApiCallsWithinItsLimits) {
  go("/trusted");
  // Has to start before the fetches, as it records only what passes while it runs.
  auto cap = network::NetworkCapture::start(*browser->session());
  ASSERT_TRUE(cap);
  ASSERT_TRUE(browser
                  ->eval_raw("Promise.all([fetch('/api/hop').then(r => r.text()), fetch('/api/large?chars=300000').then(r "
                             "=> r.text()), new Promise(r => { const i = new Image(); i.onload = i.onerror = r; i.src = "
                             "'/pixel.png?v=1'; })]).then(() => 1)")
                  .ok());
  // finish() is called on the moved capture and uses it up, so the second part of the test starts
  // a new one.
  auto records = std::move(*cap).finish();
  std::map<std::string, const network::NetworkRecord*> by_path;
  // Cuts the server's origin off each URL to leave path and query as the key. The map points into
  // records, which therefore must stay unchanged while it is used.
  for (const auto& r : records) by_path[r.url.substr(web.url("").size())] = &r;
  EXPECT_EQ(by_path.count("/api/hop"), 0u);  // the redirect is one record, under its last hop
  // The count is asserted before the key is used, because operator[] would add a null pointer for
  // a missing key and the next line would follow it.
  ASSERT_EQ(by_path.count("/api/ping?n=hop"), 1u) << records.size();
  EXPECT_EQ(by_path["/api/ping?n=hop"]->status, 200);
  EXPECT_EQ(by_path["/api/ping?n=hop"]->response_body, R"({"pong":"hop"})");
  ASSERT_EQ(by_path.count("/api/large?chars=300000"), 1u);
  // The server sends 300000 characters, and the stored body must stop exactly at the limit.
  EXPECT_EQ(by_path["/api/large?chars=300000"]->response_body.size(), network::kMaxBodyChars);
  // The image was requested, as the page waited for its load or error event, yet the capture
  // leaves it out because it is no API call.
  EXPECT_EQ(by_path.count("/pixel.png?v=1"), 0u);

  // The 257th finished request pushes out the first.
  auto many = network::NetworkCapture::start(*browser->session());
  // Each fetch is awaited before the next, which fixes the order of the records; the short pause
  // lets each one finish separately.
  ASSERT_TRUE(browser->eval_raw("(async () => { for (let i = 0; i < 257; i++) { await fetch('/api/ping?n=' + i); await new Promise(r => setTimeout(r, 5)); } return 1; })()")
                  .ok());
  auto all = std::move(*many).finish();
  // i runs from 0 to 256, which makes 257 requests for 256 places: n=0 is dropped, n=1 is now the
  // oldest and n=256 the newest.
  ASSERT_EQ(all.size(), 256u);
  EXPECT_TRUE(all.front().url.ends_with("/api/ping?n=1")) << all.front().url;
  EXPECT_TRUE(all.back().url.ends_with("/api/ping?n=256")) << all.back().url;
}

// Takes one request through the whole path: captured from the page, reduced to a template, filled
// with other values and sent again from the page.
TEST_F(AdapterBrowser, ADistilledRequestReplaysWithNewArguments) {
  sign_in();
  auto cap = network::NetworkCapture::start(*browser->session());
  ASSERT_TRUE(browser
                  ->eval_raw("fetch('/api/send', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: "
                             "JSON.stringify({chat: 'alice', text: 'hello world'})}).then(r => r.status)")
                  .ok());
  // The argument values are given along with the records, so that the places where they occur can
  // be found and turned into slots.
  auto fp = network::distill_fingerprint(std::move(*cap).finish(), {{"to", "alice"}, {"text", "hello world"}});
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->url_template, web.url("/api/send"));
  // Slots are named after the argument and not the JSON key: the value "alice" under "chat"
  // becomes {to}, because "to" is the argument that held it.
  EXPECT_EQ(fp->body_template, R"({"chat":"{to}","text":"{text}"})");
  // The template gets stored, so the cookie must not be part of it. The replay is accepted all the
  // same because it runs in the signed-in page.
  EXPECT_EQ(fp->request_headers.count("Cookie") + fp->request_headers.count("cookie"), 0u);
  auto req = network::render_request(*fp, {{"to", "bob"}, {"text", "second one"}});
  ASSERT_TRUE(req);
  auto answer = network::replay_in_page(*browser, *req);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->first, 200);
  EXPECT_TRUE(network::fingerprint_matches(*fp, answer->first, answer->second));
  EXPECT_EQ(log_count("send chat=bob text=second one"), 1u) << testing::PrintToString(web.log());
  // The same answer is judged against a template that expects 201, so only the differing status
  // can make the match fail.
  network::NetworkFingerprint strict = *fp;
  strict.expected_status = 201;
  EXPECT_FALSE(network::fingerprint_matches(strict, answer->first, answer->second));
  // A fetch the page cannot make is an answer of status 0.
  auto refused = network::replay_in_page(*browser, network::HttpRequest{"GET", "http://127.0.0.1:1/x", std::nullopt, {}});
  // The call itself succeeds, so callers have to look at the status too and not only at ok().
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->first, 0);
}

// The skill of the dispatch tests: an API template with the session token, a server action
// and an adapter script for "send_message"; the session script reads the page's bearer token.
class Dispatch : public AdapterBrowser {
 protected:
  // Puts down a skill in which "send_message" has all three routes; the tests choose which of them
  // fail through the script, the server replies and app.session_auth. "{auth}" is not among
  // arg_placeholders, since it is filled from the session and not from the caller's arguments.
  void skill_with(const std::string& adapter_script, const Json& server_replies) {
    Json api{{"method", "POST"},
             {"url_template", web.url("/api/send")},
             {"request_headers", {{"Authorization", "Bearer {auth}"}, {"Content-Type", "application/json"}}},
             {"body_template", R"({"chat":"{to}","text":"{text}"})"},
             {"expected_status", 200},
             {"response_shape", {"ok"}},
             {"arg_placeholders", {"to", "text"}}};
    testing_support::install_fake_skill_server(skill_dir(), "webapp-fake", server_replies);
    // resolve_peer.js is not named in the JSON passed here, but dispatch still runs it before the
    // server call. Its uid is padded with spaces to check that the value is trimmed on the way.
    write_skill(Json{{"send_message", {{"api", api}, {"server", "send"}, {"adapter", "adapters/actions/send_message.js"}}}},
                {{"adapters/actions/send_message.js", adapter_script},
                 {"adapters/actions/resolve_peer.js", "return {uid: '  u-' + args.to + ' ', type: 2};"},
                 {"adapters/session.js",
                  "return {ok: true, token: document.querySelector('meta[name=fake-bearer]').content};"}},
                Json{{"identity", {{"session", {{"adapter", "adapters/session.js"}}}}}});
  }
  // The two layers of the answer mean different things: an empty optional says that the skill has
  // no route for this interface, while a failed Result says that there were routes and none of
  // them worked.
  std::optional<core::Result<std::string>> dispatch(const Json& args, std::string* err) {
    // The fallback messages go to stderr, so the capture has to surround exactly this one call.
    testing::internal::CaptureStderr();
    auto r = adapter::dispatch_skill_interface(*state, browser, app, "send_message", args);
    *err = testing::internal::GetCapturedStderr();
    return r;
  }
};

// Makes each route fail for a reason of its own, to show the order in which they are tried, and
// then repairs only the server.
TEST_F(Dispatch, AllTiersFailingLogInOrderThenTheServerServesAfterTheApi) {
  sign_in();
  skill_with("throw new Error('no composer');",
             Json{{"send", {{"status", 200}, {"body", R"({"ok":false,"error":"peer unknown"})"}}}});
  // The page stays signed in; only the token the template sends is wrong, which is why the API
  // route ends with status 401.
  app.session_auth = "wrong-token";
  std::string err;
  auto r = dispatch(Json{{"to", "alice"}, {"text", "hi"}}, &err);
  // The first half says that a route was found, the second that the result inside is an error.
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message, "all skill tiers failed for 'send_message'");
  // The caller gets one general error, so these lines are the only place where each route's own
  // reason appears. Their order is that of the attempts: template, server, script.
  EXPECT_EQ(err,
            "[secretary] webapp-fake api template for 'send_message' failed (api template 'send_message' replay "
            "mismatch: status 401) — falling back\n"
            "[secretary] webapp-fake server 'send' failed (send: peer unknown) — falling back\n"
            "[secretary] webapp-fake adapter for 'send_message' failed (adapters/actions/send_message.js: no "
            "composer) — falling back\n");
  // The server got the resolved peer and the session material: the page's token and the cookies
  // of the allowed https host.
  auto calls = testing_support::fake_skill_server_calls(skill_dir());
  // One recorded call means that the server was not tried again after its refusal.
  ASSERT_EQ(calls.size(), 1u);
  // The recorded body is itself JSON text inside the JSON record, so it has to be parsed once
  // more.
  const Json body = core::json::parse(calls[0]["body"].get<std::string>()).value();
  // resolve_peer.js returned "  u-alice "; the spaces are gone here.
  EXPECT_EQ(body["args"]["uid"], "u-alice");
  EXPECT_EQ(body["args"]["type"], 2);
  EXPECT_EQ(body["session"]["token"], web.bearer());
  EXPECT_EQ(body["session"]["cookies"]["access_token"], web.bearer());
  EXPECT_EQ(body["session"]["cookies"]["fake_session"], web.session_cookie());
  // The session script's "ok" only reports its own success and must not travel on as session
  // material.
  EXPECT_FALSE(body["session"].contains("ok"));

  testing_support::install_fake_skill_server(skill_dir(), "webapp-fake",
                                             Json{{"send", {{"status", 200}, {"body", R"({"ok":true,"note":"sent"})"}}}});
  // The token is still wrong, so the API route fails again before the server answers.
  auto served = dispatch(Json{{"to", "alice"}, {"text", "hi"}}, &err);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ(**served, "sent (skill server)");
  // A single line, for the API route, shows that the script was not reached after the server had
  // succeeded.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The attempts through the template carried the wrong token, and the fake skill server does not
  // send to the app, so no accepted message may appear in its log.
  EXPECT_EQ(log_count("send chat=alice text=hi auth=bearer"), 0u);
}

// First lets the template succeed against the app itself, then points a copy of it at a second
// local server to show where the token may not go.
TEST_F(Dispatch, TheApiTierSendsTheTokenOnlyToTheAppsOwnHosts) {
  sign_in();
  skill_with("return {note: 'typed'};", Json::object());
  app.session_auth = web.bearer();
  std::string err;
  auto r = dispatch(Json{{"to", "alice"}, {"text", "hi there"}}, &err);
  ASSERT_TRUE(r && *r) << err;
  // The script would have answered with the note "typed", so this text proves that the first route
  // served the call.
  EXPECT_EQ(**r, "done via API (200) (skill api)");
  EXPECT_EQ(err, "");
  EXPECT_EQ(log_count("send chat=alice text=hi there auth=bearer"), 1u) << testing::PrintToString(web.log());

  // A template naming another host (a skill not read through adapter.json's checks) is refused
  // before anything is sent, and no request reaches that host.
  httplib::Server other;
  // Atomic because the handler counts on the server's thread while the test reads the value on its
  // own.
  std::atomic<int> hits{0};
  other.Post("/api/send", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{\"ok\":true}", "application/json");
  });
  // Bound before the thread starts, so that the port is known and can go into the URL.
  const int port = other.bind_to_any_port("127.0.0.1");
  std::thread t([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::yield();
  auto s = skill();
  const std::string foreign = "http://127.0.0.1:" + std::to_string(port) + "/api/send";
  // Changed in memory only, on the copy that skill() returned; that is how the template gets past
  // the checks made when adapter.json is read.
  s.adapter->interfaces["send_message"].api->url_template = foreign;
  auto refused = adapter::run_api_template(browser, s, "send_message", Json{{"to", "alice"}, {"text", "x"}}, web.bearer());
  // The server is stopped and its thread joined before the assertions: a failing ASSERT returns at
  // once, and destroying a thread that is still joinable ends the whole program.
  other.stop();
  t.join();
  ASSERT_FALSE(refused.ok());
  // The message names the port too. Both servers run on the loopback address, so an equal address
  // with another port is not enough to be allowed.
  EXPECT_EQ(refused.error().message, "api template 'send_message' targets a host that is not allowed: http://127.0.0.1:" +
                                         std::to_string(port));
  EXPECT_EQ(hits.load(), 0);
}

// With no route, the caller is to go on by other means, so dispatch must neither report an error
// nor navigate the tab first.
TEST_F(Dispatch, NoRouteLeavesTheTabAlone) {
  go("/trusted");
  std::string err;
  EXPECT_FALSE(dispatch(Json::object(), &err));  // no skill yet
  write_skill(Json{{"other", {{"adapter", "adapters/t.js"}}}}, {{"adapters/t.js", "return 1;"}});
  EXPECT_FALSE(dispatch(Json::object(), &err));  // the interface is not declared
  // Still the page that go() opened, and not the app's home.
  EXPECT_EQ(browser->eval_raw("location.pathname")->get<std::string>(), "/trusted");
}

// A request template learnt from the page's own traffic and stored on the action: the
// configuration file that holds it stays owner-only, and the action runner replays it with
// new arguments before it would start the page driver (no model is set up here).
TEST_F(AdapterBrowser, AStoredRequestTemplateIsReplayedByTheActionRunner) {
  sign_in();
  secretary::webapp::WebAppAction action;
  action.name = "send_message";
  action.goal = "Send {text} to {to}";
  // The descriptions are left empty; the names are what has to match the slots of the template.
  action.args = {{"to", "", true}, {"text", "", true}};
  app.actions.push_back(action);
  auto m = secretary::manager_of(*state);
  // Saved before the template exists, because persist_action_fingerprint works by company, app id
  // and action name and needs this record to find.
  ASSERT_TRUE(m->save_webapp(app).ok());
  auto cap = network::NetworkCapture::start(*browser->session());
  ASSERT_TRUE(browser
                  ->eval_raw("fetch('/api/send', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: "
                             "JSON.stringify({chat: 'alice', text: 'hello world'})}).then(r => r.status)")
                  .ok());
  auto fp = network::distill_fingerprint(std::move(*cap).finish(),
                                         secretary::drive::build_arg_pairs(action, Json{{"to", "alice"}, {"text", "hello world"}}));
  ASSERT_TRUE(fp);
  secretary::send::persist_action_fingerprint(*state, "default", "fake", "send_message", *fp);
  // Read back from the store, since the app held by the test does not have the template.
  auto stored = m->webapp_for("default", "fake");
  ASSERT_TRUE(stored && stored->actions[0].network);
  EXPECT_EQ(*stored->actions[0].network, *fp);
  struct stat st {};
  // Asserted, because the mode on the next line means nothing if stat failed.
  ASSERT_EQ(::stat((dir() / "config" / "secretary.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stored action is passed, not the test's own one, as only that copy has the network
  // template that makes a replay possible.
  auto r = secretary::drive::drive_action(*state, *stored, stored->actions[0], Json{{"to", "bob"}, {"text", "again"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The answer names the method and URL of the replayed request, which shows the route taken.
  EXPECT_EQ(*r, "done via network replay (POST " + web.url("/api/send") + ")");
  // Exactly one line, with the new values: the message was sent once and nothing of the captured
  // "hello world" remained in it.
  EXPECT_EQ(log_count("send chat=bob text=again"), 1u) << testing::PrintToString(web.log());
}

}  // namespace
