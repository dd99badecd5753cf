// The channel and group-note functions of agent code, run through the real interpreter and
// host function on a real tool handle: operations in capitals, texts by keyword or slot (a
// number counting as absent), the interface arguments of "call", and the room notes through
// an in-test room store (pinning by default, updates that keep what they do not replace, the
// run's agent as author, the operation errors).
#include <gtest/gtest.h>

#include <map>

#include "agent/host/host_functions.hpp"
#include "app_state/app_state.hpp"
#include "channel_doubles.hpp"
#include "executor/exec.hpp"
#include "test_support.hpp"
#include "tools/group_store.hpp"
#include "tools/tools.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Room notes in memory; tasks and events are not used here.
class NoteStore final : public tools::GroupStore {
 public:
  // Every method below looks a note up by id alone and ignores the group id for that, so two rooms
  // would share one set of notes. The tests therefore stay in "g1".
  std::map<std::string, tools::GroupNote> notes;  // by id (one room)
  // Gets one entry from each write that succeeds. A delete or pin that fails on an unknown id
  // returns before the push, so nothing is recorded for it.
  std::vector<std::string> authors;
  std::string notes_tool_list(const std::string& g) override { return "notes of " + g + ": " + std::to_string(notes.size()); }
  // Joins title and content with a slash, so a single "get" shows both: "Old" and "new body" come
  // back as "Old/new body".
  std::string notes_tool_get(const std::string&, const std::string& id) override {
    auto it = notes.find(id);
    return it == notes.end() ? "Note '" + id + "' not found in this group." : it->second.title + "/" + it->second.content;
  }
  std::optional<tools::GroupNote> get_note(const std::string&, const std::string& id) override {
    auto it = notes.find(id);
    if (it == notes.end()) return std::nullopt;
    return it->second;
  }
  // Creates or overwrites: operator[] makes an empty note for a new id. Title and content are
  // replaced as given, even by empty text, so a title that survives an update must have been
  // filled in by the caller before it got here. The pinned flag of an existing note is left alone.
  core::Result<tools::GroupNote> save_note(const std::string& g, const std::string& id, const std::string& title,
                                           const std::string& content, const std::string& author,
                                           const std::string&) override {
    auto& n = notes[id];
    n.id = id;
    n.group_id = g;
    n.title = title;
    n.content = content;
    authors.push_back(author);
    return n;
  }
  core::Result<void> delete_note(const std::string&, const std::string& id, const std::string& author) override {
    // erase returns the number of notes removed, so zero means the id was unknown.
    if (!notes.erase(id)) return core::fail("note '" + id + "' not found");
    authors.push_back(author);
    return {};
  }
  core::Result<tools::GroupNote> set_note_pinned(const std::string&, const std::string& id, bool pinned,
                                                 const std::string& author) override {
    auto it = notes.find(id);
    if (it == notes.end()) return core::fail("note '" + id + "' not found");
    it->second.pinned = pinned;
    authors.push_back(author);
    return it->second;
  }
  std::vector<tools::OfficeTask> list_tasks(const std::string&) override { return {}; }
  std::optional<tools::OfficeTask> get_task(const std::string&, const std::string&) override { return std::nullopt; }
  core::Result<tools::OfficeTask> save_task(const std::string&, tools::OfficeTask) override { return core::fail("no"); }
  std::vector<tools::OfficeEvent> list_events(const std::string&, const std::optional<std::string>&) override {
    return {};
  }
  core::Result<tools::OfficeEvent> save_event(const std::string&, tools::OfficeEvent) override {
    return core::fail("no");
  }
};

