// The send checks, the registration of apps, the mobile number form, the verify guard, the
// login texts and the session-token helpers: over real configuration files in a data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "app_state/app_state.hpp"
#include "connectors/routing/guards.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "core/base64.hpp"
#include "secretary/login/login_msg.hpp"
#include "secretary/login/register.hpp"
#include "secretary/login/start_login.hpp"
#include "secretary/ops/office.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/ops/verify.hpp"
#include "secretary/send/checks.hpp"
#include "secretary/send/file.hpp"
#include "secretary/send/interface.hpp"
#include "secretary/send/text.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using secretary::webapp::WebApp;
namespace login = secretary::login;
namespace send = secretary::send;

// Binary mode keeps the bytes as they are on disk, so two reads can be compared to prove that
// nothing was written. A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Both state and m work on the test's own data folder, so what a test saves through m is what the
// send and login calls find through state.
class SendChecks : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    state = app_state::AppState::new_in_dir(dir());
    m = secretary::manager_of(*state);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use m without checking
    // it again.
    ASSERT_TRUE(m);
  }
  // Saves the record straight through the manager, past the id and URL rules of add_app, so a test
  // gets the exact id and status it asks for. It uses EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  WebApp stored(const std::string& id, const std::string& status = "connected", const std::string& company = "default") {
    WebApp a;
    a.id = id;
    a.company_id = company;
    a.title = id;
    a.url = "http://127.0.0.1:9/";
    a.status = status;
    EXPECT_TRUE(m->save_webapp(a).ok());
    return a;
  }
  // The channel exists in memory and is never stored: the functions under test take it as an
  // argument and look up the app named by its 'webapp' config.
  connectors::Channel channel(const std::string& id, Json config) {
    connectors::Channel ch;
    ch.id = id;
    ch.connector = "secretary-webapp";
    ch.config = std::move(config);
    return ch;
  }
  // Leaves auth, login_mode and usage untouched, so the registration test also sees what add_app
  // settles on when they are not given.
  login::AddAppRequest req(const std::string& name, const std::string& url = "chat.example.com") {
    login::AddAppRequest r;
    r.company = "default";
    r.name = name;
    r.url = url;
    return r;
  }
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<secretary::manager::SecretaryManager> m;
};

// Spaces and punctuation go, and Persian and Arabic-Indic digits become ASCII. A leading 0, or ten
// digits starting with 9, is read as a national number: 0912 345 6789 and 912-345-6789 both give
// +989123456789. Other digits just get a plus, so a 00 prefix stays in the result. Input without
// digits gives an empty string, not a lone plus.
TEST(NormalizeMobile, CanonicalForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0912 345 6789", "+989123456789"},
      {"912-345-6789", "+989123456789"},
      {"\u06f0\u06f9\u06f1\u06f2\u06f3\u06f4\u06f5\u06f6\u06f7\u06f8\u06f9", "+989123456789"},
      {"\u0660\u0669\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", "+989123456789"},
      {"+98 912 345 6789", "+989123456789"},
      {"00989123456789", "+00989123456789"},
      {"+1 (415) 555-2671", "+14155552671"},
      {"no digits here", ""},
      {"", ""},
      {"8123456789", "+8123456789"},  // ten digits not starting with 9
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(login::normalize_mobile(in), want) << in;
}

