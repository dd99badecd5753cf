// The Zaderurud's endpoints under /api/secretary on a real `tolvane manager`: the set-up's
// number checks, registration and the status read, the company scope of the guarded routes,
// the refusals of every route, the removal of an application with everything built around
// it, and the network-level login of a skill-served app against the skill's own endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app_state/app_state.hpp"
#include "manager_fixture.hpp"
#include "memory/service.hpp"
#include "secretary/login/register.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "stores/sessions.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
namespace fs = std::filesystem;

// This is the tail of the company guard's refusal and starts with the closing quote, so a test
// writes "unknown web app 'chat" + kUnknownHere and gets the full sentence with the id in quotes.
const std::string kUnknownHere = "' in this company \u2014 add it first";

// Helpers over the shared manager fixture. No helper starts the manager: each test calls
// start_manager itself, because some must first write skill files or stored state into dir() for
// the new process to read.
class SecretaryApiTest : public ManagerWithFakeTest {
 protected:
  // The expected status goes to send. A body that does not parse comes back as a JSON string
  // holding the raw text, so a plain-text reply shows up in the failed comparison instead of
  // dereferencing an empty optional.
  Json req(const std::string& method, const std::string& path, const std::optional<Json>& body, long status,
           std::vector<std::string> headers = {}) {
    auto r = send(method, path, body, status, std::move(headers));
    auto v = core::json::parse(r.body);
    return v ? *v : Json(r.body);
  }
  // Stores a valid pair in the local 09 form. Later checks rely on the canonical result: a PATCH
  // of user_mobile to +989351112222 collides with the secretary number stored here as 09351112222.
  void numbers() {
    req("POST", "/api/secretary/setup", Json{{"user_mobile", "09121234567"}, {"secretary_mobile", "09351112222"}},
        200);
  }
  // The ids keep the order of the reply, so comparing the vector checks the listing order as well
  // as its content. The headers choose the company; without them the default company answers.
  std::vector<std::string> app_ids(const std::vector<std::string>& headers = {}) {
    std::vector<std::string> ids;
    const Json status = req("GET", "/api/secretary/status", std::nullopt, 200, headers);
    for (const auto& a : status["apps"]) ids.push_back(a["id"]);
    return ids;
  }
  // The parent folders are created first because an ofstream does not create directories and would
  // fail silently. An existing file is overwritten.
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path skill_dir(const std::string& name) const { return dir() / "config" / "ai" / "skills" / name; }
};

