// Room interactions by their table of cases: the template variables (settings, inbound
// context, arguments, group and time), each kind's settings and refusals, the note and its
// silence, with the recording connector as the channel delivery and real room files.
#include "engine_fixture.hpp"

#include <fstream>

#include "groups/run/interactions.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace {

using namespace engine_test;
using groups::types::GroupInteraction;

class InteractionsTest : public EngineTest {
 protected:
  // The room takes whatever workspace_ holds at this moment, so make_workspace() has to run before
  // with() in a test that needs a folder.
  void with(std::vector<GroupInteraction> list, std::vector<std::string> members = {}) {
    Group g = room("r", std::move(members));
    g.interactions = std::move(list);
    g.workspace = workspace_;
    save(g);
  }
  core::Result<Json> run(const std::string& id, Json args = Json::object(), bool quiet = false) {
    return groups::run::run_interaction(st_, "r", id, args, quiet);
  }
  // Walks back from the newest message to the last one with role "system", which is how
  // interactions leave their notes; nullopt when the room has none.
  std::optional<GroupMessage> last_note() {
    auto all = transcript("r");
    for (auto m = all.rbegin(); m != all.rend(); ++m)
      if (m->role == "system") return *m;
    return std::nullopt;
  }
  // Creates a real folder, registers it as a workspace and keeps the new id for with(). The caller
  // gets the folder's path.
  std::string make_workspace() {
    const auto folder = dir() / "ws";
    std::filesystem::create_directories(folder);
    workspace_ = app_->workspaces.with([&](stores::workspaces::WorkspaceStore& s) {
      return s.create_workspace_for("ws", folder.string(), "default").id;
    });
    return folder.string();
  }
  std::string workspace_;
};

TEST_F(InteractionsTest, LatestInboundContextSkipsNamelessMessages) {
  with({});
  EXPECT_FALSE(groups::run::latest_inbound_context(st_, "r"));
  // No "peer" is given, so the author "Bob" has to fill it.
  post("r", "channel", "Bob", "first", Json{{"channel", "secretary_tg"}, {"peer_title", "Bobby"}, {"mentioned", true},
                                            {"date_ms", 12}, {"message_id", "m1"}});
  // An admin's message is not inbound, even with a peer in its meta.
  post("r", "admin", "boss", "not inbound", Json{{"peer", "x"}});
  // The newest channel message has neither author nor peer, so the search goes on back to Bob's.
  post("r", "channel", "", "nameless", Json{{"peer", ""}});
  auto ctx = groups::run::latest_inbound_context(st_, "r");
  ASSERT_TRUE(ctx);
  // Comparing dumps pins the member order and the value types too. Absent members become empty
  // strings, and so does date_ms, because 12 is a number and not text; "mentioned" stays a
  // boolean.
  EXPECT_EQ(ctx->dump(), Json({{"peer", "Bob"},
                               {"peer_title", "Bobby"},
                               {"from_channel", "secretary-tg"},
                               {"message_id", "m1"},
                               {"random_id", ""},
                               {"date_ms", ""},
                               {"reply_to", ""},
                               {"reply_to_date", ""},
                               {"sender_uid", ""},
                               {"sender_label", ""},
                               {"mentioned", true}})
                             .dump());
  post("r", "channel", "Ann", "later", Json{{"channel", "tg_secretary_x"}});
  // The underscore changes to a hyphen in "secretary_tg", where the name starts with "secretary_",
  // but not in "tg_secretary_x", where the word stands in the middle.
  EXPECT_EQ(groups::run::latest_inbound_context(st_, "r")->value("from_channel", ""), "tg_secretary_x");
}