TEST_F(SendChecks, RegistrationIdsAddressesAndKinds) {
  // The title is the trimmed name with its case and punctuation kept, while the id is a lower-case
  // slug: "  My App!  " becomes the title "My App!" and the id "my-app". An address without a
  // scheme gets https.
  auto first = login::add_app(*state, req("  My App!  ", "chat.example.com"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->id, "my-app");
  EXPECT_EQ(first->title, "My App!");
  EXPECT_EQ(first->url, "https://chat.example.com");
  EXPECT_EQ(first->status, "none");
  EXPECT_EQ(first->auth, "protected");
  EXPECT_EQ(first->login_mode, "user");
  EXPECT_EQ(first->usage, "work");
  EXPECT_EQ(m->webapp_for("default", "my-app").value().title, "My App!");
  // The plain id is taken by now, so repeats count upwards from 2. After this loop my-app and
  // my-app-2 to my-app-99 exist, 99 records in all.
  for (int n = 2; n <= 99; ++n) {
    auto again = login::add_app(*state, req("My App!"));
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->id, "my-app-" + std::to_string(n));
  }
  auto hundredth = login::add_app(*state, req("My App!"));
  ASSERT_TRUE(hundredth.ok());
  // Past 99 the suffix is no longer a counter but depends on the clock, so the test can pin just
  // its start and its end.
  EXPECT_TRUE(hundredth->id.starts_with("my-app-20")) << hundredth->id;
  EXPECT_TRUE(hundredth->id.ends_with("Z")) << hundredth->id;
  EXPECT_EQ(m->load_for("default").webapps.size(), 100u);

  struct Case {
    std::string name, url, auth, mode, want_id, want_url, want_auth, want_mode;
  };
  // A name that leaves no slug takes its id from the host, lower-cased, and a host without dots
  // falls back to "app". Auth and mode match by exact case: "Public" and "OTP" are not recognised
  // and become "protected" and "user". An address that already has a scheme keeps it, and runs of
  // separators collapse to one dash.
  const std::vector<Case> cases = {
      {"\u067e\u06cc\u0627\u0645\u200c\u0631\u0633\u0627\u0646", "web.Bale.ai/chat", "", "", "bale", "https://web.Bale.ai/chat",
       "protected", "user"},
      {"\u0628\u0644\u0647", "intranet:8080", "", "", "app", "https://intranet:8080", "protected", "user"},
      {"Local", "http://127.0.0.1:5000/x", "Public", "OTP", "local", "http://127.0.0.1:5000/x", "protected", "user"},
      {"Pub", "ftp://files", "public", "otp", "pub", "ftp://files", "public", "otp"},
      {"--__Hello  World__--", "x.y", "public", "credentials", "hello-world", "https://x.y", "public", "credentials"},
  };
  for (const auto& c : cases) {
    login::AddAppRequest r = req(c.name, c.url);
    r.auth = c.auth;
    r.login_mode = c.mode;
    r.username = "ignored";
    r.password = "ignored";
    auto a = login::add_app(*state, r);
    ASSERT_TRUE(a.ok()) << c.name;
    EXPECT_EQ(a->id, c.want_id) << c.name;
    EXPECT_EQ(a->url, c.want_url) << c.name;
    EXPECT_EQ(a->auth, c.want_auth) << c.name;
    EXPECT_EQ(a->login_mode, c.want_mode) << c.name;
    EXPECT_EQ(a->username, "") << c.name;  // only a protected credentials login keeps them
    EXPECT_EQ(a->password_ref, "") << c.name;
  }
  // A name or URL made of blanks counts as missing, since both are trimmed before the check.
  EXPECT_EQ(login::add_app(*state, req("   ")).error().message, "the app name is required");
  EXPECT_EQ(login::add_app(*state, req("X", " ")).error().message, "the app URL is required");
}

TEST_F(SendChecks, CredentialsGoOnlyToTheSecretsStore) {
  login::AddAppRequest r = req("Mail", "mail.acme.test");
  r.company = "acme";
  r.login_mode = "credentials";
  r.username = "   ";
  r.password = "pw-1";
  // The username is trimmed before it is tested, so three spaces are no username. The refusal has
  // to come before anything is stored: the next two checks find neither a record nor a secret.
  EXPECT_EQ(login::add_app(*state, r).error().message, "credentials login needs a username (phone/email/username)");
  EXPECT_TRUE(m->load_for("acme").webapps.empty());
  EXPECT_FALSE(state->secrets.with([](secrets::FileSecrets& s) { return s.get("secretary-app-acme-mail"); }));

  r.username = "  boss@acme.test ";
  // The username is trimmed but the password is kept byte for byte, because its spaces may be part
  // of it. The record holds just a "secret:" reference to the key in the store.
  r.password = " pw with spaces ";
  r.refresh_minutes = 15;
  auto a = login::add_app(*state, r);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->username, "boss@acme.test");
  EXPECT_EQ(a->password_ref, "secret:secretary-app-acme-mail");
  EXPECT_EQ(a->refresh_minutes, 15u);
  EXPECT_EQ(state->secrets.with([](secrets::FileSecrets& s) { return s.get("secretary-app-acme-mail"); }).value_or(""),
            " pw with spaces ");
  // The password never reaches the configuration file.
  EXPECT_EQ(slurp(m->config_path_for("acme")).find("pw with spaces"), std::string::npos);
  // The company is part of the key, as in secretary-app-acme-mail, except for the default company.
  // A blank company counts as the default one, so both calls give secretary-app-x.
  EXPECT_EQ(login::secret_key_for("default", "x"), "secretary-app-x");
  EXPECT_EQ(login::secret_key_for("  ", "x"), "secretary-app-x");
}