// Follows one manager through refusals, a good set-up, a repeated set-up and configuration
// changes. The steps build on each other: the later ones compare against numbers and apps stored
// by the earlier ones.
TEST_F(SecretaryApiTest, SetupChecksBothNumbersInCanonicalForm) {
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  struct Case {
    Json body;
    std::string error;
  };
  // Blank text counts as missing. The last two cases are equal only after normalisation: the
  // spaced +98 number, the one in Persian digits and the one without a leading zero all reduce to
  // +989121234567, so comparing the raw text would let them through.
  for (const auto& c : std::vector<Case>{
           {Json{{"user_mobile", "09121234567"}}, "both mobile numbers are required"},
           {Json{{"user_mobile", "  "}, {"secretary_mobile", "+989351112222"}}, "both mobile numbers are required"},
           {Json{{"user_mobile", "09121234567"}, {"secretary_mobile", "+98 912 123 4567"}},
            "the Zaderurud mobile number must be different from your own mobile number"},
           {Json{{"user_mobile", "\u06f0\u06f9\u06f1\u06f2\u06f1\u06f2\u06f3\u06f4\u06f5\u06f6\u06f7"},
                 {"secretary_mobile", "9121234567"}},
            "the Zaderurud mobile number must be different from your own mobile number"},
       }) {
    Json got = req("POST", "/api/secretary/setup", c.body, 400);
    EXPECT_EQ(got, (Json{{"ok", false}, {"error", c.error}})) << c.body.dump();
  }
  // Nothing was stored by the refusals.
  EXPECT_EQ(req("GET", "/api/secretary/status", std::nullopt, 200)["user_mobile"], "");

  // An entry of social_apps may be an object or a [name, url] pair, and both forms are sent here.
  // "Again" repeats Chat's address with a trailing slash and is still registered, because Chat
  // arrives in the same request.
  Json ok = req("POST", "/api/secretary/setup",
                Json{{"user_mobile", "09121234567"},
                     {"secretary_mobile", "+989351112222"},
                     {"social_apps", Json::array({Json{{"name", "Chat"}, {"url", "https://chat.test"}},
                                                  Json::array({"Again", "https://chat.test/"}),
                                                  Json{{"name", " "}, {"url", "https://x.test"}}})}},
                200);
  EXPECT_EQ(ok["ok"], true);
  // The local form 09121234567 is stored with its leading 0 replaced by +98.
  EXPECT_EQ(ok["secretary"]["user_mobile"], "+989121234567");
  // Only applications registered before the request are compared; a blank name is skipped.
  ASSERT_EQ(ok["secretary"]["apps"].size(), 2u);
  EXPECT_EQ(ok["secretary"]["apps"][0]["usage"], "social");
  // A second set-up with the address with a trailing slash registers nothing new.
  req("POST", "/api/secretary/setup",
      Json{{"user_mobile", "09121234567"},
           {"secretary_mobile", "09351112222"},
           {"social_apps", Json::array({Json{{"name", "Chat"}, {"url", "https://chat.test/"}}})}},
      200);
  // "again" comes before "chat" although Chat was sent first, since the status lists by id. Still
  // two entries means the repeated set-up added nothing.
  EXPECT_EQ(app_ids(), (std::vector<std::string>{"again", "chat"}));
  // The configuration change checks the numbers the same way and stores nothing on refusal.
  EXPECT_EQ(req("PATCH", "/api/secretary/config", Json{{"secretary_mobile", "+989121234567"}, {"enabled", false}}, 400)["error"],
            "the Zaderurud mobile number must be different from your own mobile number");
  // The mode is trimmed before it is matched, so " accurate " is accepted. A blank workspace_dir
  // does not make the request fail.
  Json patched = req("PATCH", "/api/secretary/config", Json{{"thinking_mode", " accurate "}, {"workspace_dir", "  "}}, 200);
  EXPECT_EQ(patched["secretary"]["thinking_mode"], "accurate");
  // Still true, so the enabled=false of the refused request above was not stored.
  EXPECT_EQ(patched["secretary"]["enabled"], true);
  // An unknown mode is not an error: "deep" is answered with 200 and becomes "balanced", replacing
  // the "accurate" stored just before.
  EXPECT_EQ(req("PATCH", "/api/secretary/config", Json{{"thinking_mode", "deep"}}, 200)["secretary"]["thinking_mode"],
            "balanced");
}

