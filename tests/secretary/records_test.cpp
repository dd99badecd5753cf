// The Zaderurud's records and store on real files: the configuration's file forms, the keys
// and folders derived from company and app, the watcher records, the staff files, and
// update_webapp against concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "connectors/manager.hpp"
#include "core/json.hpp"
#include "secretary/keys.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/ops/verify.hpp"
#include "secretary/orders.hpp"
#include "staff/store.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"
#include "stores/workspaces.hpp"
#include "test_support.hpp"

using core::json::Json;
using secretary::config::SecretaryConfig;
using secretary::manager::DaemonSeen;
using secretary::manager::SecretaryManager;
using secretary::webapp::WebApp;
namespace fs = std::filesystem;

namespace {

// Drives SecretaryManager and the functions around it over the data folder that DataDirTest
// supplies as dir(), then asserts on files, modes and reloaded records. sample_app gives a filled
// record for the tests to alter, and several tests open a second manager on the same folder, so
// that the answer has to come from disk. Tests on the second fixture build an AppState over the
// folder and check how channels, workspaces, staff assignments and login guards follow from the
// stored records. The last test needs no folder and pins the fixed order texts.
class SecretaryRecords : public testing_support::DataDirTest {};

// Fills scalars, a JSON value, a list of arguments, an optional network template and an input, so
// that comparing a reloaded configuration with the written one covers the nested parts too. The
// company stays unset; a test that depends on it sets company_id itself.
WebApp sample_app(const std::string& id) {
  WebApp a;
  a.id = id;
  a.title = "Bale";
  a.url = "https://web.bale.ai/";
  a.auth = "protected";
  a.login_mode = "otp";
  a.status = "connected";
  // session_auth holds JSON: an object with one header here, a bare token string in the browser
  // tests.
  a.session_auth = Json{{"Authorization", "Bearer abc"}};
  a.refresh_minutes = 30;
  a.pairing_expires = 1700000000;
  secretary::webapp::WebAppAction act;
  act.name = "send_message";
  act.title = "Send a message";
  act.args = {{"chat", "who", true}, {"text", "what", true}};
  secretary::network::NetworkFingerprint fp;
  fp.method = "POST";
  fp.url_template = "/api/send";
  // These repeat the argument names given in act.args above, which is how the template's slots and
  // the action's arguments meet.
  fp.arg_placeholders = {"chat", "text"};
  act.network = fp;
  a.actions.push_back(act);
  a.inputs.push_back({"inbox", "Inbox", "new messages", "adapter"});
  return a;
}

int mode_of(const fs::path& p) {
  // Zeroed first, so that a failed stat gives mode 0, which cannot equal 0600, instead of leftover
  // stack bytes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file with st_mode 0100600 comes out as 0600.
  return st.st_mode & 0777;
}

// Takes the same round trip for two companies in one data folder. On the second pass the default
// company's file already exists, and acme must still load with the default values.
TEST_F(SecretaryRecords, ConfigurationsRoundTripForDefaultAndOtherCompanies) {
  for (const std::string company : {"default", "acme"}) {
    SecretaryManager m(dir());
    // There is no file for this company yet, so load_for has to supply the defaults that the next
    // two lines check.
    SecretaryConfig cfg = m.load_for(company);
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.thinking_mode, "balanced");
    cfg.user_mobile = "09121111111";
    cfg.webapps["bale"] = sample_app("bale");
    ASSERT_TRUE(m.save_for(company, cfg).ok());
    // The default company's file has no suffix; another company's id goes between the stem and the
    // extension, as in secretary.acme.json.
    const fs::path file = dir() / "config" / (company == "default" ? "secretary.json" : "secretary.acme.json");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(mode_of(file), 0600) << "the file holds captured session material";
    // A fresh store reads back exactly what was written.
    SecretaryManager again(dir());
    EXPECT_EQ(again.load_for(company), cfg);
    auto app = again.webapp_for(company, "bale");
    ASSERT_TRUE(app);
    // sample_app set no company, so this value comes from the store, which reports the company it
    // was asked for.
    EXPECT_EQ(app->company_id, company);
    ASSERT_TRUE(app->actions[0].network);
    EXPECT_EQ(app->actions[0].network->url_template, "/api/send");
  }
  // Every field is written, "network" too when there is none.
  SecretaryConfig plain;
  WebApp a;
  a.id = "x";
  // A default-made action has no network template, which is the case the last two checks of this
  // test look at.
  a.actions.push_back({});
  plain.webapps["x"] = a;
  Json j = plain.to_json();
  // These are the top-level keys that must be present even when the configuration was never filled
  // in; a new field that is always written belongs in this list.
  for (const char* k : {"enabled", "user_mobile", "secretary_mobile", "auto_join_groups", "always_connected",
                        "workspace_dir", "thinking_mode", "webapps"})
    EXPECT_TRUE(j.contains(k)) << k;
  // The key's presence is asserted first because operator[] on a mutable Json inserts a null for a
  // missing key, so the is_null check alone would pass even if "network" had been left out.
  ASSERT_TRUE(j["webapps"]["x"]["actions"][0].contains("network"));
  EXPECT_TRUE(j["webapps"]["x"]["actions"][0]["network"].is_null());
}