TEST_F(SendChecks, ConcurrentRegistrationsGetDistinctIds) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so every thread writes its own element and the vector needs no
  // lock.
  std::vector<std::string> ids(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { ids[i] = login::add_app(*state, req("Team Chat")).value().id; });
  for (auto& t : threads) t.join();
  // The two counts catch different races: a duplicate id shrinks the set, while a save that
  // overwrites another thread's save shrinks the stored list. Both hold only if choosing an id and
  // saving the record are one step for other callers.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t{kThreads});
  EXPECT_EQ(m->load_for("default").webapps.size(), size_t{kThreads});
}

// begin_verify gives a guard, or nothing while a flow is running for the same company and app.
// Destroying the guard ends the flow. Generations rise across all scopes, so the one for acme is
// above the earlier one for default.
TEST_F(SendChecks, VerifyGuardGenerations) {
  auto a = login::begin_verify(*state, "default", "wa");
  ASSERT_TRUE(a);
  EXPECT_FALSE(login::begin_verify(*state, "default", "wa"));
  auto other = login::begin_verify(*state, "acme", "wa");  // another company: another scope
  ASSERT_TRUE(other);
  EXPECT_GT(other->generation(), a->generation());
  // Copied out because reset destroys the guard that holds it.
  const uint64_t first = a->generation();
  a.reset();
  auto b = login::begin_verify(*state, "default", "wa");
  ASSERT_TRUE(b);
  EXPECT_GT(b->generation(), first);
  // A forced end lets a new flow start; the old guard ending later leaves the new mark alone.
  login::force_end_verify(*state, "default", "wa");
  auto c = login::begin_verify(*state, "default", "wa");
  ASSERT_TRUE(c);
  // b belongs to the flow that was forced to end, and c now holds the mark for the same scope. If
  // ending b cleared the mark without comparing generations, the next begin_verify would succeed
  // beside the running c.
  b.reset();
  EXPECT_FALSE(login::begin_verify(*state, "default", "wa"));
  // Forcing an end where nothing runs is harmless, and it does not touch the mark of another app.
  login::force_end_verify(*state, "default", "nothing-runs");
  c.reset();
  EXPECT_TRUE(login::begin_verify(*state, "default", "wa"));
}