TEST_F(InteractionsTest, TaskCardsFromRenderedSettings) {
  // The first label is blank, so the kind "task" stands in for it in the note and on the card. The
  // second has a number for its priority.
  with({{"t", "task", "", Json{{"title", "Setting title"}, {"details", "${title} / ${group}"}, {"priority", "${x}"},
                               {"due", "${due_arg}"}},
         true},
        {"n", "task", "Numbered", Json{{"title", "T"}, {"priority", 3}, {"assignee", "ana"}}, true}});
  // The "title" argument feeds ${title} in the details but does not replace the title setting. The
  // "group" argument loses to the room's own title.
  auto r = run("t", Json{{"title", "Arg title"}, {"due_arg", "2026-08-21"}, {"group", "ignored"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["kind"], "task");
  EXPECT_EQ((*r)["title"], "Setting title");
  EXPECT_EQ((*r)["assignee"], "");
  // Returns a copy of the card, so the lock is held for the lookup and not while the fields are
  // checked. The optional is dereferenced, so the id must exist.
  auto card = [&](const std::string& id) {
    std::lock_guard g(*store_->lock());
    return *store_->get_task("r", id);
  };
  const auto c = card((*r)["task_id"]);
  EXPECT_EQ(c.details, "Arg title / Room r");
  // The priority is taken as written: its placeholder is not rendered, unlike those in the details
  // and the due date.
  EXPECT_EQ(c.priority, "${x}");
  EXPECT_EQ(c.due, "2026-08-21");
  EXPECT_EQ(c.requester, "task");
  EXPECT_EQ(c.created_by, "interaction:task");
  EXPECT_EQ(c.status, "open");
  auto note = last_note();
  ASSERT_TRUE(note);
  // "unassigned" is wording for the note; the result and the card keep an empty assignee.
  EXPECT_EQ(note->content, "📋 task — task \"Setting title\" added for unassigned");
  EXPECT_TRUE(groups::types::is_silent(note->meta));
  EXPECT_EQ(note->meta["interaction_id"], "t");
  // The note carries the same result the caller got, so a reader of the room can find the task id.
  EXPECT_EQ(note->meta["result"], *r);

  auto numbered = run("n");
  ASSERT_TRUE(numbered.ok());
  // A priority that is not text falls back to "normal".
  EXPECT_EQ(card((*numbered)["task_id"]).priority, "normal");
  EXPECT_EQ(last_note()->content, "📋 Numbered — task \"T\" added for ana");
}

TEST_F(InteractionsTest, EventsAndTheirParticipants) {
  // Participants are split at commas, trimmed, and dropped when blank, so " ana, ,bo ,," leaves
  // "ana" and "bo".
  with({{"e", "event", "Book", Json{{"title", "Sync"}, {"start", "2026-08-21T10:00"}, {"participants", " ana, ,bo ,,"},
                                    {"location", "${where}"}},
         true},
        {"w", "event", "Word", Json{{"title", "Sync"}, {"start", "tomorrow"}}, true},
        {"x", "event", "Half", Json{{"title", "Sync"}}, true}});
  auto r = run("e", Json{{"where", "Room 2"}});
  ASSERT_TRUE(r.ok());
  // The lambda keeps the lock just long enough to copy the event out.
  tools::OfficeEvent ev = [&] {
    std::lock_guard g(*store_->lock());
    return *store_->get_event("r", (*r)["event_id"]);
  }();
  EXPECT_EQ(ev.participants, (std::vector<std::string>{"ana", "bo"}));
  EXPECT_EQ(ev.location, "Room 2");
  EXPECT_EQ(ev.created_by, "interaction:Book");
  EXPECT_EQ(last_note()->content, "📅 Book — \"Sync\" booked for 2026-08-21T10:00");

  auto word = run("w");
  ASSERT_TRUE(word.ok());
  // There are two levels of failure. Here the settings are complete but the store rejects the
  // start: the call succeeds, its JSON says ok false, and a failure note is posted. A missing
  // start, as in "x" below, fails the call itself and posts nothing.
  EXPECT_EQ((*word)["ok"], false);
  EXPECT_EQ((*word)["error"], "event start must be a date/datetime like 2026-08-21T10:00");
  EXPECT_EQ(last_note()->content, "⚠️ Word failed: event start must be a date/datetime like 2026-08-21T10:00");
  const size_t before = transcript("r").size();
  EXPECT_EQ(run("x").error().message, "event interaction needs a title and a start");
  EXPECT_EQ(transcript("r").size(), before);
}

TEST_F(InteractionsTest, ChannelAnswersTheLatestSender) {
  auto rec = connect_channels();
  // "c" has a blank template and "t" a real one, which decides whether an "answer" argument is
  // sent. Both aim at the latest sender through ${peer}.
  with({{"c", "channel", "Reply", Json{{"channel", "${from_channel}"}, {"to", "${peer}"}, {"template", " "}}, true},
        {"t", "channel", "Tmpl", Json{{"channel", "tg"}, {"to", "${peer}"}, {"template", "Hi ${peer}"}}, true}},
       {"a"});
  member("a");
  // No inbound message yet: the sentence, and nothing posted or sent.
  EXPECT_EQ(run("c").error().message,
            "channel interaction needs a channel and a target — ${peer}/${from_channel} need an inbound message to "
            "answer");
  EXPECT_TRUE(transcript("r").empty());
  // The message is silent, yet it still counts as the latest inbound one to answer.
  post("r", "channel", "Bob", "hello", Json{{"channel", "tg"}, {"peer", "42"}, {"silent", true}});

  auto blank = run("c");  // the blank template goes out as it renders
  ASSERT_TRUE(blank.ok());
  // With a blank template the "answer" argument becomes the text. The first run had no such
  // argument and sent the single space.
  auto answered = run("c", Json{{"answer", "the answer"}}, true);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->dump(),
            Json({{"ok", true}, {"kind", "channel"}, {"channel", "tg"}, {"to", "42"}, {"text", "the answer"}}).dump());
  EXPECT_TRUE(groups::types::is_silent(last_note()->meta));
  // A template that says something wins over the "answer" argument.
  auto tmpl = run("t", Json{{"answer", "unused"}}, true);
  ASSERT_TRUE(tmpl.ok());
  auto sent = rec->deliveries();
  // The deliveries are indexed below in the order of the three runs, so their count has to hold
  // first.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text, " ");
  EXPECT_EQ(sent[1].text, "the answer");
  EXPECT_EQ(sent[2].text, "Hi 42");

  // The channel is copied out, changed and put back; changing the copy alone would leave the
  // stored one enabled.
  connectors::manager::of(app_->services)->with_store([](connectors::store::ChannelStore& s) {
    auto tg = *s.get("tg");
    tg.enabled = false;
    s.put(tg);
  });
  auto refused = run("t", Json::object(), true);
  // A disabled channel is found at delivery, after the settings passed, so it is reported in the
  // JSON and in a note instead of as a refused call.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)["error"], "channel 'tg' is disabled");
  EXPECT_EQ(last_note()->content, "⚠️ Tmpl failed: channel 'tg' is disabled");
  ASSERT_TRUE(settle());
}

TEST_F(InteractionsTest, ArchiveFilesTheNamedFile) {
  // The workspace must exist before with() saves the room, or the room would have no folder to
  // file from.
  const std::string folder = make_workspace();
  std::ofstream(folder + "/report.pdf") << "pdf";
  with({{"a", "archive", "File", Json{{"category", "/reports/"}}, true},
        {"bad", "archive", "Bad", Json::array({"not", "an object"}), true}});
  // The settings name just a category, so the path argument supplies the source. It is relative
  // and is looked up in the workspace folder.
  auto filed = run("a", Json{{"path", "report.pdf"}});
  ASSERT_TRUE(filed.ok());
  ASSERT_EQ((*filed)["ok"], true) << filed->dump();
  // On success the note is the archive's own summary, word for word.
  EXPECT_EQ(last_note()->content, (*filed)["summary"].get<std::string>());
  // Filing moves the file out of its place and leaves no copy there.
  EXPECT_FALSE(std::filesystem::exists(folder + "/report.pdf"));
  auto without = run("a");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ((*without)["error"], "source path is required");
  EXPECT_EQ(last_note()->content, "⚠️ File failed: source path is required");
  // A config that is not an object: every setting takes its default.
  auto bad = run("bad", Json{{"path", "x"}});
  ASSERT_TRUE(bad.ok());
  // The path argument does not reach the archive under this config, so the error is the same as
  // for a run without a path.
  EXPECT_EQ((*bad)["error"], "source path is required");
}

TEST_F(InteractionsTest, RefusalsBeforeAnythingIsDone) {
  // Each entry is stopped at a different step. "off" has a usable title and is refused for being
  // disabled; "odd" differs from a known kind by its capital letter; the two "dup" entries share
  // an id.
  with({{"off", "task", "", Json{{"title", "x"}}, false},
        {"odd", "Task", "", Json{{"title", "x"}}, true},
        {"dup", "task", "first", Json::array(), true},
        {"dup", "task", "second", Json{{"title", "x"}}, true},
        {"wf", "workflow", "", Json{{"workspace", "ws"}}, true}});
  EXPECT_EQ(groups::run::run_interaction(st_, "nope", "x", Json::object(), false).error().message,
            "group 'nope' not found");
  EXPECT_EQ(run("missing").error().message, "interaction 'missing' not found");
  EXPECT_EQ(run("off").error().message, "interaction is disabled");
  EXPECT_EQ(run("odd").error().message, "unknown interaction kind 'Task'");
  // Had the second "dup" been chosen, its title would have let the task through.
  EXPECT_EQ(run("dup").error().message, "task interaction needs a title");  // the first of the two
  EXPECT_EQ(run("wf").error().message, "workflow interaction needs a workflow_id");
  // None of these refusals leaves a note, unlike failures that happen while the interaction is
  // being carried out.
  EXPECT_TRUE(transcript("r").empty());
}

TEST_F(InteractionsTest, WorkflowNoteCallsTheMembersUnlessQuiet) {
  member("a");
  with({{"w", "workflow", "Flow", Json{{"workspace", "ws"}, {"workflow_id", "brief"}}, true}}, {"a"});
  auto unpublished = run("w", Json::object(), true);
  ASSERT_TRUE(unpublished.ok());
  // Missing publication is found when the engine is asked to start, so the call succeeds and its
  // JSON carries the error.
  EXPECT_EQ((*unpublished)["error"], "workflow 'brief' is not published");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(asked().empty());

  // The workflow consists of a single on-demand start node. It is published under workspace "ws"
  // with the id "brief", the two values the interaction's settings name.
  workflows::Workflow wf;
  wf.id = "brief";
  workflows::Node start;
  start.id = "in";
  start.kind = "start.on_demand";
  start.routes = {"done"};
  wf.nodes = {start};
  ASSERT_TRUE(workflows::WorkflowEngine(dir()).publish(*app_, "ws", wf).ok());
  auto r = run("w");
  ASSERT_TRUE(r.ok());
  const auto note = last_note();
  ASSERT_TRUE(note);
  // Unlike a task's note, which is silent even in a run that is not quiet, a started workflow's
  // note is open to the members.
  EXPECT_FALSE(groups::types::is_silent(note->meta));
  // The engine runs it; the note tells the run with its id.
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ(note->content, "⚙️ Flow — workflow started (" + (*r)["run_id"].get<std::string>() + ")");
  ASSERT_TRUE(settle());
  EXPECT_EQ(asked(), (std::vector<std::string>{"a"}));
  // A quiet run starts the workflow too, and its note calls nobody.
  auto quiet = run("w", Json::object(), true);
  ASSERT_TRUE(quiet.ok());
  ASSERT_EQ((*quiet)["ok"], true) << quiet->dump();
  EXPECT_TRUE(groups::types::is_silent(last_note()->meta));
  ASSERT_TRUE(settle());
  // Still a single call, the one from the run before: neither quiet run added any.
  EXPECT_EQ(asked(), (std::vector<std::string>{"a"}));
}

}  // namespace
