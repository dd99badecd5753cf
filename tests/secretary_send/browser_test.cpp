// The web-app sends in a real headless chromium against the loopback messenger (FakeWebApp,
// whose log is what reached its server), a web-app skill with its own server (a python3
// child, fake_skill_server) or built-in endpoints, and the scripted model on the fake provider.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "connectors/routing/guards.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "desktop_session.hpp"
#include "driver_steps.hpp"
#include "fake_skill_server.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/daemon.hpp"
#include "secretary/login/login_msg.hpp"
#include "secretary/login/start_login.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/send/file.hpp"
#include "secretary/send/interface.hpp"
#include "secretary/send/text.hpp"
#include "secretary_browser.hpp"
#include "skills/embedded/state.hpp"
#include "skills/manager.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using testing_support::kTimeScale;
namespace send = secretary::send;

using testing_support::driver_done;
using testing_support::driver_step;
using testing_support::prompt_snapshot;
using testing_support::snapshot_index_of;
using testing_support::snapshot_index_with_text;
using testing_support::write_file;

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Shared ground for the send tests: a connected social app "fake" served by the loopback
// messenger, a channel pointing at it, and an open browser. A test writes a skill, scripts the
// model or does both, then calls a send function and checks three traces: the messenger's log, the
// echo notes and the model's prompts.
class SendBrowser : public testing_support::SecretaryBrowserTest {
 protected:
  void SetUp() override {
    SecretaryBrowserTest::SetUp();
    // A return inside the base SetUp does not end this one, so the stop has to be checked before
    // the state is used.
    if (stopped()) return;
    m = secretary::manager_of(*state);
    app = fake_app("/chats");
    app.status = "connected";
    app.usage = "social";
    ASSERT_TRUE(m->save_webapp(app).ok());
    ch.id = "secretary-fake";
    ch.connector = "secretary-webapp";
    // The channel carries only the app's id; the sends find the stored app through it. That is why
    // the tests change the app with update_webapp and not through the `app` member.
    ch.config = Json{{"webapp", "fake"}};
    // A fatal assertion in a helper leaves only the helper; the wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(open_app_browser(secretary::webapp::WebAppSpec::from(app)));
  }
  fs::path skill_dir() const { return dir() / "config" / "ai" / "skills" / "webapp-fake"; }
  // Can be called several times in one test: the reload makes the next send see the new interfaces
  // and files. `extra` adds further adapter sections, such as the session script or the network
  // transport.
  void write_skill(const Json& interfaces, const std::map<std::string, std::string>& files, Json extra = Json::object()) {
    testing_support::write_fake_app_skill(skill_dir(), web, interfaces, files, extra);
    if (auto s = skills::skills_for_company(*state, "default")) s->reload();
  }
  // Reads the skill afresh from disk, so it must follow a write_skill call.
  skills::types::Skill skill() {
    auto s = skills::skills_for_company(*state, "default");
    s->reload();
    return s->get("webapp-fake").value();
  }
  void sign_in() { sign_in_by_calls(*browser, "/chats"); }
  // Compares whole log lines, so a send with a different chat, text or file name does not count.
  size_t log_count(const std::string& line) const {
    auto log = web.log();
    return std::count(log.begin(), log.end(), line);
  }
  // Each outgoing message leaves a note in the data folder; the count shows whether a send kept
  // its note, retracted it or wrote it twice.
  size_t echo_notes() { return connectors::routing::load_echo(dir()).size(); }
  // The model's steps of a driver send: open `chat`, fill the composer, press Send, done.
  void script_text_send(const std::string& chat, const std::string& text) {
    // The rules run from the last step back to the first. A prompt lists the actions taken so far,
    // so a late prompt also contains the text of earlier steps, and the newest step has to be
    // matched first.
    model->rule("-> Clicked <button>", driver_done("sent"));
    // The element index is looked up in the snapshot inside the prompt being answered, because
    // numbering belongs to that snapshot.
    model->rule("Filled element ", [](const std::string& p) {
      return driver_step("click", snapshot_index_of(prompt_snapshot(p), "button", "id=send"), "");
    });
    model->rule("-> Clicked <a>", [text](const std::string& p) {
      return driver_step("fill", snapshot_index_of(prompt_snapshot(p), "textarea", "id=composer"), text);
    });
    // "(none)" stands in the prompt only before the first action, which makes this the opening
    // step.
    model->rule("Actions taken so far:\n(none)", [chat](const std::string& p) {
      return driver_step("click", snapshot_index_with_text(prompt_snapshot(p), "a", chat), "");
    });
  }