TEST_F(SecretaryRecords, ReadsTheListFormAndNullOrMissingNetwork) {
  fs::create_directories(dir() / "config");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the manager reads it.
  std::ofstream(dir() / "config" / "secretary.json") << R"({"thinking_mode": "fast", "webapps": [
      {"id": "a", "title": "A", "actions": [{"name": "x", "network": null}, {"name": "y"}]},
      {"id": "b", "url": "http://b"}]})";
  SecretaryManager m(dir());
  // load() without a company reads the default company's secretary.json, the file just written.
  SecretaryConfig cfg = m.load();
  EXPECT_EQ(cfg.thinking_mode, "fast");
  EXPECT_TRUE(cfg.enabled) << "a missing key keeps its default";
  ASSERT_EQ(cfg.webapps.size(), 2u);
  EXPECT_EQ(cfg.webapps["b"].url, "http://b");
  // An explicit null (action "x") and an absent key (action "y") both have to read as no template,
  // not as an empty one.
  EXPECT_FALSE(cfg.webapps["a"].actions[0].network.has_value());
  EXPECT_FALSE(cfg.webapps["a"].actions[1].network.has_value());
  // Saved back, the list becomes the map by id.
  ASSERT_TRUE(m.save_for("default", cfg).ok());
  // Reads the raw JSON, since the manager accepts both the list and the map and so could not show
  // which of them was saved.
  auto file = companies::read_json_file(dir() / "config" / "secretary.json");
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)["webapps"].is_object());
  EXPECT_EQ((*file)["webapps"]["a"]["title"], "A");
}