TEST(LoginMsgTexts, LanguageCodesAndModes) {
  // Case and region do not matter, and both the dash and the underscore separate the region. The
  // three-letter codes map to the same texts.
  for (const char* code : {"fa", "FA", "fa-IR", "fa_IR", "per", "fas", "prs"}) EXPECT_EQ(login::LoginMsg(code).lang(), "fa") << code;
  for (const char* code : {"zh", "zh-CN", "zh_Hant", "chi", "zho"}) EXPECT_EQ(login::LoginMsg(code).lang(), "zh") << code;
  // "farsi" starts with "fa" and still gets English, so the language part must match as a whole
  // and not as a prefix. Unknown and empty codes fall back to English.
  for (const char* code : {"en-US", "de", "pt-BR", "farsi", "persian", "chinese", ""})
    EXPECT_EQ(login::LoginMsg(code).lang(), "en") << code;

  const login::LoginMsg fa("fa"), zh("zh"), en("en");
  EXPECT_EQ(fa.mode_name("password"), "\u06af\u0630\u0631\u0648\u0627\u0698\u0647");
  // The Persian texts know the exact word "password" and treat anything else as phone login, even
  // "Password" and an empty mode. The English texts pass the mode through unchanged, as the next
  // checks show.
  for (const char* mode : {"Password", "phone", ""})
    EXPECT_EQ(fa.mode_name(mode), "\u0634\u0645\u0627\u0631\u0647\u200c\u062a\u0644\u0641\u0646") << mode;
  EXPECT_EQ(en.mode_name(""), "");
  EXPECT_EQ(en.mode_name("Password"), "Password");
  // The button label comes from a web page and may hold braces. They come out unchanged, so the
  // label must be inserted as a value and never used as a format string.
  EXPECT_EQ(en.page_switched_clicked("phone", "Use {} phone"), "switched to phone login (clicked \"Use {} phone\")");
  EXPECT_EQ(zh.page_switched_clicked("password", "X"), "已切换到密码登录（点击了“X”）");
  EXPECT_EQ(fa.page_switched_clicked("phone", "X"),
            "به ورود با \u0634\u0645\u0627\u0631\u0647\u200c\u062a\u0644\u0641\u0646 تغییر کرد («X» کلیک شد)");
  EXPECT_EQ(zh.page_no_switch("phone"), "未找到手机号码登录入口 —— 驱动需要自行查找");
  EXPECT_EQ(en.failed(""), "❌ Login failed: ");
  EXPECT_EQ(en.request("Bale"), "Log in to Bale.");
  EXPECT_EQ(zh.browser_timeout("Bale"), "打开Bale浏览器超时（75秒）");
  EXPECT_EQ(fa.cannot_start("Bale", "no display"), "مرورگر «Bale» شروع نشد: no display");
  EXPECT_EQ(en.login_window_timeout("Bale"),
            "opening the Bale login window timed out (75s). The manager may have no graphical display, or a previous "
            "browser is stuck — try Start over, then log in again.");
}

// A target that means the manager is replaced by the trimmed manager_name; any other target gives
// no value.
TEST(SendRecipient, ManagerNumbersAndNamesMapToTheStoredHandle) {
  WebApp app;
  app.manager_peer = "09121234567";
  app.manager_name = "  Boss Chat ";
  // Numbers match in canonical form: 09121234567 and 9121234567 both become +989121234567. The
  // target with the 00 prefix becomes +00989121234567, so it does not match.
  for (const char* target : {"+989121234567", "9121234567", "0912 123 4567", "00989121234567"}) {
    const bool want = std::string(target) != "00989121234567";
    EXPECT_EQ(send::resolve_send_recipient(app, target).has_value(), want) << target;
    if (want) {
      EXPECT_EQ(*send::resolve_send_recipient(app, target), "Boss Chat");
    }
  }
  EXPECT_FALSE(send::resolve_send_recipient(app, "09121234568"));
  // Without a usable name there is no handle to return, so even a matching number gives no value.
  app.manager_name = "  ";
  EXPECT_FALSE(send::resolve_send_recipient(app, "09121234567"));
  app.manager_name = "boss";
  app.manager_peer = "Sara Ahmadi";
  // A manager_peer that is not a number is compared as trimmed text without regard to ASCII case.
  // Letters outside ASCII are not folded, so the accented pair below does not match.
  EXPECT_EQ(send::resolve_send_recipient(app, "  sARA ahmadi ").value_or(""), "boss");
  app.manager_peer = "\u00c9milie";
  EXPECT_FALSE(send::resolve_send_recipient(app, "\u00e9milie"));
  // A blank peer must not equal a blank target, or an app with no manager set would send to its
  // manager_name.
  app.manager_peer = " ";
  EXPECT_FALSE(send::resolve_send_recipient(app, " "));
}

// Only the last extension counts, in any case, so archive.tar.gz is judged by gz. The leading dot
// of .bashrc starts a name, not an extension. Unknown extensions, and even an invalid UTF-8 byte,
// give the generic binary type.
TEST(SendMime, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/Photo.JPG", "image/jpeg"}, {"README.md", "text/plain"}, {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"}, {".bashrc", "application/octet-stream"}, {"page.htm", "text/html"},
      {"a.SVG", "image/svg+xml"}, {"song.mp3", "audio/mpeg"}, {"x.\xff", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(send::guess_mime(path), want) << path;
}