  std::shared_ptr<secretary::manager::SecretaryManager> m;
  secretary::webapp::WebApp app;
  connectors::Channel ch;
};

// The session script takes the token from a meta tag of the current page and throws if the tag is
// absent, so the tests that install it sign in first.
const char* kSession = "return {ok: true, token: document.querySelector('meta[name=fake-bearer]').content};";

// The recipient "+98 912 123 4567" and the stored peer "09121234567" are the same number in two
// forms. The match makes the skill receive the manager's handle "bob", and the answer comes from
// the skill's server alone.
TEST_F(SendBrowser, TextSendBySkillServerToTheManagersHandleWithoutTheModel) {
  sign_in();
  ASSERT_TRUE(m->update_webapp("default", "fake", [](auto& a) {
    a.manager_peer = "09121234567";
    a.manager_name = "bob";
  }));
  // The scripted server answers the action "send" with this body; its note becomes the first part
  // of the result, and " (skill server)" names the tier that did the work.
  testing_support::install_fake_skill_server(skill_dir(), "webapp-fake",
                                             Json{{"send", {{"status", 200}, {"body", R"({"ok":true,"note":"sent"})"}}}});
  write_skill(Json{{"send_message", {{"server", "send"}}}}, {{"adapters/session.js", kSession}},
              Json{{"identity", {{"session", {{"adapter", "adapters/session.js"}}}}}});
  testing::internal::CaptureStderr();
  // The reply id is padded on purpose: " 77 " reaches the skill as "77", and the empty reply date
  // is passed on as an empty string.
  auto r = send::webapp_send(*state, ch, "+98 912 123 4567", "hello boss", " 77 ", "");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message << err;
  EXPECT_EQ(*r, "sent (skill server)");
  auto calls = testing_support::fake_skill_server_calls(skill_dir());
  ASSERT_EQ(calls.size(), 1u);
  const Json body = core::json::parse(calls[0]["body"].get<std::string>()).value();
  EXPECT_EQ(body["args"]["to"], "bob");
  EXPECT_EQ(body["args"]["text"], "hello boss");
  EXPECT_EQ(body["args"]["reply_to"], "77");
  EXPECT_EQ(body["args"]["reply_date"], "");
  // No prompt at all proves that the page driver was never started.
  EXPECT_TRUE(model->prompts().empty());
  const auto notes = connectors::routing::load_echo(dir());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].p, "+98 912 123 4567");  // the note keeps the caller's form
}

// The server answers with status 200 but "ok": false, so the body decides and not the HTTP status.
// The send then goes through the page driver and still counts as one message.
TEST_F(SendBrowser, FailingSkillTiersFallBackToTheDriverAndKeepTheEchoNote) {
  sign_in();
  testing_support::install_fake_skill_server(
      skill_dir(), "webapp-fake", Json{{"send", {{"status", 200}, {"body", R"({"ok":false,"error":"peer unknown"})"}}}});
  write_skill(Json{{"send_message", {{"server", "send"}}}}, {{"adapters/session.js", kSession}},
              Json{{"identity", {{"session", {{"adapter", "adapters/session.js"}}}}}});
  script_text_send("bob", "hello there");
  testing::internal::CaptureStderr();
  auto r = send::webapp_send(*state, ch, "bob", "hello there");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message << err;
  EXPECT_EQ(*r, "sent");
  // Exactly one line: the failed skill attempt must not lead to the message being delivered twice.
  EXPECT_EQ(log_count("send chat=bob text=hello there"), 1u) << testing::PrintToString(web.log());
  EXPECT_EQ(count_of(err, "[secretary] webapp-fake send_message skill tiers failed (all skill tiers failed for "
                          "'send_message') \u2014 falling back\n"),
            1u)
      << err;
  // One note covers the whole send; moving from the skill to the driver neither drops it nor adds
  // a second.
  EXPECT_EQ(echo_notes(), 1u);
  EXPECT_NE(model->prompts().at(0).find("Find the chat of \"bob\""), std::string::npos);
}