class HostChannelsTest : public testing_support::DataDirTest {
 protected:
  // The base SetUp goes first because dir() is used right after it. The same recording object
  // serves as channel store and as delivery, so a test can read from channels_ what the tool sent
  // on the channel "c1" that was added here.
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    tools::ChannelView c1;
    c1.id = "c1";
    c1.connector = "bale";
    c1.allow_from = {"ana"};
    channels_->add(c1);
    auto t = std::make_shared<tools::Tools>(tools::ToolContext{}, nullptr, app_, "s1", "m1");
    t->channel_store = channels_;
    t->channel_delivery = channels_;
    auto groups = std::make_shared<tools::Groups>();
    groups->store = notes_;
    t->groups = groups;
    ctx_.tools = t;
    ctx_.app = app_;
    ctx_.session_id = "s1";
    ctx_.message_id = "m1";
    ctx_.agent = "scribe";
  }
  // The program's output, or "ERR " and the error of the call.
  std::string run(const std::string& code) {
    // Host function and interpreter are new for each run, so no Python variable carries over to
    // the next one. What lasts between runs is held by the objects behind ctx_, such as the
    // channels and the notes.
    auto host = agent::host::make_host_function(ctx_);
    executor::exec::PythonExecutor ex;
    // The code is wrapped in print(), so it has to be one expression. A tool that answers with an
    // error text still counts as a success here; only a failed call gives the "ERR " prefix.
    auto r = ex.execute("print(" + code + ")", host);
    if (!r.ok()) return "ERR " + r.error().message;
    std::string out = r->output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::shared_ptr<app_state::AppState> app_;
  // The test framework builds a new fixture for each test, so the recorded channels and the notes
  // start empty every time.
  std::shared_ptr<testing_support::RecordingChannels> channels_ = std::make_shared<testing_support::RecordingChannels>();
  std::shared_ptr<NoteStore> notes_ = std::make_shared<NoteStore>();
  agent::host::HostContext ctx_;
};

TEST_F(HostChannelsTest, ChannelCallsReadTheirTextsAndTheInterfaceArguments) {
  EXPECT_EQ(run("channel('SEND', 'c1', 'ana', 'hi')"), "Message sent on 'c1': delivered to ana");
  // A number is not a text: the recipient is empty (this run has no guard to ask).
  EXPECT_EQ(run("channel('send', 'c1', text='yo', to=5)"), "Message sent on 'c1': delivered to ");
  EXPECT_EQ(run("channel(operation='send', channel='c1', to='ana', text='r', reply_to='m7', reply_date='d')"),
            "Message sent on 'c1': delivered to ana");
  // The fourth value of "call" is the argument object. Left out, it becomes {}, and an args
  // keyword wins over a text in that slot, as the last of these three calls shows.
  EXPECT_EQ(run("channel('call', 'c1', 'lookup', {'q': 'x', 'n': 2})"), "called lookup");
  EXPECT_EQ(run("channel('call', 'c1', 'lookup')"), "called lookup");
  EXPECT_EQ(run("channel('call', 'c1', 'lookup', 'raw', args=[1, 'b'])"), "called lookup");
  auto d = channels_->deliveries();
  // Six calls have delivered so far, three sends and three interface calls. The assertion stops
  // the test here if one is missing, since the lines below index into the list.
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].kind + " " + d[0].peer + " " + d[0].text, "send ana hi");
  EXPECT_EQ(d[1].peer, "");
  EXPECT_EQ(d[1].text, "yo");
  // Giving a reply target changes the kind of delivery from "send" to "send_reply", though the
  // answer to the program reads the same.
  EXPECT_EQ(d[2].kind + " " + d[2].reply_to + " " + d[2].reply_date, "send_reply m7 d");
  // The comparison is on dumped text, so it also checks that the keys keep the order of the Python
  // dict, q before n.
  EXPECT_EQ(d[3].args.dump(), R"({"q":"x","n":2})");
  EXPECT_EQ(d[4].args.dump(), "{}");
  EXPECT_EQ(d[5].args.dump(), R"([1,"b"])");

  EXPECT_EQ(run("channel('list', channel='c1')"),
            "{\n  \"channels\": [\n    {\n      \"id\": \"c1\",\n      \"connector\": \"bale\"\n    }\n  ]\n}");
  // Text made of blanks alone counts as missing. The refusal is an ordinary answer, not a failed
  // call.
  EXPECT_EQ(run("channel('group_post', 'g1', '   ')"), "Error: text is required");
  EXPECT_EQ(run("channel('ignore', 'c1', 'spam', 'Spam Bot')"),
            "Peer 'spam' is now ignored on 'c1'. Their messages will no longer reach the office (restore with "
            "channel(operation='unignore') or from the inbox's ignored list).");
  // The peer was ignored as 'spam' with the name 'Spam Bot'. Lifting it by that name works in
  // another case, and the answer gives the id.
  EXPECT_EQ(run("channel('UNIGNORE', 'c1', 'spam bot')"),
            "Peer 'spam' is no longer ignored on 'c1'. Their messages will reach the office again.");
  EXPECT_EQ(run("channel('publish', 'news')"),
            "Error: this session has no channel bound — publishing only works while handling an inbound message.");
  const std::string ops = "list,send,call,ignore,ignore_list,unignore,group_post,publish";
  // A missing or unknown operation fails the call itself, so the program stops with an execution
  // error. The unknown name is quoted in lower case.
  EXPECT_EQ(run("channel()"), "ERR Code execution error: channel requires 'operation' — one of " + ops);
  EXPECT_EQ(run("channel('Forward')"), "ERR Code execution error: unknown channel operation 'forward' — use " + ops);
}