TEST_F(SendChecks, GatesAndTheEchoNoteOfAnAppThatIsNotConnected) {
  // The capital letter is deliberate: the status is compared exactly, so "Connected" does not
  // count as connected and the sends below are refused.
  stored("wa", "Connected");
  EXPECT_EQ(send::channel_app(*state, channel("c0", Json::object())).error().message,
            "secretary channel is missing its 'webapp' config");
  EXPECT_EQ(send::channel_app(*state, channel("c1", Json{{"webapp", ""}})).error().message,
            "secretary channel is missing its 'webapp' config");
  EXPECT_EQ(send::channel_app(*state, channel("c2", Json{{"webapp", "gone"}})).error().message,
            "unknown web app 'gone' — it may have been removed");
  const auto ch = channel("secretary-wa", Json{{"webapp", "wa"}});
  EXPECT_TRUE(send::ensure_enabled(*state, ch).ok());  // no configuration file: switched on
  auto r = send::webapp_send(*state, ch, "alice", "hello there");
  EXPECT_EQ(r.error().message, "app 'wa' is not connected (status: Connected)");
  // A refused send leaves no echo note behind.
  EXPECT_TRUE(connectors::routing::load_echo(dir()).empty());
  // The file really exists, so the refusal that follows comes from the status and not from the
  // path.
  fs::path file = dir() / "f.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(send::webapp_send_file(*state, ch, "alice", file.string(), "").error().message,
            "app 'wa' is not connected (status: Connected)");

  auto cfg = m->load_for("default");
  // The app is still not connected, yet the error is now about the switch, so the switch is tested
  // before the status.
  cfg.enabled = false;
  ASSERT_TRUE(m->save_for("default", cfg).ok());
  EXPECT_EQ(send::webapp_send(*state, ch, "alice", "hello there").error().message,
            "the Zaderurud is switched off — turn it on in Settings → Zaderurud");
  EXPECT_EQ(send::webapp_call_interface(*state, ch, "search", Json{{"query", "x"}}).error().message,
            "the Zaderurud is switched off — turn it on in Settings → Zaderurud");
}

TEST_F(SendChecks, FilePathsThatAreNotFilesAreRefusedBeforeTheBrowser) {
  // The default status is "connected", which lets the calls get past the status check and reach
  // the path check.
  stored("wa");
  const auto ch = channel("secretary-wa", Json{{"webapp", "wa"}});
  fs::create_directories(dir() / "folder");
  for (std::string p : {std::string("relative.txt"), (dir() / "folder").string(), (dir() / "missing.txt").string()})
    EXPECT_EQ(send::webapp_send_file(*state, ch, "alice", p, "").error().message,
              "file_path is not an existing file: " + p);
}

TEST_F(SendChecks, InterfaceCallArguments) {
  WebApp a = stored("wa");
  const auto ch = channel("secretary-wa", Json{{"webapp", "wa"}});
  // Success gets an "ok: " prefix, so a call that unexpectedly works can never equal an expected
  // error text.
  auto call = [&](const std::string& iface, const Json& args) {
    auto r = send::webapp_call_interface(*state, ch, iface, args);
    return r ? "ok: " + *r : r.error().message;
  };
  // An empty string counts as a missing argument here, and search is refused even though 'to' is
  // given.
  EXPECT_EQ(call("search", Json{{"query", ""}, {"to", "bob"}}), "search requires 'query'");
  // search_chat is handled as search, and arguments that are an array instead of an object read as
  // having no query.
  EXPECT_EQ(call("search_chat", Json::array()), "search requires 'query'");
  // A number is not accepted as a path, and the valid string under 'path' does not stand in for
  // it.
  EXPECT_EQ(call("send_file", Json{{"to", "bob"}, {"file_path", 7}, {"path", "/etc/hostname"}}),
            "send_file requires 'to' and 'file_path'");
  EXPECT_EQ(call("send_message", Json{{"text", "hi"}}), "send_message requires 'to'");
  EXPECT_EQ(call("send_message", Json{{"to", "bob"}, {"text", ""}}), "send_message requires 'text' (or 'file_path')");
  EXPECT_EQ(call("open_chat", Json{{"to", nullptr}}), "open_chat requires 'to' (the contact name)");
  // An empty number is not filled from 'to', although that looks like a number.
  EXPECT_EQ(call("create_contact", Json{{"number", ""}, {"to", "0912"}}), "create_contact requires 'number'");
  EXPECT_EQ(call("reply_all", Json::object()),
            "channel 'secretary-wa' does not expose interface 'reply_all' (available: none yet — the app analysis may "
            "still be running)");
  // A file with the message sends the file (with the text as caption), even without text.
  EXPECT_EQ(call("send_message", Json{{"to", "bob"}, {"file_path", "rel.txt"}}),
            "file_path is not an existing file: rel.txt");

  ASSERT_TRUE(m->update_webapp("default", "wa", [](WebApp& w) {
    secretary::webapp::WebAppAction pin;
    pin.name = "pin_chat";
    // The last value marks the argument as required: the call further down is refused for 'chat',
    // while the absent 'note' is not mentioned.
    pin.args = {{"chat", "", true}, {"note", "", false}};
    secretary::webapp::WebAppAction archive;
    archive.name = "archive";
    w.actions = {pin, archive};
  }));
  // The available names come from the stored record in its order. The channel object is unchanged,
  // so the record is read again on each call.
  EXPECT_EQ(call("reply_all", Json::object()),
            "channel 'secretary-wa' does not expose interface 'reply_all' (available: pin_chat, archive)");
  // The number 5 is not text, so a required argument of the wrong type is reported like a missing
  // one.
  EXPECT_EQ(call("pin_chat", Json{{"chat", 5}}), "interface 'pin_chat' requires 'chat'");
}