// Nothing listens on port 1, so the page cannot load and the driver fails before it asks the
// model. A note left behind would stand for a message that was never sent, so none may remain.
TEST_F(SendBrowser, AFailedDriverSendRetractsTheEchoNote) {
  ASSERT_TRUE(m->update_webapp("default", "fake", [](auto& a) { a.url = "http://127.0.0.1:1/"; }));
  auto r = send::webapp_send(*state, ch, "bob", "hello there");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the browser window did not load http://127.0.0.1:1/");
  EXPECT_EQ(echo_notes(), 0u);
  EXPECT_TRUE(model->prompts().empty());
}

// One interface name can be served by several declared names. The three parts show a name resolved
// to a related one, a failing candidate handed to the driver, and an undeclared call that the
// driver handles directly.
TEST_F(SendBrowser, InterfaceCallsTryTheSkillsCandidatesThenTheBuiltInHandling) {
  sign_in();
  testing_support::install_fake_skill_server(
      skill_dir(), "webapp-fake",
      Json{{"find", {{"status", 200}, {"body", R"({"ok":true,"note":"bob is row 2"})"}}},
           {"broken", {{"status", 200}, {"body", R"({"ok":false,"error":"no search box"})"}}}});
  // "open_chat" declares a title but nothing that could run it.
  write_skill(Json{{"search", {{"server", "find"}}}, {"open_chat", {{"title", "no tier"}}}},
              {{"adapters/session.js", kSession}}, Json{{"identity", {{"session", {{"adapter", "adapters/session.js"}}}}}});
  // "search_chat" with only "search" declared runs "search".
  auto found = send::webapp_call_interface(*state, ch, "search_chat", Json{{"to", "bob"}});
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, "bob is row 2 (skill server)");
  EXPECT_TRUE(model->prompts().empty());

  // A failing candidate logs one line and the page driver answers; the next candidate is not tried.
  write_skill(Json{{"search_contact", {{"server", "broken"}}}, {"search", {{"server", "find"}}}},
              {{"adapters/session.js", kSession}}, Json{{"identity", {{"session", {{"adapter", "adapters/session.js"}}}}}});
  // The contact rule stands before the "Goal:" rule because the second is the general one and
  // would also match the prompt for creating a contact.
  model->rule("Create/add a NEW contact", driver_done("saved"));
  model->rule("Goal:", driver_done("contact found: bob (second row)"));
  testing::internal::CaptureStderr();
  // Both declared names could serve "search". "search_contact" is taken first and fails, and
  // although "search" has a working server, the driver gives the answer.
  auto looked = send::webapp_call_interface(*state, ch, "search", Json{{"query", "bob"}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(looked.ok()) << looked.error().message << err;
  EXPECT_EQ(*looked, "contact found: bob (second row)");
  EXPECT_EQ(count_of(err, "[secretary] webapp-fake interface 'search_contact' skill tiers failed (all skill tiers "
                          "failed for 'search_contact') \u2014 falling back\n"),
            1u)
      << err;
  auto calls = testing_support::fake_skill_server_calls(skill_dir());
  // The calls add up over the whole test: "find" from the first part, then "broken". A third entry
  // would mean that the next candidate had been tried.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["action"], "broken");

  // A contact is created by the driver under the label "number — name".
  auto made = send::webapp_call_interface(*state, ch, "create_contact", Json{{"number", "0912"}, {"name", "Ali"}});
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(*made, "contact created: saved");
  // The last prompt is used because the earlier search has already left prompts of its own.
  EXPECT_NE(model->prompts().back().find("save the contact NAME as \"0912 \u2014 Ali\", phone as \"0912\""),
            std::string::npos);
}

// A file to send and the skill's page script "send_file.js" with `prepare` as its first answer.
class FileSend : public SendBrowser {
 protected:
  // The skip check is needed here too, as the base SetUp only returns to this one. The file's
  // content is 17 bytes long, the size seen in the expected answers.
  void SetUp() override {
    SendBrowser::SetUp();
    if (IsSkipped()) return;
    file = dir() / "report.txt";
    write_file(file, "quarterly numbers");
  }
  // The send runs the script twice. With phase 'prepare' it answers how to reach the file input;
  // the second run, after the file is attached, counts itself in window.__confirmed and reports
  // the name and size that the page's input really holds.
  std::string page_script(const std::string& prepare) {
    return "if (args.phase === 'prepare') { " + prepare +
           " }\nwindow.__confirmed = (window.__confirmed || 0) + 1;\n"
           "const f = document.getElementById('attach').files[0];\n"
           "return {note: 'attached ' + (f ? f.name + ' ' + f.size : 'nothing') + ' caption=' + args.caption + "
           "' name=' + args.file_name};";
  }
  fs::path file;
};

// With a network endpoint present, the file goes out as base64 in the arguments and the page is
// used only for the token and the peer. The peer script runs first, and its answer is cleaned
// before the endpoint sees it.
TEST_F(FileSend, NetworkEndpointGetsTheBytes) {
  sign_in();
  write_skill(Json::object(),
              {{"adapters/session.js", kSession},
               {"adapters/actions/resolve_peer.js", "return {uid: '  u-' + args.to + ' ', type: '2'};"},
               {"server/endpoints/send_file.js",
                "return {ok: true, note: 'got ' + args.file_name + ' ' + args.file_size + ' ' + args.file_b64 + ' ' + "
                "args.mime + ' uid=' + args.uid + ' type=' + args.type + ' caption=[' + args.caption + ']'};"}},
              Json{{"identity", {{"session", {{"adapter", "adapters/session.js"}}}}}});
  auto r = send::webapp_send_file(*state, ch, "alice", file.string(), "  ");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The padded uid "  u-alice " arrives trimmed. The type was given as the string '2' and arrives
  // as 1. The caption of two spaces is passed on untouched, and 17 is the size before encoding.
  EXPECT_EQ(*r, "got report.txt 17 " + core::base64_encode("quarterly numbers") + " text/plain uid=u-alice type=1 caption=[  ]");
  EXPECT_TRUE(model->prompts().empty());
}

// Three answers to 'prepare' lead to the same attached file: a selector, a selector that is not a
// string, and a point to click that opens the file chooser.
TEST_F(FileSend, PageScriptAttachesBySelectorOrChooser) {
  sign_in();
  struct Case {
    std::string prepare, want;
  };
  // The point is the middle of the input in viewport coordinates, computed at run time so that it
  // does not depend on the page's layout.
  const std::string rect =
      "const r = document.getElementById('attach').getBoundingClientRect(); "
      "return {chooser_click: {x: r.left + r.width / 2, y: r.top + r.height / 2}};";
  const std::vector<Case> cases = {
      {"return {file_input_selector: '#attach'};", "attached report.txt 17 caption=Q3 name=report.txt"},
      {"return {file_input_selector: 5};", "attached report.txt 17 caption=Q3 name=report.txt"},
      {rect, "attached report.txt 17 caption=Q3 name=report.txt"},
  };
  for (const auto& c : cases) {
    // A fresh page per case empties the input; a file left from the previous case would make the
    // next one pass without attaching anything.
    ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, *browser, web.url("/chats")).ok());
    write_skill(Json::object(), {{"adapters/actions/send_file.js", page_script(c.prepare)}});
    auto r = send::webapp_send_file(*state, ch, "alice", file.string(), "Q3");
    ASSERT_TRUE(r.ok()) << c.prepare << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.prepare;
  }
  // A selector that matches nothing ends the page tier before the confirm run.
  ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, *browser, web.url("/chats")).ok());
  write_skill(Json::object(), {{"adapters/actions/send_file.js", page_script("return {file_input_selector: '#nope'};")}});
  // Calls the skill step directly, so that its own error comes back instead of the result of a
  // later fallback.
  auto r = send::send_file_via_skill(*state, browser, app, skill(), "alice", file.string(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "file input not found for selector '#nope'");
  // The page was reloaded just before, so a count here could only come from this run. The "||
  // null" turns an undefined value into one that can be returned as JSON.
  EXPECT_TRUE(browser->eval_raw("window.__confirmed || null").value().is_null());
  EXPECT_TRUE(model->prompts().empty());
}