// Checks what a registration reply and the status may reveal, how ids are given out and listed,
// and which bad bodies stop at the HTTP layer with 422 rather than at the registration's own
// checks with 400.
TEST_F(SecretaryApiTest, RegistrationShowsNoPasswordAndStatusListsAppsInIdOrder) {
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  // Zeta is registered before Alpha so that id order and registration order differ; otherwise the
  // listing check below would prove nothing.
  req("POST", "/api/secretary/apps", Json{{"name", "Zeta"}, {"url", "https://zeta.test"}}, 200);
  req("POST", "/api/secretary/apps", Json{{"name", "Alpha"}, {"url", "alpha.test"}}, 200);
  // The same name again does not replace the first app: the second gets the id with a number
  // appended, here "alpha-2".
  Json second = req("POST", "/api/secretary/apps", Json{{"name", "Alpha"}, {"url", "https://alpha.test"}}, 200);
  EXPECT_EQ(second["app"]["id"], "alpha-2");
  // The quote makes the JSON-escaped form differ from the plain one. That is why the leak checks
  // search for "p@ss", a piece that reads the same in both, and the secrets file is searched for
  // stored(password).
  const std::string password = "s3cr\"et p@ss";
  // Uses send instead of req because the checks below search the raw text of the reply, not only
  // its parsed fields.
  auto r = send("POST", "/api/secretary/apps",
                Json{{"name", "Mail"}, {"url", "https://mail.test"}, {"login_mode", "credentials"},
                     {"username", " boss@mail.test "}, {"password", password}});
  Json mail = *core::json::parse(r.body);
  EXPECT_EQ(mail["app"]["has_password"], true);
  EXPECT_EQ(mail["app"]["username"], "boss@mail.test");
  EXPECT_FALSE(mail["app"].contains("password_ref"));
  EXPECT_FALSE(mail["app"].contains("session_auth"));
  // A stored password is referred to as "secret:" followed by its key. Searching the whole body
  // catches such a reference under any field name, not just password_ref.
  EXPECT_EQ(r.body.find("secret:"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("p@ss"), std::string::npos) << r.body;
  // The password itself sits in the secrets store only.
  EXPECT_NE(testing_support::read_file(dir() / "config" / "secrets.json").find(stored(password)), std::string::npos);
  auto status = send("GET", "/api/secretary/status", std::nullopt);
  EXPECT_EQ(status.body.find("p@ss"), std::string::npos);
  EXPECT_EQ(app_ids(), (std::vector<std::string>{"alpha", "alpha-2", "mail", "zeta"}));
  const Json listed = *core::json::parse(status.body);
  for (const auto& a : listed["apps"]) {
    EXPECT_TRUE(a["pairing"].is_null());
    EXPECT_FALSE(a.contains("session")) << "no network skill, no session key";
  }

  // Bodies the HTTP layer refuses before anything is stored.
  EXPECT_EQ(send("POST", "/api/secretary/apps", Json{{"name", nullptr}, {"url", "https://a.test"}}, 422).status, 422);
  // A missing url is refused like the null name above. Next, a negative refresh_minutes fails too,
  // so the types and ranges of the body are checked before the handler's own rules.
  EXPECT_EQ(send("POST", "/api/secretary/apps", Json{{"name", "x"}}, 422).status, 422);
  EXPECT_EQ(send("POST", "/api/secretary/apps", Json{{"name", "x"}, {"url", "u"}, {"refresh_minutes", -1}}, 422).status,
            422);
  // This body is well formed, so it passes the HTTP layer and is refused by the registration
  // itself, with 400 and a readable error.
  EXPECT_EQ(req("POST", "/api/secretary/apps",
                Json{{"name", "Bank"}, {"url", "bank.test"}, {"login_mode", "credentials"}}, 400)["error"],
            "credentials login needs a username (phone/email/username)");
  // Zeta, the two Alphas and Mail: none of the four refused requests left an entry behind.
  EXPECT_EQ(app_ids().size(), 4u);
}

// Each company gets one app of its own, then Beta asks for the default company's "chat" on route
// after route. The id exists on the manager, so only the company scope can produce the 404.
TEST_F(SecretaryApiTest, AnAppOfOneCompanyIsUnreachableFromAnother) {
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  const std::string beta = req("POST", "/api/companies", Json{{"name", "Beta"}}, 201)["company"]["id"];
  ASSERT_FALSE(beta.empty());
  // This header selects the company for a request. The calls without it work on the default
  // company.
  const std::vector<std::string> as_beta = {"x-company-id: " + beta};
  req("POST", "/api/secretary/apps", Json{{"name", "Chat"}, {"url", "https://chat.test"}}, 200);
  req("POST", "/api/secretary/apps", Json{{"name", "Desk"}, {"url", "https://desk.test"}}, 200, as_beta);
  EXPECT_EQ(app_ids(), (std::vector<std::string>{"chat"}));
  EXPECT_EQ(app_ids(as_beta), (std::vector<std::string>{"desk"}));

  struct Route {
    std::string method, path;
    std::optional<Json> body;
  };
  // Routes that need a body get a valid one, so the 404 must come from the company guard and not
  // from a 422 about the body.
  for (const auto& r : std::vector<Route>{
           {"DELETE", "/api/secretary/apps/chat", std::nullopt},
           {"DELETE", "/api/secretary/apps/chat/actions/send", std::nullopt},
           {"DELETE", "/api/secretary/apps/chat/inputs/feed", std::nullopt},
           {"POST", "/api/secretary/apps/chat/connect", std::nullopt},
           {"POST", "/api/secretary/apps/chat/reanalyze", std::nullopt},
           {"POST", "/api/secretary/apps/chat/improve", Json{{"feature", "search"}}},
           {"POST", "/api/secretary/apps/chat/pair-manager", std::nullopt},
           {"DELETE", "/api/secretary/apps/chat/pair-manager", std::nullopt},
           {"POST", "/api/secretary/apps/chat/heal-session", std::nullopt},
           {"POST", "/api/secretary/login/chat", std::nullopt},
           {"POST", "/api/secretary/login/chat/code", Json{{"code", "1234"}}},
           {"POST", "/api/secretary/login/chat/confirm", std::nullopt},
           {"POST", "/api/secretary/login/chat/restart", std::nullopt},
           {"POST", "/api/secretary/login/chat/cancel", std::nullopt},
           {"POST", "/api/secretary/logout/chat", std::nullopt},
           {"POST", "/api/secretary/check/chat", std::nullopt},
       }) {
    // The whole reply is compared, so an extra field that hinted at the app's existence elsewhere
    // would fail the test.
    Json got = req(r.method, r.path, r.body, 404, as_beta);
    EXPECT_EQ(got, (Json{{"ok", false}, {"error", "unknown web app 'chat" + kUnknownHere}})) << r.method << " " << r.path;
  }
  // A path id that names no app of the company is refused before any file is touched.
  fs::create_directories(dir() / "x");
  std::ofstream(dir() / "x" / "keep") << "keep";
  // %2F reaches the handler decoded, as the id "../x" in the error shows. The id is looked up
  // among the company's apps first, so no path is built from it; the keep file would show a
  // deletion.
  EXPECT_EQ(req("DELETE", "/api/secretary/apps/..%2Fx", std::nullopt, 404)["error"], "unknown web app '../x" + kUnknownHere);
  EXPECT_TRUE(fs::exists(dir() / "x" / "keep"));
  EXPECT_EQ(app_ids(), (std::vector<std::string>{"chat"}));
  // The status is still "none", so none of the connect and login calls made as Beta started
  // anything on the default company's app.
  EXPECT_EQ(req("GET", "/api/secretary/status", std::nullopt, 200)["apps"][0]["status"], "none");
}

// Needs the numbers and two apps: "chat" is social and "desk" is not, and neither is connected.
// The table pairs each request with its exact error text, which also fixes which check comes first
// when several could apply.
TEST_F(SecretaryApiTest, EveryRouteAnswersItsRefusalAsJson) {
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  numbers();
  req("POST", "/api/secretary/apps", Json{{"name", "Chat"}, {"url", "https://chat.test"}, {"usage", "social"}}, 200);
  req("POST", "/api/secretary/apps", Json{{"name", "Desk"}, {"url", "https://desk.test"}}, 200);
  struct Row {
    std::string method, path;
    std::optional<Json> body;
    std::string error;
  };
  const std::string not_connected = "app 'chat' is not connected (status: none) \u2014 connect it first";
  // The manager input and interaction are refused by name even though chat has none yet, so that
  // check precedes the lookup. Desk gets the social-only answer, not the not-connected one, so
  // usage is checked before status. Set-up wants both numbers in the request although they are
  // stored, while the configuration change compares one number with the stored other.
  for (const auto& r : std::vector<Row>{
           {"DELETE", "/api/secretary/apps/chat/inputs/manager.chat", std::nullopt,
            "the manager input cannot be removed \u2014 it is how the boss's messages are recognized"},
           {"DELETE", "/api/secretary/apps/chat/actions/message_manager", std::nullopt,
            "the manager interaction cannot be removed \u2014 it is how the boss reaches this office"},
           {"DELETE", "/api/secretary/apps/chat/inputs/feed", std::nullopt, "app 'chat' has no input named 'feed'"},
           {"DELETE", "/api/secretary/apps/chat/actions/send", std::nullopt,
            "app 'chat' has no interaction named 'send'"},
           {"POST", "/api/secretary/apps/chat/reanalyze", std::nullopt, not_connected},
           {"POST", "/api/secretary/apps/chat/improve", Json{{"feature", "  "}}, not_connected},
           {"POST", "/api/secretary/apps/chat/pair-manager", std::nullopt,
            "the app must be connected before pairing (log it in first)"},
           {"POST", "/api/secretary/apps/desk/pair-manager", std::nullopt, "manager input applies to social apps only"},
           {"POST", "/api/secretary/apps/chat/heal-session", std::nullopt,
            "webapp 'chat' has no network-level skill installed"},
           {"POST", "/api/secretary/network-login/chat", Json{{"phone", "09351112222"}},
            "webapp 'chat' has no network-level skill installed"},
           {"POST", "/api/secretary/network-login/chat/code", Json::array({"1234"}),
            "webapp 'chat' has no network-level skill installed"},
           {"POST", "/api/secretary/setup", Json{{"secretary_mobile", "09351112222"}}, "both mobile numbers are required"},
           {"PATCH", "/api/secretary/config", Json{{"user_mobile", "+989351112222"}},
            "the Zaderurud mobile number must be different from your own mobile number"},
           {"POST", "/api/secretary/apps", Json{{"name", " "}, {"url", "https://a.test"}}, "the app name is required"},
           {"POST", "/api/secretary/apps", Json{{"name", "A"}, {"url", " "}}, "the app URL is required"},
       }) {
    Json got = req(r.method, r.path, r.body, 400);
    EXPECT_EQ(got, (Json{{"ok", false}, {"error", r.error}})) << r.method << " " << r.path;
  }
  // A check of an app that is not connected probes nothing; a cancel leaves it "none" with
  // the note, and a logout answers "none" twice in a row.
  EXPECT_EQ(req("POST", "/api/secretary/check/chat", std::nullopt, 200), (Json{{"ok", true}, {"status", "none"}}));
  // The first app in the reply is chat, since the list is in id order and "chat" sorts before
  // "desk".
  Json cancelled = req("POST", "/api/secretary/login/chat/cancel", std::nullopt, 200);
  EXPECT_EQ(cancelled["secretary"]["apps"][0]["error"], "the login was cancelled.");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(req("POST", "/api/secretary/logout/chat", std::nullopt, 200), (Json{{"ok", true}, {"status", "none"}}));
  // Removing a pairing that was never started also succeeds, so a caller need not check for one
  // first.
  EXPECT_EQ(req("DELETE", "/api/secretary/apps/chat/pair-manager", std::nullopt, 200), (Json{{"ok", true}}));
  // The optional language body: another content type is refused, no content type is no body.
  test_client::Call c;
  // The call is assembled by hand to control the content type. The cancel above was sent without a
  // body and succeeded, so the 415 is due to text/plain alone.
  c.method = "POST";
  c.url = url("/api/secretary/login/chat/cancel");
  c.headers = {"Content-Type: text/plain"};
  c.body = "fa";
  c.send_body = true;
  EXPECT_EQ(test_client::request(c).status, 415);
  EXPECT_EQ(send("POST", "/api/secretary/login/chat/code", Json::object(), 422).status, 422);
  // The code must be a JSON string. The number 1234 is refused, which matters because a number
  // cannot keep leading zeros: "0012" would become 12.
  EXPECT_EQ(send("POST", "/api/secretary/login/chat/code", Json{{"code", 1234}}, 422).status, 422);
  EXPECT_EQ(send("POST", "/api/secretary/apps/chat/improve", Json::object(), 422).status, 422);
}

// Seeds an app with a secret, sessions, memories, a skill and a browser profile, next to a session
// and a memory that do not belong to it. After the removal the first group must be gone and the
// second intact.
TEST_F(SecretaryApiTest, RemovalTakesEverythingTheAppLeftBehind) {
  // Filled in by the seeding block and read after the removal, when the app's record can no longer
  // supply them.
  std::string kept_session, secret_key;
  std::vector<std::string> channel_sessions;
  fs::path profile;
  {
    // The state is opened inside the test process on the same folder and goes out of scope at the
    // end of the block, before the manager process starts and loads what was written here.
    auto state = app_state::AppState::new_in_dir(dir());
    auto m = secretary::manager_of(*state);
    ASSERT_TRUE(m);
    secretary::login::AddAppRequest add{"default", "Chat", "https://chat.test", "protected", "credentials",
                                        "social", "boss", "pw-123", std::nullopt};
    auto app = secretary::login::add_app(*state, add);
    ASSERT_TRUE(app.ok());
    // Cuts off the seven characters of "secret:" and keeps the key under which the password sits
    // in secrets.json.
    secret_key = app.value().password_ref.substr(7);
    // Puts the app straight into the connected state without a login. The channel id is what links
    // the sessions below to it, and "feed" appears twice on purpose to test removal by id.
    m->update_webapp("default", "chat", [](secretary::webapp::WebApp& a) {
      a.status = "connected";
      a.channel_id = "secretary-chat";
      a.inputs = {{"feed", "Feed", "", ""}, {"feed", "Feed again", "", ""}, {"dm", "Direct", "", ""}};
    });
    // Two sessions are given the app's channel and the third is left without it, so the removal
    // must select by channel and not clear the whole store.
    state->sessions.with([&](stores::sessions::SessionStore& s) {
      for (int i = 0; i < 2; ++i) {
        auto made = s.create_session("peer " + std::to_string(i), "", "");
        s.update_session(made.id, {{"channel", Json("secretary-chat")}});
        channel_sessions.push_back(made.id);
      }
      kept_session = s.create_session("my own chat", "", "").id;
    });
    // The two memories share the "secretary" tag and differ in the app id, so removing by the
    // first tag alone would also lose the desk one.
    auto mem = memory::MemoryService::open_for(dir(), "default");
    ASSERT_TRUE(mem.add_ext("fact", {"secretary", "chat"}, "The boss likes tea.", 1.0f, false).ok());
    ASSERT_TRUE(mem.add_ext("fact", {"secretary", "desk"}, "The desk app is for work.", 1.0f, false).ok());
    put(skill_dir("webapp-chat") / "SKILL.md", "---\nname: webapp-chat\ndescription: Chat.\n---\nChat.");
    // The manager is asked for the folder so that the test does not depend on its layout. The
    // cookie file makes it non-empty, so its removal has to be recursive.
    profile = m->profile_dir_for("default", "chat");
    put(profile / "Default" / "Cookies", "cookie");
  }
  // The skill rebuild after the input removal meets a refusing model: it fails, is written to
  // standard error, and the removal still succeeds.
  fake_.on_request([](const testing_support::RecordedRequest&) -> std::optional<testing_support::FakeReply> {
    return testing_support::FakeReply::http_error(400, R"({"error":{"message":"refused"}})");
  });
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  // Two entries share an input id: both go, and the count is what is left.
  Json inputs = req("DELETE", "/api/secretary/apps/chat/inputs/feed", std::nullopt, 200);
  // Three inputs less the two named "feed" leaves one, "dm".
  EXPECT_EQ(inputs["inputs"], 1);
  EXPECT_EQ(inputs["secretary"]["apps"][0]["inputs"], 1);

  // The stream must be open before the DELETE, or the session events could pass before anyone
  // listens.
  auto events = open_events("/api/events");
  Json removed = req("DELETE", "/api/secretary/apps/chat", std::nullopt, 200);
  EXPECT_EQ(removed["ok"], true);
  EXPECT_TRUE(removed["secretary"]["apps"].empty());
  // A set, because the order of the two events is not part of the contract. A repeated event for
  // one session would leave it short of the expected two ids and fail the comparison.
  std::set<std::string> announced;
  for (int i = 0; i < 2; ++i) {
    Json f = wait_for(*events, "session.removed", std::chrono::seconds(10));
    // Accepts the event's fields either under "properties" or at the top level of the frame.
    const Json& props = f.contains("properties") ? f["properties"] : f;
    if (props.contains("id")) announced.insert(props["id"].get<std::string>());
  }
  EXPECT_EQ(announced, (std::set<std::string>(channel_sessions.begin(), channel_sessions.end())));

  std::set<std::string> left;
  const Json sessions = call("GET", "/api/sessions");
  for (const auto& s : sessions) left.insert(s["id"].get<std::string>());
  EXPECT_TRUE(left.count(kept_session));
  for (const auto& sid : channel_sessions) EXPECT_FALSE(left.count(sid)) << sid;
  EXPECT_FALSE(fs::exists(skill_dir("webapp-chat")));
  std::vector<std::string> memories;
  // Reads the memories from the folder while the manager runs, so the deletion must have reached
  // the disk and not only the manager's memory.
  for (const auto& e : memory::MemoryService::open_for(dir(), "default").list()) memories.push_back(e.body);
  EXPECT_EQ(memories, (std::vector<std::string>{"The desk app is for work."}));
  const std::string secrets = testing_support::read_file(dir() / "config" / "secrets.json");
  // Removing the secret blanks the value but leaves its entry, so the key is still found and the
  // password is not.
  EXPECT_NE(secrets.find(secret_key), std::string::npos) << "the key stays";
  EXPECT_EQ(secrets.find("pw-123"), std::string::npos) << "its value is emptied";
  // This removal is delayed and runs after the reply, so it is polled for; a single check here
  // would usually come too early.
  EXPECT_TRUE(eventually([&] { return !fs::exists(profile); })) << "the profile folder goes ~800 ms later";
  // The record is gone: the guard answers for it now.
  EXPECT_EQ(req("DELETE", "/api/secretary/apps/chat", std::nullopt, 404)["error"], "unknown web app 'chat" + kUnknownHere);
}

// Runs a skill whose endpoints are small scripts through a refused login, a wrong code, a good
// code and then pairing. The order matters, as pairing is open only to a connected app.
TEST_F(SecretaryApiTest, NetworkLoginRefusesTheManagersOwnNumber) {
  const fs::path skill = skill_dir("webapp-chat");
  put(skill / "SKILL.md", "---\nname: webapp-chat\ndescription: Chat over its own API.\n---\nChat.");
  // The network section, with its http transport and otp login, is what makes this a network-level
  // skill; the folder name webapp-chat ties it to the app id "chat".
  put(skill / "adapter.json",
      R"({"format":1,"platform":{"slug":"chat","home":"https://chat.test"},"network":{"transport":"http","login":{"kind":"otp"}}})");
  // Echoes the phone it was given, so the reply shows which number reached the script.
  put(skill / "server" / "endpoints" / "login_start.js", "return {ok: true, sent_to: args.phone};");
  // Only 4321 is accepted. The error text and the user_id come from this script, so seeing them in
  // the replies below shows that they are passed on.
  put(skill / "server" / "endpoints" / "login_submit.js",
      "return args.code === '4321' ? {ok: true, user_id: 42} : {ok: false, error: 'wrong code'};");
  put(skill / "server" / "endpoints" / "self.js", "return {ok: true, phone: '+989351112222'};");
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  numbers();
  req("POST", "/api/secretary/apps", Json{{"name", "Chat"}, {"url", "https://chat.test"}, {"usage", "social"}}, 200);

  // The manager's number appears as the request sent it, in the 09 form, while the secretary's
  // appears in the stored +98 form. The match is therefore made on the canonical number, not on
  // the text.
  const std::string sentence =
      "refusing login with the manager's own number (09121234567): the secretary app must be logged in with the "
      "secretary number (+989351112222) \u2014 otherwise the manager-pairing code the boss sends is never received "
      "(an account never sees its own messages). Log in again with +989351112222.";
  EXPECT_EQ(req("POST", "/api/secretary/network-login/chat", Json{{"phone", "09121234567"}}, 400)["error"], sentence);
  // The refusal comes before the login starts: a started one would have left "awaiting_code".
  EXPECT_EQ(req("GET", "/api/secretary/status", std::nullopt, 200)["apps"][0]["status"], "none");

  // The body may also be a list of positional arguments; here its single element is taken as the
  // phone.
  Json started = req("POST", "/api/secretary/network-login/chat", Json::array({"+989351112222"}), 200);
  EXPECT_EQ(started, (Json{{"ok", true}, {"sent_to", "+989351112222"}}));
  Json status = req("GET", "/api/secretary/status", std::nullopt, 200)["apps"][0];
  EXPECT_EQ(status["status"], "awaiting_code");
  // The number used for the login is recorded as the app's username.
  EXPECT_EQ(status["username"], "+989351112222");
  EXPECT_EQ(status["network"], true);
  EXPECT_TRUE(status.contains("session"));

  // The script's refusal becomes a 400 with its own text. The login stays open, since the right
  // code is accepted next without a new start.
  EXPECT_EQ(req("POST", "/api/secretary/network-login/chat/code", Json{{"code", "0000"}}, 400)["error"], "wrong code");
  Json done = req("POST", "/api/secretary/network-login/chat/code", Json{{"code", "4321"}, {"language", "fa"}}, 200);
  // The channel id is "secretary-" followed by the app id, and the script's user_id is added to
  // the manager's own fields.
  EXPECT_EQ(done, (Json{{"ok", true}, {"status", "connected"}, {"channel_id", "secretary-chat"}, {"user_id", 42}}));
  EXPECT_EQ(req("GET", "/api/secretary/status", std::nullopt, 200)["apps"][0]["status"], "connected");

  // Pairing the connected social app: a six-digit code for an hour, the listener being the
  // channel's socket session (this skill keeps none); a second start replaces the code.
  Json first = req("POST", "/api/secretary/apps/chat/pair-manager", std::nullopt, 200);
  Json paired = req("POST", "/api/secretary/apps/chat/pair-manager", std::nullopt, 200);
  const std::string code = paired["code"];
  EXPECT_EQ(code.size(), 6u);
  // With no leading zero the code lies between 100000 and 999999, so it keeps its six digits even
  // if read as a number.
  EXPECT_NE(code[0], '0');
  EXPECT_EQ(paired["ttl_secs"], 3600);
  EXPECT_EQ(paired["listener"], "offline");
  // Not strictly greater, because both starts can fall within the same clock tick and then expire
  // at the same time.
  EXPECT_GE(paired["expires_at"].get<int64_t>(), first["expires_at"].get<int64_t>());
  // The status shows the code of the second start, so the first one is no longer the pending one.
  EXPECT_EQ(req("GET", "/api/secretary/status", std::nullopt, 200)["apps"][0]["pairing"]["code"], code);
  EXPECT_EQ(req("DELETE", "/api/secretary/apps/chat/pair-manager", std::nullopt, 200), (Json{{"ok", true}}));
  EXPECT_TRUE(req("GET", "/api/secretary/status", std::nullopt, 200)["apps"][0]["pairing"].is_null());
}

}  // namespace