// Two threads change different fields of one record 200 times each. If either saved a copy it had
// read earlier, it would put back an old value of the other's field, and one of the final values
// would not be 199.
TEST_F(SendChecks, AFingerprintStoredWhileTheStatusChangesKeepsBoth) {
  WebApp a = stored("wa", "none");
  secretary::webapp::WebAppAction act;
  act.name = "send_message";
  // Two actions share the name, to show which of them receives the fingerprint.
  a.actions = {act, act};
  ASSERT_TRUE(m->save_webapp(a).ok());
  secretary::network::NetworkFingerprint fp;
  fp.method = "POST";
  fp.url_template = "https://x/api/send";
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      (void)m->update_webapp("default", "wa", [&](WebApp& w) { w.status = "connected-" + std::to_string(i); });
  });
  for (int i = 0; i < 200; ++i) {
    fp.body_template = std::to_string(i);
    send::persist_action_fingerprint(*state, "default", "wa", "send_message", fp);
  }
  writer.join();
  const WebApp after = m->webapp_for("default", "wa").value();
  EXPECT_EQ(after.status, "connected-199");
  ASSERT_TRUE(after.actions[0].network);
  EXPECT_EQ(after.actions[0].network->body_template, "199");
  EXPECT_FALSE(after.actions[1].network);  // only the first action of the name
  // The result points into the record passed in, so it is valid only while that record lives and
  // its actions are not changed.
  EXPECT_EQ(send::analyzed_action(after, "send_message"), &after.actions[0]);

  // An unknown action or a removed app writes nothing.
  const std::string before = slurp(m->config_path_for("default"));
  send::persist_action_fingerprint(*state, "default", "wa", "nope", fp);
  EXPECT_EQ(slurp(m->config_path_for("default")), before);
  ASSERT_TRUE(m->remove_webapp_for("default", "wa").ok());
  const std::string removed = slurp(m->config_path_for("default"));
  // Storing for a removed app must not bring its record back.
  send::persist_action_fingerprint(*state, "default", "wa", "send_message", fp);
  EXPECT_EQ(slurp(m->config_path_for("default")), removed);
  EXPECT_FALSE(m->webapp_for("default", "wa"));
}

TEST_F(SendChecks, OfficeWindowPerScope) {
  EXPECT_FALSE(send::office_recently_active(*state, "default", ""));
  EXPECT_FALSE(send::office_recently_active(*state, "acme", "wa"));
  // The mark belongs to one company and app: wa under acme becomes active while wa under default
  // does not.
  send::mark_office_active(*state, "acme", "wa");
  EXPECT_TRUE(send::office_recently_active(*state, "acme", "wa"));
  EXPECT_FALSE(send::office_recently_active(*state, "default", "wa"));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The window is 75 seconds with its end excluded: a mark 74 seconds old is active and one 75
  // seconds old is not. A mark in the future counts as active.
  for (auto [offset, want] : std::vector<std::pair<int64_t, bool>>{{-74, true}, {-75, false}, {-500, false}, {100, true}}) {
    // Writes the time directly, so the test does not have to wait. For the default company the key
    // is the bare app id.
    state->office_activity.with([&](std::map<std::string, int64_t>& m) { m["wa"] = now + offset; });
    EXPECT_EQ(send::office_recently_active(*state, "default", "wa"), want) << offset;
  }
}