// The limit is 64 MiB, that is 67108864 bytes, and the file is one byte larger. The network step
// is refused by size, and the page script attaches the file instead.
TEST_F(FileSend, AFileAboveTheNetworkLimitGoesStraightToThePage) {
  sign_in();
  const fs::path big = dir() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, (uintmax_t{64} << 20) + 1);  // sparse: no disk blocks
  // All three scripts are present, so the endpoint would be taken for a smaller file; its note
  // 'network' would then show up in the result.
  write_skill(Json::object(),
              {{"adapters/actions/resolve_peer.js", "window.__resolved = true; return {uid: 'u'};"},
               {"server/endpoints/send_file.js", "return {ok: true, note: 'network'};"},
               {"adapters/actions/send_file.js", page_script("return {};")}});
  testing::internal::CaptureStderr();
  auto r = send::webapp_send_file(*state, ch, "alice", big.string(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message << err;
  EXPECT_EQ(*r, "attached big.bin 67108865 caption= name=big.bin");
  EXPECT_NE(err.find("[secretary] webapp-fake network send_file failed (file too large: 67108865 bytes) \u2014 "
                     "falling back to DOM\n"),
            std::string::npos)
      << err;
  // The size is checked before the peer is looked up: the peer script would have left its mark on
  // the window.
  EXPECT_TRUE(browser->eval_raw("window.__resolved || null").value().is_null());
}

// Four prompts are expected: upload the file, claim to be done too early, click Send after the
// verifier objects, and finish. The model's word alone does not end the send; the file name has to
// be visible in the page.
TEST_F(FileSend, TheDriverAttachesAndTheFileNameVerifierConfirms) {
  sign_in();
  auto click_send = [](const std::string& p) {
    return driver_step("click", snapshot_index_of(prompt_snapshot(p), "button", "id=send"), "");
  };
  model->rule("-> Clicked <button>", driver_done("attached and sent"));
  // This rule must stand before the upload rule, since after the objection the history in the
  // prompt can still show the upload; matching that first would repeat the early claim.
  model->rule("(verification failed: the file name is not yet visible", click_send);
  model->rule("-> uploaded ", driver_done("attached"));  // too early: the file is not sent yet
  model->rule("Actions taken so far:\n(none)", [this](const std::string& p) {
    return driver_step("upload", snapshot_index_of(prompt_snapshot(p), "input", "id=attach"), file.string());
  });
  auto r = send::webapp_send_file(*state, ch, "alice", file.string(), "");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "attached and sent");
  // The attach step alone sends nothing, so the single log line comes from the click on Send that
  // the verifier forced.
  EXPECT_EQ(log_count("send chat=alice text= file=report.txt"), 1u) << testing::PrintToString(web.log());
  const auto prompts = model->prompts();
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_NE(prompts[0].find("the sent file (report.txt) is visible in the CORRECT chat."), std::string::npos);
  EXPECT_NE(prompts[2].find("(verification failed: the file name is not yet visible"), std::string::npos);
}