TEST_F(HostChannelsTest, GroupNotesReachTheRoomStoreWithTheAgentAsAuthor) {
  // With an empty note id the tool makes one up, so only the start of the answer can be compared.
  EXPECT_EQ(run("group_notes('write', 'g1', '', 'Plan', 'ship it')").substr(0, 6), "Note '");
  ASSERT_EQ(notes_->notes.size(), 1u);
  const std::string id = notes_->notes.begin()->first;
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(run("group_notes('write', 'g1', 'n1', 'Old', 'body')"), "Note 'n1' saved to the group notes.");
  // The empty title means "keep the old one", while the content is replaced.
  EXPECT_EQ(run("group_notes('UPDATE', 'g1', 'n1', '', 'new body')"), "Note 'n1' updated.");
  EXPECT_EQ(notes_->notes["n1"].title, "Old");
  EXPECT_EQ(notes_->notes["n1"].content, "new body");
  EXPECT_EQ(run("group_notes('update', 'g1', 'zz', 'T', 'C')"), "Note 'zz' not found in this group.");
  EXPECT_EQ(run("group_notes('pin', 'g1', 'n1')"), "Note 'n1' pinned.");
  EXPECT_TRUE(notes_->notes["n1"].pinned);
  EXPECT_EQ(run("group_notes('pin', 'g1', 'n1', pinned=False)"), "Note 'n1' unpinned.");
  EXPECT_FALSE(notes_->notes["n1"].pinned);
  EXPECT_EQ(run("group_notes('pin', 'g1', 'n1', True)"), "Note 'n1' pinned.");  // by keyword only: the default
  EXPECT_EQ(run("group_notes('get', group_id='g1', note_id='n1')"), "Old/new body");
  // The two notes are the one with the made-up id and n1; the failed update of 'zz' created
  // nothing.
  EXPECT_EQ(run("group_notes('list', 'g1')"), "notes of g1: 2");
  EXPECT_EQ(run("group_notes('delete', 'g1', 'zz')"), "Error deleting note: note 'zz' not found");
  EXPECT_EQ(run("group_notes('delete', 'g1', 'n1')"), "Note 'n1' deleted from the group notes.");
  for (const auto& a : notes_->authors) EXPECT_EQ(a, "scribe");
  const std::string ops = "list,get,write,update,delete,pin";
  EXPECT_EQ(run("group_notes()"), "ERR Code execution error: group_notes requires 'operation' — one of " + ops);
  EXPECT_EQ(run("group_notes('rename', 'g1')"), "ERR Code execution error: unknown group_notes operation 'rename' — use " + ops);
}

}  // namespace