TEST(SendGoals, EnterRulesReplyKeysCaptionsAndLabels) {
  EXPECT_NE(send::send_goal("bob", "a\nb").find("insert each new line with kind \"press\" value \"Shift+Enter\""),
            std::string::npos);
  // A Windows line end counts because it contains a line feed; the lone carriage return in the
  // next check does not trigger the newline rule.
  EXPECT_NE(send::send_goal("bob", "a\r\nb").find("NEWLINE"), std::string::npos);
  EXPECT_EQ(send::send_goal("bob", "a\rb").find("NEWLINE"), std::string::npos);
  EXPECT_NE(send::send_goal("bob", "hi").find("EXACTLY (do not reorder/translate it): hi After typing, press plain "
                                              "Enter (or click the send button) to SEND. The task is complete"),
            std::string::npos);
  EXPECT_NE(send::send_goal("bob", "hi").find("do NOT create a new contact"), std::string::npos);
  // A blank reply_to drops both reply keys, even though a date is given.
  EXPECT_EQ(send::skill_send_args("bob", "hi", "  ", "d"), (Json{{"to", "bob"}, {"text", "hi"}}));
  // The reply id is trimmed, and once it is present the date key stays too, as an empty string if
  // blank. Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(send::skill_send_args("bob", "hi", " 77 ", "  ").dump(),
            R"({"to":"bob","text":"hi","reply_to":"77","reply_date":""})");
  const std::string g = secretary::drive::send_file_goal("bob", "/tmp/r.pdf", "   ");
  EXPECT_EQ(g.find("caption"), std::string::npos);
  EXPECT_NE(g.find("the sent file (r.pdf) is visible in the CORRECT chat."), std::string::npos);
  // A caption is trimmed only to decide whether there is one. The text itself goes in unchanged,
  // which is why two spaces surround Q3; contact_label treats the name the same way.
  EXPECT_NE(secretary::drive::send_file_goal("bob", "/tmp/r.pdf", " Q3 ")
                .find("type this caption into the composer:  Q3  After the file"),
            std::string::npos);
  EXPECT_EQ(secretary::drive::contact_label("0912", "  "), "0912");
  EXPECT_EQ(secretary::drive::contact_label("0912", " Ali "), "0912 —  Ali ");
  // The type must be an integer that fits a signed 64-bit value. Text, a floating-point 2.0, the
  // largest unsigned value and a missing key all give the default 1, while -3 is kept.
  EXPECT_EQ(send::peer_type_of(Json{{"type", "2"}}), 1);
  EXPECT_EQ(send::peer_type_of(Json{{"type", 2.0}}), 1);
  EXPECT_EQ(send::peer_type_of(Json{{"type", 18446744073709551615ull}}), 1);
  EXPECT_EQ(send::peer_type_of(Json{{"type", -3}}), -3);
  EXPECT_EQ(send::peer_type_of(Json::object()), 1);
}

// Builds a token of three parts around the payload. The last part is a fixed word and not a real
// signature, so these tests cover reading the payload, not verifying it.
std::string jwt(const Json& payload) {
  std::string b = core::base64_encode(payload.dump());
  while (!b.empty() && b.back() == '=') b.pop_back();
  // Tokens use the URL form of base64: after the padding is stripped, plus becomes a dash and
  // slash an underscore.
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJIUzI1NiJ9." + b + ".sig";
}

