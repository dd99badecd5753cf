/*
 * Runs workflow node actions and follow-up interactions against an app state built in the test's
 * data directory, with only the connector plugin replaced by a fake. Tests call the engine
 * functions directly, then compare the returned text or JSON with what reached the disk, the room
 * store and the fake's recorded calls. A context bag carries placeholder values into an action
 * and, for email attachments, the saved paths back out. Room data is shared with the app, so
 * direct reads of it hold the room lock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "core/base64.hpp"
#include "groups/out.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/interactions.hpp"
#include "workflows/engine/runtime/node_actions.hpp"
#include "workflows/store.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace eng = workflows::engine;
using core::json::Json;

namespace {

// The plugin behind the test's channels: "bale" channels record each send (a channel named
// "broken" fails), "zelm-email" channels answer "download_attachments" with the reply the
// test sets; every call's channel and arguments are kept. Reached through the process's
// real connector manager.
class TestConnector final : public connectors::PluginHost {
 public:
  // These names match the plugin runtimes written to the connector files in SetUp.
  bool installed(const std::string& name) override { return name == "bale" || name == "zelm-email"; }
  void ensure_started(const std::string&) override {}
  // Locked for the whole call because the attachment test reaches it from eight threads at once.
  // Sends are logged as "channel|to|text"; every other path counts as an interface call and is
  // logged as "channel|interface|args".
  core::Result<Json> call(const std::string&, const std::string&, const std::string& path, const Json& body) override {
    std::lock_guard g(mu);
    const std::string channel = body["channel"]["id"];
    if (path == "/connector/send") {
      sent.push_back(channel + "|" + body.value("to", "") + "|" + body.value("text", ""));
      return Json{{"ok", true}, {"result", "sent"}};
    }
    calls.push_back(channel + "|" + body.value("interface", "") + "|" + core::json::dump_compact(body["args"]));
    // The reply travels as text inside the result, not as parsed JSON, so a test can also answer
    // with something that doesn't parse.
    return Json{{"ok", true}, {"result", reply}};
  }
  // Guards the fields below during calls. Tests touch them without the lock, which holds up only
  // while no action is running.
  std::mutex mu;
  std::vector<std::string> sent, calls;
  std::string reply = R"({"files":[]})";
};

wf::Node node(const std::string& id, const std::string& kind, Json extra = Json::object()) {
  wf::Node n;
  n.id = id;
  n.kind = kind;
  n.extra = std::move(extra);
  return n;
}

// Builds the app, two connectors with one channel each, the fake plugin host and a workspace
// rooted at root_. The channels "tg" and "mail-x" name no account.
class NodeActionsTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    connector_ = std::make_shared<TestConnector>();
    for (const char* name : {"bale", "zelm-email"}) {
      const fs::path def = dir() / "config" / "ai" / "connectors" / name / "connector.toml";
      testing_support::write_file(def, std::string("name = \"") + name + "\"\nruntime = \"plugin:" + name + "\"\n");
    }
    auto manager = connectors::manager::of(app_->services);
    ASSERT_TRUE(manager);
    // The connector files were written after the app state was created, so they have to be loaded
    // explicitly before channels use them.
    manager->reload_connectors();
    add_channel("tg", "bale", Json());
    add_channel("mail-x", "zelm-email", Json::object());
    // Registers the fake under the plugin host's service name, which is how the app's connector
    // calls end up in connector_.
    ASSERT_TRUE(app_->services
                    .add(app_state::Service::of<connectors::PluginHost>(std::string(connectors::kPluginHostService),
                                                                        connector_))
                    .ok());
    root_ = dir() / "work";
    fs::create_directories(root_);
    // Relative paths in the file actions resolve against this workspace's folder, so tests can
    // check results under root_.
    ws_ = app_->workspaces.with([&](auto& s) { return s.create_workspace_for("w", root_.string(), "default"); }).id;
  }
  // The app is released before the base class tears down, the reverse of the order in SetUp.
  void TearDown() override {
    app_.reset();
    DataDirTest::TearDown();
  }
  // File actions report success and failure alike as plain text, so tests compare the whole
  // string. The default bag is empty, which leaves every placeholder unset.
  std::string file_op(const std::string& kind, Json extra, const eng::ContextBag& bag = {}) {
    return eng::exec_file_op(*app_, ws_, node("n", kind, std::move(extra)), bag);
  }
  void make_room(const std::string& id) {
    ASSERT_TRUE(eng::ensure_group(*app_, ws_, node("g", "act.group"), id).ok());
  }
  std::shared_ptr<const tools::Groups> rooms() { return groups::out::groups_of(*app_); }
  std::string note_content(const std::string& room, const std::string& id) {
    auto r = rooms();
    std::lock_guard held(*r->lock);
    auto n = r->store->get_note(room, id);
    return n ? n->content : "<none>";
  }
  // Writes straight into the connector manager's store. Email channels also declare
  // "download_attachments", the interface the attachment action calls.
  void add_channel(const std::string& id, const std::string& connector, Json config) {
    connectors::Channel c;
    c.id = id;
    c.connector = connector;
    c.config = std::move(config);
    if (connector == "zelm-email") {
      connectors::InterfaceDef download;
      download.name = "download_attachments";
      c.capabilities.interfaces.push_back(download);
    }
    connectors::manager::of(app_->services)->with_store([&](auto& s) { s.put(c); });
  }
  // The account id is what an explicit "account" setting is matched against.
  void add_email_channel(const std::string& id, const std::string& account) {
    add_channel(id, "zelm-email", Json{{"account_id", account}});
  }

  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<TestConnector> connector_;
  fs::path root_;
  std::string ws_;
};

}  // namespace

TEST_F(NodeActionsTest, FileOperationsTable) {
  testing_support::write_file(root_ / "crlf.txt", "a\r\nb\r\nc\r\n");
  // Cutting rebuilds the text from its lines: they are joined with "\n", the "\r" is lost and a
  // note is appended.
  EXPECT_EQ(file_op("act.file.read", {{"path", "crlf.txt"}, {"limit", 2}}), "a\nb (truncated to first 2 lines)");
  // A limit equal to the line count cuts nothing, and the file comes back with its line endings
  // untouched.
  EXPECT_EQ(file_op("act.file.read", {{"path", "crlf.txt"}, {"limit", 3}}), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(file_op("act.file.read", {{"path", "crlf.txt"}, {"limit", "50"}}), "a\r\nb\r\nc\r\n");
  // Zero is a real limit, not "no limit": no lines are kept, and the leading space belongs to the
  // note.
  EXPECT_EQ(file_op("act.file.read", {{"path", "crlf.txt"}, {"limit", 0}}), " (truncated to first 0 lines)");
  EXPECT_EQ(file_op("act.file.read", {}), "act.file.read: path is required");
  fs::create_directories(root_ / "adir");
  EXPECT_EQ(file_op("act.file.read", {{"path", "adir"}}),
            "act.file.read " + (root_ / "adir").string() + ": Is a directory (os error 21)");
  testing_support::write_file(root_ / "bin", std::string("\xff\xfe", 2));
  EXPECT_EQ(file_op("act.file.read", {{"path", "bin"}}),
            "act.file.read " + (root_ / "bin").string() + ": stream did not contain valid UTF-8");
  // Searching backwards from position 0 is a prefix test; it leaves the system's own wording out
  // of the comparison.
  EXPECT_EQ(file_op("act.file.read", {{"path", "missing"}}).rfind("act.file.read " + (root_ / "missing").string() + ": ", 0), 0u);

  testing_support::write_file(root_ / "e.txt", "one two one");
  // Only the first occurrence is replaced, so the second "one" survives.
  EXPECT_EQ(file_op("act.file.edit", {{"path", "e.txt"}, {"old_string", "one"}, {"new_string", "1"}}), "edited e.txt");
  EXPECT_EQ(testing_support::read_file(root_ / "e.txt"), "1 two one");
  // An unset placeholder leaves nothing to search for, which is reported as a missing setting and
  // not as text that wasn't found.
  EXPECT_EQ(file_op("act.file.edit", {{"path", "e.txt"}, {"old_string", "${unset}"}}), "act.file.edit: old_string is required");
  EXPECT_EQ(file_op("act.file.edit", {{"path", "e.txt"}, {"old_string", "zzz"}}), "act.file.edit: old_string not found in e.txt");

  eng::ContextBag bag;
  bag.set("year", "2024");
  // Missing parent folders are created on the way, and the message shows the expanded path as
  // relative as it was given.
  EXPECT_EQ(file_op("act.file.write", {{"path", "notes/${year}/a.txt"}, {"content", "hi"}}, bag),
            "wrote 2 bytes to notes/2024/a.txt");
  EXPECT_EQ(testing_support::read_file(root_ / "notes" / "2024" / "a.txt"), "hi");
  // A placeholder's value never adds ".." steps; the author's own ones stay allowed.
  testing_support::write_file(root_.parent_path() / "outside.txt", "secret");
  eng::ContextBag climb;
  climb.set("name", "../outside");
  EXPECT_EQ(file_op("act.file.read", {{"path", "${name}.txt"}}, climb),
            "act.file.read: a placeholder in the path may not add \"..\" steps (../outside.txt)");
  // This path would still end inside the workspace, at "outside.txt" in its root. It is refused
  // all the same: the rule looks at the added step, not at where the path leads.
  EXPECT_EQ(file_op("act.file.write", {{"path", "notes/${name}.txt"}, {"content", "x"}}, climb),
            "act.file.write: a placeholder in the path may not add \"..\" steps (notes/../outside.txt)");
  EXPECT_EQ(testing_support::read_file(root_.parent_path() / "outside.txt"), "secret");
  EXPECT_EQ(file_op("act.file.read", {{"path", "../outside.txt"}}), "secret");
  // The first append creates the file; the count is of the bytes added, not of the file's size.
  EXPECT_EQ(file_op("act.file.append", {{"path", "x.txt"}, {"content", "x"}}), "appended 1 bytes to x.txt");
  EXPECT_EQ(file_op("act.file.append", {{"path", "x.txt"}, {"content", "x"}}), "appended 1 bytes to x.txt");
  EXPECT_EQ(testing_support::read_file(root_ / "x.txt"), "xx");

  fs::create_directories(root_ / "folder");
  // Even an empty folder is not deleted. Only the start of the message is fixed, as the reason
  // comes after it.
  EXPECT_EQ(file_op("act.file.delete", {{"path", "folder"}}).rfind("act.file.delete " + (root_ / "folder").string() + ": ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
  EXPECT_EQ(file_op("act.file.delete", {{"path", "x.txt"}}), "deleted x.txt");

  const fs::path l = root_ / "list";
  fs::create_directories(l / "a");
  testing_support::write_file(l / "b", "");
  testing_support::write_file(l / "a.txt", "");
  // Sorting includes the slash added to folders: "." sorts before "/", so "a.txt" precedes "a/".
  // Sorting the bare names would put "a" first.
  EXPECT_EQ(file_op("act.file.list", {{"path", "list"}}), "a.txt\na/\nb");
  EXPECT_EQ(file_op("act.file.list", {{"path", "list/b"}}), "file: " + (l / "b").string());
  fs::create_directories(l / "a" / "empty");
  EXPECT_EQ(file_op("act.file.list", {{"path", "list/a/empty"}}), "(empty directory)");

  const fs::path s = root_ / "s";
  // A folder whose own name matches the query; it must not appear in the result, which holds files
  // only.
  fs::create_directories(s / "report");
  testing_support::write_file(s / "deep" / "q3-report.PDF", "");
  // The match ignores case, works on part of the name and reaches into subfolders.
  EXPECT_EQ(file_op("act.file.search", {{"path", "s"}, {"query", "Report"}}), (s / "deep" / "q3-report.PDF").string());
  for (int i = 0; i < 25; ++i) testing_support::write_file(s / ("many-" + std::to_string(i)), "");
  const std::string many = file_op("act.file.search", {{"path", "s"}, {"query", "MANY"}});
  // The newline stands between results, so 19 of them mean 20 paths: 25 files match and the list
  // is capped.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 19);
  EXPECT_EQ(file_op("act.file.search", {{"path", "s"}, {"query", "nothing"}}),
            "no matches for 'nothing' under " + s.string());

  // A workspace without a folder resolves against the home folder.
  testing_support::write_file(dir() / "home" / "h.txt", "home!");
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (dir() / "home").c_str(), 1);
  EXPECT_EQ(eng::exec_file_op(*app_, "no-such-ws", node("n", "act.file.read", {{"path", "h.txt"}}), {}), "home!");
  ::setenv("HOME", saved.c_str(), 1);
}

// Covers notes, tasks and events written into a room. The actions report refusals as JSON with
// "ok" false, so each rule is checked on the returned error or on what the store holds afterwards.
TEST_F(NodeActionsTest, RoomWriters) {
  make_room("r");
  eng::ContextBag bag;
  const auto n = node("n1", "act.group.note");
  auto note = [&](Json config) { return eng::exec_note_config(*app_, n, config, bag, "workflow:n1"); };
  EXPECT_TRUE(note({{"group", "r"}, {"note", "k"}, {"content", "X"}})["ok"].get<bool>());
  // Without a mode, text is appended to the existing note, on a new line.
  note({{"group", "r"}, {"note", "k"}, {"content", "Y"}});
  EXPECT_EQ(note_content("r", "k"), "X\nY");
  note({{"group", "r"}, {"note", "k"}, {"content", "Z\n"}, {"mode", "write"}});
  note({{"group", "r"}, {"note", "k"}, {"content", "W"}, {"mode", "Write"}});  // appends
  // "Z\n" already ends its line, so no second newline is put before "W".
  EXPECT_EQ(note_content("r", "k"), "Z\nW");
  {
    // The scope ends the lock before note_content takes it again.
    auto r = rooms();
    std::lock_guard held(*r->lock);
    ASSERT_TRUE(r->store->delete_note("r", "k", "t").ok());
  }
  auto revived = note({{"group", "r"}, {"note", "k"}, {"content", "V"}});
  EXPECT_EQ(core::json::dump_compact(revived), R"({"ok":true,"kind":"note","note_id":"k","group":"r"})");
  // Appending to a deleted note brings it back with its old text: "Z\nW" was deleted, and "V"
  // joins it.
  EXPECT_EQ(note_content("r", "k"), "Z\nW\nV");
  // An unset placeholder counts as no group at all, while "r " below is looked up as written,
  // space included.
  EXPECT_EQ(core::json::dump_compact(note({{"group", "${nope}"}, {"content", "c"}})),
            R"({"ok":false,"kind":"note","error":"node 'n1' needs a group for the note"})");
  EXPECT_EQ(note({{"group", "r "}, {"content", "c"}})["error"], "group 'r ' not found");
  EXPECT_EQ(note({{"group", "r"}, {"content", " "}})["error"], "node 'n1' needs note content");

  bag.set("who", "ana");
  // The same placeholder goes into two fields to show that they are treated differently.
  auto task = eng::exec_task_config(*app_, n, {{"group", "r"}, {"title", "T"}, {"priority", "${who}"}, {"assignee", "${who}"}},
                                    bag, "workflow:w:n1");
  ASSERT_TRUE(task["ok"].get<bool>()) << task.dump();
  {
    auto r = rooms();
    std::lock_guard held(*r->lock);
    auto t = r->store->get_task("r", task["task_id"].get<std::string>());
    ASSERT_TRUE(t);
    // Priority is stored as written; only the assignee is expanded. The requester is built from
    // the node's id, while created_by is the actor passed by the caller.
    EXPECT_EQ(t->priority, "${who}");
    EXPECT_EQ(t->assignee, "ana");
    EXPECT_EQ(t->requester, "workflow:n1");
    EXPECT_EQ(t->created_by, "workflow:w:n1");
  }
  auto event = eng::exec_event_config(*app_, n, {{"group", "r"}, {"title", "E"}, {"start", "2026-08-21T10:00"},
                                                 {"participants", "ana, ,  ,bo"}}, bag, "a");
  ASSERT_TRUE(event["ok"].get<bool>()) << event.dump();
  {
    auto r = rooms();
    std::lock_guard held(*r->lock);
    auto events = r->store->list_events("r", std::string("2026-08-21"));
    ASSERT_EQ(events.size(), 1u);
    // The list is split at commas, each name is trimmed and blank parts are dropped, so four
    // pieces leave two names.
    EXPECT_EQ(events[0].participants, (std::vector<std::string>{"ana", "bo"}));
  }
  // Relative words are refused, not interpreted.
  auto tomorrow = eng::exec_event_config(*app_, n, {{"group", "r"}, {"title", "E"}, {"start", "tomorrow"}}, bag, "a");
  EXPECT_EQ(core::json::dump_compact(tomorrow),
            R"({"ok":false,"kind":"event","error":"event start must be a date/datetime like 2026-08-21T10:00"})");
}

TEST_F(NodeActionsTest, FollowUpsRunInOrderAndNeverStopEachOther) {
  make_room("r");
  auto n = node("n2", "act.file.read");
  // A mix of failing, working and disabled follow-ups; the last field of each is its enabled
  // switch. The failures stand between the ones that work, so a run that stopped early would show.
  n.interactions = {{"i1", "channel", "", Json{{"channel", "tg"}, {"to", "${nobody}"}}, true},
                    {"i2", "note", "", Json{{"group", "r"}, {"content", "done"}}, true},
                    {"i3", "Channel", "", Json::object(), true},
                    {"i4", "channel", "", Json{{"channel", "tg"}, {"to", "42"}, {"template", "hi ${x}"}}, true},
                    {"i5", "workflow", "", Json{{"workflow_id", "${x}"}}, true},
                    {"i6", "", "", Json(), true},
                    {"i7", "note", "", Json(), false}};
  eng::ContextBag bag;
  bag.set("x", "there");
  auto out = eng::run_node_interactions(*app_, ws_, "w1", n, bag, 0);
  // Seven follow-ups give six results: the disabled i7 leaves no entry, while each failed one
  // does.
  ASSERT_EQ(out.size(), 6u);
  // The unset placeholder leaves the recipient blank, which is treated as missing, so nothing is
  // sent.
  EXPECT_EQ(core::json::dump_compact(out[0]),
            R"({"id":"i1","kind":"channel","result":{"ok":false,"kind":"channel","error":"channel interaction needs channel + to"}})");
  EXPECT_TRUE(out[1]["result"]["ok"].get<bool>());
  EXPECT_EQ(note_content("r", out[1]["result"]["note_id"].get<std::string>()), "done");
  // Interaction kinds are case-sensitive.
  EXPECT_EQ(out[2]["result"]["error"], "unknown interaction kind 'Channel'");
  EXPECT_EQ(core::json::dump_compact(out[3]["result"]), R"({"ok":true,"kind":"channel","channel":"tg","to":"42"})");
  // The workflow id is taken literally, even though "x" has a value in the bag.
  EXPECT_EQ(out[4]["result"]["error"], "workflow '${x}' not published");
  EXPECT_EQ(out[5]["result"]["error"], "unknown interaction kind ''");
  // Of the channel follow-ups only i4 reaches the plugin, with its template expanded.
  EXPECT_EQ(connector_->sent, (std::vector<std::string>{"tg|42|hi there"}));

  // A follow-up workflow at depth 5 meets the nesting refusal.
  wf::Workflow child;
  child.id = "child";
  child.nodes = {node("s", "start.on_demand")};
  // Publishes the child by writing its file directly. A single start node is enough for a run that
  // succeeds.
  testing_support::write_file(wf::WorkflowStore(dir()).published_dir(ws_) / "child.json",
                              wf::Published{"v", stores::now_iso(), child}.to_pretty());
  n.interactions = {{"c", "workflow", "", Json{{"workflow_id", "child"}}, true}};
  // The last argument is the current nesting depth. Node and bag stay the same in both runs, so
  // depth alone decides between the refusal at 5 and the success at 0.
  auto deep = eng::run_node_interactions(*app_, ws_, "w1", n, bag, 5);
  EXPECT_EQ(deep[0]["result"]["error"], "workflow nesting too deep (max 5)");
  auto shallow = eng::run_node_interactions(*app_, ws_, "w1", n, bag, 0);
  EXPECT_TRUE(shallow[0]["result"]["ok"].get<bool>());
}

TEST_F(NodeActionsTest, EmailChannelChoiceAndFolders) {
  eng::ContextBag bag;
  auto email = [&](Json extra) { return eng::exec_email_attachments(*app_, ws_, node("m", "act.email.attachments", extra), bag); };
  // A blank message id is refused before a channel is chosen.
  EXPECT_EQ(email({{"message_id", "  "}})["error"], "node 'm' needs a message_id");
  // With no channel or account named, neither zero nor two email channels settle the choice, and
  // both cases meet the same refusal.
  connectors::manager::of(app_->services)->with_store([](auto& s) { s.remove("mail-x"); });
  EXPECT_EQ(email({{"message_id", "1"}})["error"], "several email accounts connected — set channel or account explicitly");
  add_email_channel("mail-a", "a@x");
  add_email_channel("mail-b", "b@x");
  EXPECT_EQ(email({{"message_id", "1"}})["error"], "several email accounts connected — set channel or account explicitly");
  // Accounts are compared without trimming, so the trailing space prevents a match.
  EXPECT_EQ(email({{"message_id", "1"}, {"account", "b@x "}})["error"], "no email channel for account 'b@x '");
  email({{"message_id", "1"}, {"account", "b@x"}});
  // The account selects mail-b and is also passed on in the call's arguments.
  EXPECT_EQ(connector_->calls.back(), R"(mail-b|download_attachments|{"message_id":"1","account":"b@x"})");

  // Message ids become folder names: cut to 40 characters, with dots and spaces turned into
  // dashes. An id with no letter or digit in it falls back to "mail".
  EXPECT_EQ(eng::message_folder(std::string(60, 'a')), std::string(40, 'a'));
  EXPECT_EQ(eng::message_folder("id.42 x"), "id-42-x");
  EXPECT_EQ(eng::message_folder("<.@.>"), "mail");
}

TEST_F(NodeActionsTest, EmailAttachmentsAreSavedUnderFreeNames) {
  eng::ContextBag bag;
  const fs::path folder = root_ / "email_attachments" / "m1";
  fs::create_directories(folder);
  // Both "report.pdf" and its first numbered variant are taken, so the new file has to become
  // "report - 2.pdf".
  testing_support::write_file(folder / "report.pdf", "old");
  testing_support::write_file(folder / "report - 1.pdf", "old");
  const std::string b64 = core::base64_encode("PDF");
  // Each entry takes its own path: a taken name, a name with folders and padded data, a name that
  // is only "..", an entry that is no object, data of six characters without base64 padding, and a
  // file the plugin itself skipped.
  connector_->reply = Json{{"files", Json::array({Json{{"filename", "report.pdf"}, {"b64", b64}},
                                                  Json{{"filename", "../../notes.txt"}, {"b64", " " + b64 + " "}},
                                                  Json{{"filename", ".."}, {"b64", b64}},
                                                  Json(5),
                                                  Json{{"filename", "bad.bin"}, {"b64", "UERGRA"}},
                                                  Json{{"filename", "big.iso"}, {"skipped", "too large"}}})}}
                          .dump();
  auto out = eng::exec_email_attachments(
      *app_, ws_, node("m", "act.email.attachments", {{"message_id", "m1"}, {"channel", "mail-x"}}), bag);
  ASSERT_TRUE(out["ok"].get<bool>()) << out.dump();
  // Folders in a name are dropped, so "../../notes.txt" stays in the message's folder, and ".."
  // becomes "attachment".
  EXPECT_EQ(out["files"], Json::array({(folder / "report - 2.pdf").string(), (folder / "notes.txt").string(),
                                       (folder / "attachment").string()}));
  // The skipped list gives name and reason; the entry that is a bare number has no name and is
  // listed as "attachment".
  EXPECT_EQ(out["skipped"], Json::array({"attachment (unavailable)", "bad.bin (decode-error)", "big.iso (too large)"}));
  EXPECT_EQ(testing_support::read_file(folder / "report - 2.pdf"), "PDF");
  // The bag gets the first saved path under the node's id, and all paths as one text separated by
  // newlines.
  EXPECT_EQ(*bag.get("m.file"), (folder / "report - 2.pdf").string());
  EXPECT_EQ(bag.get("attachment_paths")->get<std::string>().find('\n') != std::string::npos, true);

  // Two saves of one message at the same time keep both files.
  connector_->reply = Json{{"files", Json::array({Json{{"filename", "same.txt"}, {"b64", b64}}})}}.dump();
  std::vector<std::thread> savers;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<Json> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    savers.emplace_back([&, i] {
      // Each saver has its own bag because the action writes to it.
      eng::ContextBag own;
      results[i] = eng::exec_email_attachments(
          *app_, ws_, node("m", "act.email.attachments", {{"message_id", "m2"}, {"channel", "mail-x"}}), own);
    });
  for (auto& t : savers) t.join();
  std::set<std::string> paths;
  for (const auto& r : results) paths.insert(r["files"][0].get<std::string>());
  // The set merges equal paths, so eight entries mean that no two savers settled on the same name.
  EXPECT_EQ(paths.size(), results.size());
  size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(root_ / "email_attachments" / "m2")) on_disk += e.is_regular_file();
  // Also fails if a saver leaves an extra file behind in the folder.
  EXPECT_EQ(on_disk, results.size());

  // An unreadable reply counts as no attachments: the result has "ok" false and empty lists, and
  // the summary keeps the id's trailing space.
  connector_->reply = "not json";
  auto none = eng::exec_email_attachments(
      *app_, ws_, node("m", "act.email.attachments", {{"message_id", "m3 "}, {"channel", "mail-x"}}), bag);
  EXPECT_EQ(core::json::dump_compact(none),
            R"({"ok":false,"kind":"email.attachments","summary":"no attachments saved for m3 ","files":[],"skipped":[]})");
  // The bag still held the path from the first save; a run that saves nothing resets it, so later
  // nodes don't pick up an old file.
  EXPECT_EQ(*bag.get("m.file"), "");
}

TEST_F(NodeActionsTest, EnsureGroupCreatesOnceAndNeverOverwrites) {
  // The blank title falls back to the room's id, and the number among the members is left out.
  ASSERT_TRUE(eng::ensure_group(*app_, ws_, node("g", "act.group", {{"title", "  "}, {"members", {"ana", 3, "bo"}}}), "team")
                  .ok());
  auto store = groups::out::store_of(*app_);
  auto room = store->get("team");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->title, "team");
  EXPECT_EQ(room->members, (std::vector<std::string>{"ana", "bo"}));
  EXPECT_EQ(room->workspace, ws_);
  EXPECT_EQ(room->company_id, "default");
  // The second call succeeds, but the existing room keeps its title and members.
  ASSERT_TRUE(eng::ensure_group(*app_, ws_, node("g", "act.group", {{"title", "Other"}, {"members", {"zed"}}}), "team").ok());
  room = store->get("team");
  EXPECT_EQ(room->title, "team");
  EXPECT_EQ(room->members, (std::vector<std::string>{"ana", "bo"}));
}

TEST_F(NodeActionsTest, ArchiveFollowUpFilesTheSourceAndPassesRefusalsOn) {
  testing_support::write_file(root_ / "inbox" / "bill.pdf", "pdf");
  auto n = node("n3", "act.file.read");
  // The first follow-up has both "source" and "path", and the source wins. In the second the
  // source is a number; it is refused, and "path" isn't used in its place.
  n.interactions = {{"a", "archive", "", Json{{"source", "inbox/bill.pdf"}, {"path", "ignored"}, {"category", "bills"}}, true},
                    {"b", "archive", "", Json{{"source", 7}, {"path", "inbox/other"}}, true}};
  eng::ContextBag bag;
  auto out = eng::run_node_interactions(*app_, ws_, "w1", n, bag, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0]["result"]["ok"].get<bool>()) << out[0].dump();
  // Archiving moves the file: it leaves the inbox, and the category names the place under
  // "archive".
  EXPECT_FALSE(fs::exists(root_ / "inbox" / "bill.pdf"));
  EXPECT_TRUE(fs::exists(root_ / "archive" / "bills"));
  EXPECT_EQ(core::json::dump_compact(out[1]["result"]), R"({"ok":false,"kind":"archive","error":"source path is required"})");
}