// Builds a token of three dot-separated parts whose middle part carries `payload`. JWT uses the
// URL form of base64, so padding is dropped and two characters are swapped: {"sub":"7"} is 11
// bytes, giving 16 characters with one '=', and 15 remain.
std::string jwt(const Json& payload) {
  std::string b = core::base64_encode(payload.dump());
  while (!b.empty() && b.back() == '=') b.pop_back();
  // '+' becomes '-' and '/' becomes '_'; other characters stay as they are.
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJub25lIn0." + b + ".sig";
}

// Healing takes the session token from the browser and stores it for the skill's network
// transport. The tests choose the token and the phone number that the skill reports, run heal(),
// and then look at where the token went and what the app record says.
class Heal : public SendBrowser {
 protected:
  // A network-level skill whose session script answers `token` and whose "self" endpoint
  // reports `phone`.
  void network_skill(const std::string& token, const std::string& phone) {
    // Json(...).dump() yields a quoted and escaped string, which is also a valid JavaScript
    // literal, so a value can be put into the script without breaking it.
    write_skill(Json::object(),
                {{"adapters/session.js", "return {ok: true, token: " + Json(token).dump() + "};"},
                 {"server/endpoints/self.js", "return {ok: true, phone: " + Json(phone).dump() + "};"},
                 {"server/endpoints/send_message.js", "return {ok: true};"}},
                Json{{"identity", {{"session", {{"adapter", "adapters/session.js"}}}}},
                     {"network", {{"transport", "http"}}}});
  }
  // The log is handed out through `err` on success as well as on failure, because the tests check
  // both what it says and what it must not contain. Each call replaces the previous text.
  core::Result<std::string> heal(std::string* err) {
    testing::internal::CaptureStderr();
    auto r = connectors::network_skill::heal_session_from_browser(state, "default", "fake");
    *err = testing::internal::GetCapturedStderr();
    return r;
  }
  // The state is kept per channel under "ch:" plus the channel id. A missing entry reads as an
  // empty object, which is how the tests recognise that nothing was stored.
  Json ns_state() { return skills::embedded::skill_state_load(skill()).value("ch:secretary-fake", Json::object()); }
};