TEST(SessionToken, UserIdOfAToken) {
  namespace ns = connectors::network_skill;
  EXPECT_FALSE(ns::jwt_session_uid("no-dot-at-all"));
  EXPECT_FALSE(ns::jwt_session_uid("a.!!!.c"));
  // An id of zero means no user, as a number or as text, so the search moves on to the next key
  // and finds "u-7".
  EXPECT_EQ(ns::jwt_session_uid(jwt(Json{{"user_id", 0}, {"sub", "u-7"}})).value_or(""), "u-7");
  EXPECT_FALSE(ns::jwt_session_uid(jwt(Json{{"sub", "0"}})));
  EXPECT_EQ(ns::jwt_session_uid(jwt(Json{{"sub", 42}})).value_or(""), "42");
  EXPECT_EQ(ns::jwt_session_uid(jwt(Json{{"uid", -5}, {"userId", "x"}})).value_or(""), "-5");
  // A fraction is not an id, so sub is passed over and userId is used. Whole numbers, negative
  // ones included, are returned as text.
  EXPECT_EQ(ns::jwt_session_uid(jwt(Json{{"sub", 1.5}, {"userId", "x"}})).value_or(""), "x");
  // A nested payload object replaces the top level completely: its uid wins over the outer sub,
  // and if it holds no id the outer sub is not used either.
  EXPECT_EQ(ns::jwt_session_uid(jwt(Json{{"sub", "top"}, {"payload", {{"uid", "inner"}}}})).value_or(""), "inner");
  EXPECT_FALSE(ns::jwt_session_uid(jwt(Json{{"sub", "top"}, {"payload", {{"name", "x"}}}})));
  // Padding is added: payloads of every length modulo 3 decode.
  for (const char* id : {"a", "ab", "abc"}) EXPECT_EQ(ns::jwt_session_uid(jwt(Json{{"sub", id}})).value_or(""), id);
  // Unlike normalize_mobile, this keeps ASCII digits only: the two Persian digits at the end are
  // dropped, which leaves ten digits.
  EXPECT_EQ(ns::login_digits("+98 (912) 123-45\u06f6\u06f7"), "9891212345");
}

TEST_F(SendChecks, OwnNumberGuard) {
  namespace ns = connectors::network_skill;
  auto cfg = m->load_for("acme");
  cfg.user_mobile = "09121234567";
  cfg.secretary_mobile = "";
  ASSERT_TRUE(m->save_for("acme", cfg).ok());
  EXPECT_FALSE(ns::boss_login_refused(*state, "acme", "+989121234567"));
  cfg.secretary_mobile = "+98 912 123 4567";  // the same as the manager's: never refuses
  ASSERT_TRUE(m->save_for("acme", cfg).ok());
  EXPECT_FALSE(ns::boss_login_refused(*state, "acme", "+989121234567"));
  // The guard needs two different numbers to act. Now that the secretary has its own, a login with
  // the manager's number is refused in either spelling, while an empty number and the secretary's
  // own number pass. The default company has no such setting, so nothing is refused there.
  cfg.secretary_mobile = "09350000000";
  ASSERT_TRUE(m->save_for("acme", cfg).ok());
  EXPECT_TRUE(ns::boss_login_refused(*state, "acme", "+989121234567"));
  EXPECT_TRUE(ns::boss_login_refused(*state, "acme", "9121234567"));
  EXPECT_FALSE(ns::boss_login_refused(*state, "acme", ""));
  EXPECT_FALSE(ns::boss_login_refused(*state, "acme", "09350000000"));
  EXPECT_FALSE(ns::boss_login_refused(*state, "default", "+989121234567"));
}

TEST_F(SendChecks, ProfileCleanupRemovesTheFolderLaterAndIgnoresAMissingOne) {
  const fs::path profile = m->profile_dir_for("default", "wa");
  // A file inside a subfolder means that the cleanup has to remove the tree recursively.
  fs::create_directories(profile / "Default");
  std::ofstream(profile / "Default" / "Cookies") << "x";
  // The call returns at once and the removal happens in the background after the delay, so the
  // folder must still exist on the next line.
  login::spawn_profile_cleanup(profile, std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(profile));  // not at once
  // Polls for up to 100 times 50 milliseconds, about five seconds, and stops as soon as the folder
  // is gone.
  for (int i = 0; i < 100 && fs::exists(profile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(profile));
  login::spawn_profile_cleanup(dir() / "never-created", std::chrono::milliseconds(0));
  // Gives the background cleanup time to meet the missing folder while the test is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