// Pins three spellings derived from one company and app pair. They differ on purpose in how much
// they clean, so a change to one derivation must not leak into the others: channel ids and folders
// already in use depend on the exact text.
TEST_F(SecretaryRecords, KeysAndFoldersOfCompanyAndApp) {
  SecretaryManager m(dir());
  struct Case {
    std::string company, app, channel, scope, profile;
  };
  // An empty company counts as default and adds no company part; " ACME " is trimmed but keeps its
  // case. From "a/../b c" the channel and folder keep only "abc", while the scope key keeps the
  // trimmed text whole. The app part is changed only in the folder: "../../etc" becomes
  // ".._.._etc", and a bare ".." becomes "_".
  const std::vector<Case> cases = {
      {"default", "bale", "secretary-bale", "bale", "secretary/bale"},
      {"", "bale", "secretary-bale", "bale", "secretary/bale"},
      {" ACME ", "bale", "secretary-ACME-bale", "ACME/bale", "secretary-ACME/bale"},
      {"a/../b c", "bale", "secretary-abc-bale", "a/../b c/bale", "secretary-abc/bale"},
      {"acme", "../../etc", "secretary-acme-../../etc", "acme/../../etc", "secretary-acme/.._.._etc"},
      {"default", "..", "secretary-..", "..", "secretary/_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.company + " | " + c.app);
    EXPECT_EQ(secretary::channel_id_for(c.company, c.app), c.channel);
    EXPECT_EQ(SecretaryManager::browser_key_for(c.company, c.app), c.scope);
    // Both functions must give the same key, or the browser of an app and the other state kept per
    // scope would go by different names.
    EXPECT_EQ(secretary::app_scope_key(c.company, c.app), c.scope);
    const fs::path p = m.profile_dir_for(c.company, c.app);
    EXPECT_EQ(p, dir() / c.profile);
    // The folder has to sit exactly two levels below dir(). Had "../../etc" kept its slashes, the
    // grandparent would read "secretary-acme/.." and not dir() itself.
    EXPECT_EQ(p.parent_path().parent_path(), dir()) << "a profile folder never leaves the data directory";
  }
  // Takes a scope key apart again: without a slash the whole key is the app and the company is
  // default; with one, the company part is trimmed.
  EXPECT_EQ(secretary::split_owner_key("bale"), (std::pair<std::string, std::string>{"default", "bale"}));
  EXPECT_EQ(secretary::split_owner_key(" acme /bale"), (std::pair<std::string, std::string>{"acme", "bale"}));
  EXPECT_EQ(secretary::company_of_workspace("builtin-secretary"), "default");
  EXPECT_EQ(secretary::company_of_workspace("builtin-secretary-acme"), "acme");
  EXPECT_EQ(secretary::company_of_workspace("ws-1"), std::nullopt);
  // The prefix with nothing after its dash names no company, so it must not read as an empty
  // company or as default.
  EXPECT_EQ(secretary::company_of_workspace("builtin-secretary-"), std::nullopt);
}

// Follows one app id held by two companies through saving, lookup and removal, to show that a
// record is addressed by company and app together.
TEST_F(SecretaryRecords, WebAppLookupsSavesAndRemoval) {
  SecretaryManager m(dir());
  WebApp a = sample_app("bale");
  a.company_id = "acme";
  ASSERT_TRUE(m.save_webapp(a).ok());
  // Only the app id is given here, so the manager has to search the companies for the one that
  // holds it.
  EXPECT_EQ(m.company_for_app("bale"), "acme");
  auto any = m.webapp_any("bale");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->first, "acme");
  // A record without a company goes to the company that holds it.
  WebApp b = a;
  b.company_id = "";
  b.title = "Bale 2";
  ASSERT_TRUE(m.save_webapp(b).ok());
  EXPECT_EQ(m.webapp_for("acme", "bale")->title, "Bale 2");
  // Shows that the blank company was not simply taken as default, which would have left a second
  // copy of the app there.
  EXPECT_FALSE(m.webapp_for("default", "bale"));
  // The default company comes first when both hold the app.
  WebApp c = sample_app("bale");
  c.company_id = "default";
  ASSERT_TRUE(m.save_webapp(c).ok());
  // acme saved its copy first, so the order of saving does not decide. The new manager has to
  // reach the same answer from the files.
  EXPECT_EQ(SecretaryManager(dir()).company_for_app("bale"), "default");

  // The first part lists the message ids already seen, which may be negative; the second maps a
  // chat to its last text and time. Both companies get a record for the same app id so that the
  // removal below can be told apart.
  ASSERT_TRUE(m.save_daemon_seen_for("acme", "bale", DaemonSeen{{1, -2}, {{"alice", {"hi", "10:00"}}}}).ok());
  ASSERT_TRUE(m.save_daemon_seen_for("default", "bale", DaemonSeen{{7}, {}}).ok());
  EXPECT_EQ(mode_of(dir() / "data" / "secretary_daemon.json"), 0600);
  EXPECT_EQ(m.load_daemon_seen_for("acme", "bale").last.at("alice").first, "hi");
  // Removing the app must drop its watcher record as well, or an app added later under the same id
  // would start with the old ids marked as seen.
  ASSERT_TRUE(m.remove_webapp_for("acme", "bale").ok());
  EXPECT_FALSE(m.webapp_for("acme", "bale"));
  EXPECT_EQ(m.load_daemon_seen_for("acme", "bale"), DaemonSeen{});
  // The other company's record under the same app id has to survive the removal.
  EXPECT_EQ(m.load_daemon_seen_for("default", "bale").seen, std::vector<int64_t>{7});
}