// First a token that cannot be parsed is refused and leaves no state, then a readable one is
// stored. After that the test goes through the places where the token could have leaked: the log,
// the company's config and the channel list.
TEST_F(Heal, TheTokenReachesOnlyTheSkillState) {
  ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, *browser, web.url("/login")).ok());
  std::string err;
  network_skill("opaque-token-without-dots", "");
  EXPECT_EQ(heal(&err).error().message, "the browser token is not a readable session (re-login)");
  EXPECT_FALSE(ns_state().contains("token"));

  // The user id sits in a nested "payload" object next to an outer "sub". The nested one is used:
  // the result is "4242" and not "top".
  const std::string token = jwt(Json{{"sub", "top"}, {"payload", {{"user_id", 4242}}}});
  network_skill(token, "+989350000000");
  auto r = heal(&err);
  ASSERT_TRUE(r.ok()) << r.error().message << err;
  EXPECT_EQ(*r, "4242");
  // The stored id keeps its JSON number type, while the function returns it as text.
  EXPECT_EQ(ns_state(), (Json{{"token", token}, {"user_id", 4242}}));
  struct stat st {};
  ASSERT_EQ(::stat(skills::embedded::skill_state_path(skill()).c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner and nothing for group
  // or others, as the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(err.find(token), std::string::npos) << err;
  EXPECT_NE(err.find("socket token healed from the browser session (uid 4242)"), std::string::npos) << err;
  // Read back from the manager, since healing updates the stored record and not the test's own
  // `app`.
  const auto after = m->webapp_for("default", "fake").value();
  EXPECT_EQ(after.status, "connected");
  EXPECT_EQ(after.self_peer, "4242");
  EXPECT_EQ(after.channel_id, "secretary-fake");
  for (const auto& [path, text] : std::vector<std::pair<fs::path, std::string>>{
           {m->config_path_for("default"), ""}, {dir() / "config" / "channels.json", ""}}) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find(token), std::string::npos) << path;
  }
}

// The manager's number is saved as "09121234567" and the skill reports "+989121234567"; both are
// compared as the same number. Pairing needs two different accounts, so a browser signed in as the
// manager is refused as long as the secretary has a number of its own.
TEST_F(Heal, TheManagersOwnNumberIsRefusedInEitherForm) {
  ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, *browser, web.url("/login")).ok());
  auto cfg = m->load_for("default");
  cfg.user_mobile = "09121234567";
  cfg.secretary_mobile = "0935 000 0000";
  ASSERT_TRUE(m->save_for("default", cfg).ok());
  // This payload has no nested user id, so the id is taken from "sub".
  network_skill(jwt(Json{{"sub", "7"}}), "+989121234567");
  std::string err;
  auto r = heal(&err);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "the browser is signed in as the manager's own number \u2014 sign it in with the secretary number (0935 000 "
            "0000) instead, otherwise pairing can never complete");
  // The refusal comes before anything is stored: neither the token nor the app's own peer is set.
  EXPECT_EQ(ns_state(), Json::object());
  EXPECT_EQ(m->webapp_for("default", "fake").value().self_peer, "");
  // Without a Zaderurud number of its own the same account is accepted.
  cfg.secretary_mobile = "";
  ASSERT_TRUE(m->save_for("default", cfg).ok());
  // On failure value_or shows the captured log in the assertion message in place of the id.
  EXPECT_EQ(heal(&err).value_or(err), "7");
}

}  // namespace