TEST_F(SecretaryRecords, UpdateWebappKeepsConcurrentChangesAndRemovals) {
  SecretaryManager m(dir());
  ASSERT_TRUE(m.save_webapp(sample_app("bale")).ok());
  // Two writers change different fields at the same time, many times over.
  std::thread status([&] {
    // Each writer touches its own field only. If update_webapp read the record and wrote it back
    // without holding off the other writer, a stale copy would now and then put the other field
    // back to an earlier value.
    for (int i = 0; i < 200; ++i) m.update_webapp("default", "bale", [i](WebApp& a) { a.status = "s" + std::to_string(i); });
  });
  std::thread pipeline([&] {
    for (int i = 0; i < 200; ++i)
      m.update_webapp("default", "bale", [i](WebApp& a) { a.pipeline = "p" + std::to_string(i); });
  });
  // Both threads use m by reference, so they must end before the results are read and before m
  // goes out of scope.
  status.join();
  pipeline.join();
  auto after = SecretaryManager(dir()).webapp_for("default", "bale");
  ASSERT_TRUE(after);
  // The last value of each loop (i = 199) must be there for both fields; an older number means
  // that an update was lost.
  EXPECT_EQ(after->status, "s199");
  EXPECT_EQ(after->pipeline, "p199");
  // A removed app stays removed: a late update re-creates nothing.
  ASSERT_TRUE(m.remove_webapp_for("default", "bale").ok());
  // The false result tells the caller that there was no record and that the change was not
  // applied.
  EXPECT_FALSE(m.update_webapp("default", "bale", [](WebApp& a) { a.status = "connected"; }));
  EXPECT_FALSE(SecretaryManager(dir()).webapp_for("default", "bale"));
}

// Covers the three outcomes of ensure_staff: files from the older place are taken over, missing
// ones are created, and a folder that cannot be made comes back as an error result.
TEST_F(SecretaryRecords, EnsureStaffCreatesMovesAndReportsFailures) {
  SecretaryManager m(dir());
  // An older copy under ai/staff moves into config/ai/staff.
  fs::create_directories(dir() / "ai" / "staff" / "secretary");
  std::ofstream(dir() / "ai" / "staff" / "secretary" / "persona.md") << "my own persona\n";
  ASSERT_TRUE(m.ensure_staff().ok());
  const fs::path staff = dir() / "config" / "ai" / "staff" / "secretary";
  // Only persona.md existed beforehand, so the other three entries must have been created around
  // the moved file.
  for (const char* f : {"staff.toml", "persona.md", "brief.md", "state"}) EXPECT_TRUE(fs::exists(staff / f)) << f;
  std::ifstream in(staff / "persona.md");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "my own persona") << "an existing file is kept";
  // The old folder has to be gone, so that only one copy of the persona is left to edit.
  EXPECT_FALSE(fs::exists(dir() / "ai" / "staff" / "secretary"));
  // A file where the state folder must go fails with the state sentence.
  fs::remove_all(staff / "state");
  // A plain file under the folder's name makes creating the directory fail whatever rights the
  // test's user has, which a permission change would not do for root.
  std::ofstream(staff / "state") << "x";
  auto st = m.ensure_staff();
  ASSERT_FALSE(st.ok());
  // Only the fixed parts of the sentence are compared.
  EXPECT_NE(st.error().message.find("cannot create secretary state dir"), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("Set TOLVANE_DATA_DIR"), std::string::npos);
}

// Adds nothing to the base; the separate name groups the tests that build an AppState over the
// folder.
class SecretaryState : public testing_support::DataDirTest {};