namespace {

// The login window: a visible browser on a private Xvfb display.
class LoginWindow : public testing_support::DataDirTest {
 protected:
  // The state is created only after the chromium check, so a skipped test leaves it null and
  // TearDown has to test for that.
  void SetUp() override {
    DataDirTest::SetUp();
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    state = app_state::AppState::new_in_dir(dir());
  }
  void TearDown() override {
    // Closes the browsers that a test left in the pool before the environment and the data folder
    // are put back.
    if (state)
      if (auto mm = secretary::manager_of(*state)) secretary::daemon::shutdown_all(*mm);
    if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
    DataDirTest::TearDown();
  }
  std::shared_ptr<app_state::AppState> state;
  std::optional<std::string> old_display_;
};

// An entry page that does not load is no reason to fail here: the window is open, so start_login
// succeeds and only logs the problem. Port 1 on loopback gives a load that fails quickly.
TEST_F(LoginWindow, OpensVisiblyAndToleratesAnUnconfirmedLoad) {
  std::optional<testing_support::DesktopSession> desk;
  // start() answers a reason when no private display can be had; the test is then skipped and not
  // failed.
  if (auto why = testing_support::DesktopSession::start(desk)) GTEST_SKIP() << *why;
  ::setenv("DISPLAY", desk->display().c_str(), 1);
  testing::internal::CaptureStderr();
  auto r = secretary::login::start_login(*state, "default", "win", "http://127.0.0.1:1/");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message << err;
  EXPECT_NE(err.find("secretary: entry page for win opened without a confirmed load: the browser window did not load "
                     "http://127.0.0.1:1/\n"),
            std::string::npos)
      << err;
  auto m = secretary::manager_of(*state);
  // The same company and app id lead to the browser that start_login put into the pool, which
  // makes it possible to check that the window is a visible one.
  auto pooled = secretary::browser_pool::manager_browser(*m, secretary::launch_policy(*state), "default", "win", false,
                                                         false);
  ASSERT_TRUE(pooled.ok()) << pooled.error().message;
  EXPECT_FALSE((*pooled)->headless());
}

// A visible browser needs X11 or Wayland, so with both variables removed the start must fail. The
// same error is then followed through open_login_window, once with no time to wait and once with
// the default limit.
TEST_F(LoginWindow, WithoutADisplayTheErrorPassesAndTheLimitAnswersInTheUsersLanguage) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto r = secretary::login::start_login(*state, "default", "win", "https://example.invalid/");
  ASSERT_FALSE(r.ok());
  // Only the beginning is compared, because the rest comes from the failed browser start and
  // depends on the machine.
  EXPECT_TRUE(r.error().message.starts_with("cannot start the win browser: ")) << r.error().message;
  // A limit of zero runs out before the start can report its error, so the timeout text is
  // returned. The language tag "fa-IR" gives the same text as plain "fa".
  auto late = secretary::login::open_login_window(state, "default", "win", "https://example.invalid/", "Win", "fa-IR",
                                                  std::chrono::milliseconds(0));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, secretary::login::LoginMsg("fa").login_window_timeout("Win"));
  // With the default limit the start has time to fail, and its error is passed on word for word,
  // not replaced by the timeout text.
  auto in_time = secretary::login::open_login_window(state, "default", "win", "https://example.invalid/", "Win", "en");
  EXPECT_EQ(in_time.error().message, r.error().message);
}

}  // namespace