TEST_F(SecretaryState, ChannelOwnerAndChannelsOfAnApp) {
  auto app = app_state::AppState::new_in_dir(dir());
  auto m = secretary::manager_of(*app);
  ASSERT_TRUE(m) << "the state registers the Zaderurud's store";
  WebApp bale = sample_app("bale");
  bale.company_id = "acme";
  ASSERT_TRUE(m->save_webapp(bale).ok());

  // channel_owner tries its sources in order: the company in the channel's config (" Beta " is
  // trimmed), the company in a built-in workspace id, the company that holds the app, then
  // default. The cases below remove one source at a time, so each answer shows the next source
  // taking over.
  connectors::Channel ch;
  ch.id = "c";
  ch.config = Json{{"webapp", "bale"}, {"company", " Beta "}};
  ch.workspace = "builtin-secretary-gamma";
  EXPECT_EQ(secretary::channel_owner(*app, ch), (std::pair<std::string, std::string>{"Beta", "bale"}));
  // A company of nothing but spaces counts as absent, so "gamma" is taken from the workspace id.
  ch.config = Json{{"webapp", "bale"}, {"company", "  "}};
  EXPECT_EQ(secretary::channel_owner(*app, ch), (std::pair<std::string, std::string>{"gamma", "bale"}));
  // "ws-1" names no company, so the store is searched and acme, which holds the app, is the
  // answer.
  ch.workspace = "ws-1";
  EXPECT_EQ(secretary::channel_owner(*app, ch), (std::pair<std::string, std::string>{"acme", "bale"}));
  ch.config = Json{{"webapp", "nowhere"}};
  EXPECT_EQ(secretary::channel_owner(*app, ch), (std::pair<std::string, std::string>{"default", "nowhere"}));

  // Creating the channel works in two stores: the channel with its capabilities goes into the
  // connectors' store, and its id is written back onto the app's record, as the last check of this
  // group shows.
  secretary::channels_api::create_channel(*app, "acme", bale);
  auto cm = app->services.get<connectors::manager::ConnectorManager>(app_state::service_name::channels);
  auto stored = cm->with_store([](connectors::store::ChannelStore& s) { return s.get("secretary-acme-bale"); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->connector, "secretary-webapp");
  // Asserted, not just expected, because the next line indexes into the list.
  ASSERT_EQ(stored->capabilities.interfaces.size(), 1u);
  EXPECT_EQ(stored->capabilities.interfaces[0].name, "send_message");
  EXPECT_EQ(stored->capabilities.inputs[0].id, "inbox");
  EXPECT_EQ(m->webapp_for("acme", "bale")->channel_id, "secretary-acme-bale");

  // Read again from the store, so that the copy carries the channel_id written by create_channel.
  auto learnt = *m->webapp_for("acme", "bale");
  learnt.actions.push_back({"read_chat", "Read a chat", "", "", {}, "", "adapter", std::nullopt});
  secretary::channels_api::refresh_channel_capabilities(*app, learnt);
  stored = cm->with_store([](connectors::store::ChannelStore& s) { return s.get("secretary-acme-bale"); });
  // The learnt action joins the first one in the stored channel; until the refresh, the channel
  // listed only send_message.
  EXPECT_EQ(stored->capabilities.interfaces.size(), 2u);

  // Set by hand, as no watcher runs here, to show that remove_channel clears the running mark
  // together with the stored channel.
  m->set_watcher_running("secretary-acme-bale", true);
  secretary::channels_api::remove_channel(*app, "secretary-acme-bale");
  EXPECT_FALSE(m->watcher_running("secretary-acme-bale"));
  EXPECT_FALSE(cm->with_store([](connectors::store::ChannelStore& s) { return s.get("secretary-acme-bale"); }));
}

TEST_F(SecretaryState, WorkspaceFolderFollowsTheConfiguration) {
  auto app = app_state::AppState::new_in_dir(dir());
  EXPECT_EQ(secretary::workspace::secretary_workspace_dir_for(*app, "default"),
            dir() / "activity" / "workspaces" / "secretary");
  EXPECT_EQ(secretary::workspace::secretary_workspace_dir_for(*app, " ACME "),
            dir() / "activity" / "workspaces" / "secretary-ACME");
  auto m = secretary::manager_of(*app);
  auto cfg = m->load();
  // The padding checks that a configured folder is trimmed before it is used as a path.
  cfg.workspace_dir = "  " + (dir() / "mine").string() + " ";
  ASSERT_TRUE(m->save_for("default", cfg).ok());
  EXPECT_EQ(secretary::workspace::secretary_workspace_dir_for(*app, "default"), dir() / "mine");
  // Also has to create the configured folder and the staff files, neither of which exists at this
  // point.
  secretary::workspace::ensure_workspace_assignments(*app);
  EXPECT_TRUE(fs::is_directory(dir() / "mine"));
  EXPECT_TRUE(fs::exists(dir() / "config" / "ai" / "staff" / "secretary" / "staff.toml"));
}

TEST_F(SecretaryState, AssignmentsFileTheMemberChannelsAndConversationsPerCompany) {
  auto app = app_state::AppState::new_in_dir(dir());
  auto m = secretary::manager_of(*app);
  auto acme = app->companies.with([](companies::CompanyStore& s) { return s.create("Acme"); });
  ASSERT_TRUE(acme.ok());
  // The store makes the id from the display name, so the rest of the test uses the returned id and
  // not "Acme".
  const std::string company = acme->id;
  WebApp bale = sample_app("bale");
  bale.company_id = company;
  ASSERT_TRUE(m->save_webapp(bale).ok());
  secretary::channels_api::create_channel(*app, company, bale);
  const std::string channel = secretary::channel_id_for(company, "bale");

  // A conversation on the app's channel, the Zaderurud's own chat in a workspace of the
  // company, and an unrelated chat that must stay where it is.
  auto own_ws = app->workspaces.with([&](stores::workspaces::WorkspaceStore& s) {
    // This workspace belongs to the default company, which decides where the secretary's own chat
    // has to end up.
    return s.create_workspace_for("Notes", (dir() / "notes").string(), "default").id;
  });
  std::string on_channel, own_chat, unrelated;
  app->sessions.with([&](stores::sessions::SessionStore& s) {
    // Starts in the same workspace and folder as the unrelated chat, so that only the channel set
    // on the next line can be the reason for its move.
    on_channel = s.create_session("desk", "ws-x", (dir() / "x").string()).id;
    s.update_session(on_channel, {{"channel", channel}});
    own_chat = s.create_session("mine", own_ws, (dir() / "y").string()).id;
    s.update_session(own_chat, {{"agent", "secretary"}});
    unrelated = s.create_session("other", "ws-x", (dir() / "x").string()).id;
  });

  secretary::workspace::ensure_workspace_assignments(*app);
  // Asks for the built-in workspace with the same folder and company that the assignment step
  // uses, to learn the id to compare with.
  const std::string acme_ws = app->workspaces.with([&](stores::workspaces::WorkspaceStore& s) {
    return s.builtin_secretary_workspace_for(secretary::workspace::secretary_workspace_dir_for(*app, company), company).id;
  });
  const std::string default_ws = app->workspaces.with([&](stores::workspaces::WorkspaceStore& s) {
    return s.builtin_secretary_workspace_for(secretary::workspace::secretary_workspace_dir_for(*app, "default"), "default").id;
  });
  ASSERT_NE(acme_ws, default_ws);

  // The service is registered under its interface type; the cast reaches the concrete store with
  // its mutex and assignments.
  auto staff = std::dynamic_pointer_cast<staff::StaffStore>(
      app->services.get<api::providers::StaffModels>(api::providers::kStaffService));
  ASSERT_TRUE(staff);
  // The lambda limits the lock to this one read, so it is free again before the later calls.
  auto member = [&] {
    std::lock_guard g(staff->mutex());
    return staff->get("secretary");
  }();
  ASSERT_TRUE(member);
  ASSERT_TRUE(member->assignment(acme_ws));
  EXPECT_EQ(member->assignment(acme_ws)->channels, std::vector<std::string>{channel});
  ASSERT_TRUE(member->assignment(default_ws));
  // The default company holds no app here, yet it still gets an assignment, with an empty channel
  // list.
  EXPECT_TRUE(member->assignment(default_ws)->channels.empty());

  auto cm = app->services.get<connectors::manager::ConnectorManager>(app_state::service_name::channels);
  EXPECT_EQ(cm->with_store([&](connectors::store::ChannelStore& s) { return s.get(channel); })->workspace, acme_ws);
  app->sessions.with([&](stores::sessions::SessionStore& s) {
    EXPECT_EQ(s.get_session(on_channel)->workspace_id, acme_ws);
    // The folder has to move along with the workspace id, away from the "x" folder the session
    // began with.
    EXPECT_EQ(s.get_session(on_channel)->directory, secretary::workspace::secretary_workspace_dir_for(*app, company).string());
    EXPECT_EQ(s.get_session(own_chat)->workspace_id, default_ws);
    EXPECT_EQ(s.get_session(unrelated)->workspace_id, "ws-x");
  });

  // A task and switch the user set stay; a second run changes nothing.
  {
    // The block releases the staff lock before ensure_workspace_assignments runs, because that
    // call works on the same store.
    std::lock_guard g(staff->mutex());
    ASSERT_TRUE(staff->assign_workspace("secretary", acme_ws, "answer customers", {channel}, false).ok());
  }
  secretary::workspace::ensure_workspace_assignments(*app);
  std::lock_guard g(staff->mutex());
  auto again = staff->get("secretary");
  EXPECT_EQ(again->assignment(acme_ws)->task, "answer customers");
  EXPECT_FALSE(again->assignment(acme_ws)->enabled);
}

// Follows the marks that allow one running flow per scope. A guard holds the mark while it lives,
// and its generation number tells it apart from a later guard on the same scope.
TEST_F(SecretaryState, OneLoginOrVerifyFlowPerAppScope) {
  auto app = app_state::AppState::new_in_dir(dir());
  auto first = secretary::login::begin_verify(*app, "default", "bale");
  ASSERT_TRUE(first);
  EXPECT_FALSE(secretary::login::begin_verify(*app, "default", "bale")) << "a second flow is refused";
  // The returned guard is a temporary, so this flow ends with the statement and leaves no mark for
  // acme.
  EXPECT_TRUE(secretary::login::begin_verify(*app, "acme", "bale")) << "another company's app is its own scope";
  // Read before the reset, since the number goes away with the guard.
  const uint64_t g = first->generation();
  first.reset();
  auto third = secretary::login::begin_verify(*app, "default", "bale");
  ASSERT_TRUE(third);
  EXPECT_GT(third->generation(), g);

  // A forced end lets a new flow begin at once; the old guard ending later leaves it alone.
  secretary::login::force_end_verify(*app, "default", "bale");
  auto fourth = secretary::login::begin_verify(*app, "default", "bale");
  ASSERT_TRUE(fourth);
  // third was overtaken by the forced end and now holds an outdated generation. If its end cleared
  // the mark by scope alone, the begin on the next line would succeed while fourth still runs.
  third.reset();
  EXPECT_FALSE(secretary::login::begin_verify(*app, "default", "bale"));
  secretary::login::force_end_verify(*app, "default", "nothing-runs");  // no effect

  // Moving a guard keeps one mark: it ends once, with its last owner.
  secretary::login::VerifyGuard moved = std::move(*fourth);
  // Destroys the moved-from guard, which must no longer end the flow; the refusal on the next line
  // shows that moved still holds it.
  fourth.reset();
  EXPECT_FALSE(secretary::login::begin_verify(*app, "default", "bale"));
  { secretary::login::VerifyGuard gone = std::move(moved); }
  EXPECT_TRUE(secretary::login::begin_verify(*app, "default", "bale"));
}

// The byte counts catch a changed text even when its first line is the same, so whoever edits an
// order must update its number here.
TEST(SecretaryOrders, StandingOrdersHaveTheirFirstLinesAndSizes) {
  struct Case {
    std::string_view text;
    std::string_view first_line;
    size_t bytes;
  };
  for (const auto& c : std::vector<Case>{
           {secretary::orders::router_standing_order(), "## Router — what you do when a message arrives", 5003},
           {secretary::orders::muting_standing_order(), "## Spam & broadcast muting (always on)", 923},
           {secretary::orders::memory_standing_order(), "## Conversation memory — keep every reply consistent", 835},
       }) {
    // The view is cut before the first line break, so the expected headings carry none.
    EXPECT_EQ(c.text.substr(0, c.text.find('\n')), c.first_line);
    // size() counts UTF-8 bytes, not characters: the dash in two of the headings takes three bytes
    // by itself.
    EXPECT_EQ(c.text.size(), c.bytes) << c.first_line;
    EXPECT_EQ(c.text.back(), '\n');
  }
}

}  // namespace
