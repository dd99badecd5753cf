// The channel tools on a real tool handle and application state, against recording stand-ins
// of the channel store, the connector manager, the workspace interfaces, the plugins and the
// rooms: guarded sends, interface calls with the phone-book save, the workspace guard, room
// posts, channel resolution, ignore and unignore, the ignore lists, publishing and the
// automatic-output test.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app_state/app_state.hpp"
#include "channel_doubles.hpp"
#include "scripted_questions.hpp"
#include "test_support.hpp"
#include "tools/channels.hpp"
#include "tools/group_store.hpp"
#include "tools/tools.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testing_support::Delivery;
using testing_support::RecordingChannels;
namespace fs = std::filesystem;

// Records what the tools announce.
class EventRecorder final : public tools::EventSink {
 public:
  // Called from threads other than the test's own, hence the lock. An event is flattened to one
  // string of key, type and compact JSON, so a test can compare it whole, as in `channels
  // channels.updated {"channel":"secretary-bale"}`.
  void emit(const std::string& key, const std::string& type, const Json& properties) override {
    std::lock_guard g(mu_);
    seen_.push_back(key + " " + type + " " + properties.dump());
  }
  // Dropped, so that the counts announced() waits for are made of emit() calls alone.
  void emit_message_part(const std::string&, const std::string&, const Json&) override {}
  // Returns a copy made under the lock, so the caller can go through it while later events still
  // arrive.
  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// An office that records the system notes posted into rooms.
class NoteOffice final : public tools::GroupOffice {
 public:
  std::string compose_digest(const std::string&) override { return ""; }
  std::optional<fs::path> archive_source(const std::string&, const std::string&,
                                         const std::optional<std::string>&) override {
    return std::nullopt;
  }
  core::Result<std::string> archive_file(const std::string&, const std::string&, const std::string&,
                                         const std::optional<std::string>&, const std::string&) override {
    return core::fail("no archive");
  }
  // Takes no lock, unlike EventRecorder: the tests read `notes` on their own thread, right after
  // the post has returned. The text is stored as received, so a test can see whether its blanks
  // were kept.
  core::Result<void> post_system_note(const std::string& group, const std::string& text, const Json& meta) override {
    notes.push_back(group + " | " + text + " | " + meta.dump());
    return {};
  }
  std::vector<std::string> notes;
};

// The connector is "bale" whatever the id, so only the id, the trust list and the web application
// tell two channels apart. The ignore list starts empty; a test that needs one fills it before
// adding the channel to a store.
tools::ChannelView channel(std::string id, std::vector<std::string> allow_from = {}, std::string webapp = "") {
  tools::ChannelView ch;
  ch.id = std::move(id);
  ch.connector = "bale";
  ch.allow_from = std::move(allow_from);
  ch.webapp = std::move(webapp);
  return ch;
}

// One RecordingChannels serves both as the channel store and as the delivery, so a test sets up
// channels and reads back what was sent in the same object. The session `sid_` carries the binding
// to a channel and peer, and the tools find it there through `app_`.
class ChannelToolsTest : public testing_support::DataDirTest {
 protected:
  // The base SetUp has to run first, because dir() reads the temporary folder it creates. c1
  // trusts bob and carol, in that order, and c2 trusts nobody; the guard tests rely on both facts.
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    sid_ = app_->sessions.with([](stores::sessions::SessionStore& s) { return s.create_session("t", "", "").id; });
    store_ = std::make_shared<RecordingChannels>();
    store_->add(channel("c1", {"bob", "carol"}));
    store_->add(channel("c2"));
    questions_ = std::make_shared<testing_support::ScriptedQuestions>();
  }

  // The handle takes the pointers as they are at this moment. A call to rooms() or a new `store_`
  // must therefore come before handle(); a handle made earlier goes on using the old objects.
  // Plugins, a group runner and workspace interfaces are not set here, and tests that need them
  // add them to the result.
  tools::Tools handle(guard::Policy policy = guard::Policy::Allow, bool with_guard = true) {
    tools::Tools t({}, questions_, app_, sid_, "msg-1");
    t.policy = policy;
    if (with_guard) t.guard = std::make_shared<const guard::Guard>();
    t.channel_store = store_;
    t.channel_delivery = store_;
    t.events = events_;
    t.groups = groups_;
    return t;
  }
  // Changes the session record, not a handle, so a handle made before the call sees the new
  // binding at its next tool call. Three empty strings take the binding away again.
  void bind(const std::string& channel_id, const std::string& peer, const std::string& title) {
    app_->sessions.with([&](stores::sessions::SessionStore& s) {
      s.update_session(sid_, {{"channel", Json(channel_id)}, {"peer", Json(peer)}, {"peer_title", Json(title)}});
    });
  }
  // Ties the session to a key such as "group:g1:peer7", from which the automatic-output test reads
  // the room. This is separate from the channel and peer that bind() sets.
  void bind_key(const std::string& key) {
    app_->sessions.with([&](stores::sessions::SessionStore& s) { s.bind_key(key, sid_); });
  }
  // Replaces the rooms for handles made afterwards. `office_` is the same object in each set, so
  // the notes of earlier posts stay in its list.
  std::shared_ptr<tools::Groups> rooms(std::vector<tools::RoomInfo> list) {
    auto g = std::make_shared<tools::Groups>();
    auto dirx = std::make_shared<testing_support::MemoryRoomDirectory>();
    dirx->rooms = std::move(list);
    g->rooms = dirx;
    g->office = office_;
    groups_ = g;
    return g;
  }
  // The announcements, once `n` have arrived (they leave on threads of their own).
  std::vector<std::string> announced(size_t n) {
    // Waits in steps of 10 ms for at most 500 rounds, about five seconds in a plain build and
    // fifty under ThreadSanitizer. When the time runs out the shorter list is returned, and the
    // caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 500 * testing_support::kTimeScale && events_->seen().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return events_->seen();
  }

  std::shared_ptr<app_state::AppState> app_;
  std::string sid_;
  std::shared_ptr<RecordingChannels> store_;
  std::shared_ptr<testing_support::ScriptedQuestions> questions_;
  // Created with the fixture, and gtest makes a new fixture for each test, so counts start from
  // zero. It outlives a replaced `store_`, which lets a test count announcements across several
  // stores.
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  std::shared_ptr<NoteOffice> office_ = std::make_shared<NoteOffice>();
  // Null until rooms() is called; a handle made before that knows no rooms at all.
  std::shared_ptr<const tools::Groups> groups_;
};

// ---- sending ----

TEST_F(ChannelToolsTest, SendsWithoutAskingOnlyToTrustedRecipientsOrWithoutAGuard) {
  // The {} is a plain marker that the refusal branch below replaces with the recipient; nothing
  // formats this string. The recipient appears in the message exactly as it was typed, with its
  // case and blanks.
  const std::string denied = "⛔ the guard refused send a message to {} on channel c1 — denied by guard policy";
  struct Case {
    const char* to;
    guard::Policy policy;
    bool with_guard;
    bool delivered;
  } cases[] = {
      {"bob", guard::Policy::Deny, true, true},      // listed: no confirmation even under deny
      {"carol", guard::Policy::Confirm, true, true},
      {"Bob", guard::Policy::Deny, true, false},     // letter case differs: not listed
      {" bob", guard::Policy::Deny, true, false},    // blanks differ: not listed
      {"eve", guard::Policy::Deny, false, true},     // no guard: sends whatever the policy
      {"eve", guard::Policy::Allow, true, true},
  };
  for (const auto& c : cases) {
    // Deliveries pile up over the cases, so each case compares with the count just before its own
    // send.
    const size_t before = store_->deliveries().size();
    std::string answer = handle(c.policy, c.with_guard).channel_send("c1", c.to, "hi", "", "");
    if (c.delivered) {
      EXPECT_EQ(answer, "Message sent on 'c1': delivered to " + std::string(c.to)) << c.to;
      ASSERT_EQ(store_->deliveries().size(), before + 1);
      EXPECT_EQ(store_->deliveries().back().peer, c.to);
    } else {
      std::string want = denied;
      want.replace(want.find("{}"), 2, c.to);
      EXPECT_EQ(answer, want);
      EXPECT_EQ(store_->deliveries().size(), before) << c.to;
    }
  }
  // carol was sent to under the Confirm policy, so an empty list here shows that the trust list is
  // consulted before the policy can raise a question.
  EXPECT_TRUE(questions_->asked.empty());
}

TEST_F(ChannelToolsTest, ConfirmAsksAndAllowDeliversDenyAlertsTheFirstTrustedRecipientOnly) {
  // The answer has to be scripted before the send, because channel_send needs it to decide and
  // returns only with the outcome.
  questions_->reply(std::vector<std::string>{"Allow"});
  EXPECT_EQ(handle(guard::Policy::Confirm).channel_send("c1", "eve", "hello", "", ""),
            "Message sent on 'c1': delivered to eve");
  ASSERT_EQ(questions_->asked.size(), 1u);
  // A reference into the recorded questions, used up before the loop below asks more of them and
  // the list grows.
  const auto& q = questions_->asked[0];
  EXPECT_EQ(q.question, "send a message to eve on channel c1 — allow it?");
  EXPECT_EQ(q.kind, "guard");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Allow", "Deny"}));
  EXPECT_EQ(q.session_id, sid_);
  EXPECT_EQ(q.message_id, "msg-1");

  // Only the exact word "Allow" approves. "Deny", the lower-case "allow" and no answer at all, the
  // empty optional, end in this same refusal.
  const std::string refused = "⛔ the guard refused send a message to eve on channel c1 — not approved";
  for (std::optional<std::vector<std::string>> reply :
       {std::optional<std::vector<std::string>>{{"Deny"}}, std::optional<std::vector<std::string>>{{"allow"}},
        std::optional<std::vector<std::string>>{}}) {
    const size_t before = store_->deliveries().size();
    questions_->reply(reply);
    EXPECT_EQ(handle(guard::Policy::Confirm).channel_send("c1", "eve", "hello", "", ""), refused);
    auto d = store_->deliveries();
    ASSERT_EQ(d.size(), before + 1);  // the approval request, never the message itself
    // bob stands first in the trust list of c1. carol is trusted too but gets no request, as the
    // count of exactly one new delivery shows.
    EXPECT_EQ(d.back().peer, "bob");
    EXPECT_EQ(d.back().text,
              "Approval needed: send a message to eve on channel c1.\nReply with the word 'Allow' to approve "
              "(auto-aborts after a timeout).");
  }

  // An empty trust list: nobody hears about it.
  questions_->reply(std::vector<std::string>{"Deny"});
  const size_t before = store_->deliveries().size();
  EXPECT_EQ(handle(guard::Policy::Confirm).channel_send("c2", "eve", "x", "", ""),
            "⛔ the guard refused send a message to eve on channel c2 — not approved");
  EXPECT_EQ(store_->deliveries().size(), before);
}

TEST_F(ChannelToolsTest, ReplyToChoosesTheReplyAndFailuresAndUnknownChannelsAreErrors) {
  auto t = handle();
  // A reply id made of blanks counts as none, so this goes out as a plain send even though a reply
  // date is given. The next call has a real id and becomes a send_reply.
  t.channel_send("c1", "bob", "a", "  \t", "2026-01-01");
  t.channel_send("c1", "bob", "b", " m42 ", "2026-01-02");
  auto d = store_->deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].kind, "send");
  EXPECT_EQ(d[1].kind, "send_reply");
  EXPECT_EQ(d[1].reply_to, " m42 ");  // passed on untrimmed
  EXPECT_EQ(d[1].reply_date, "2026-01-02");

  EXPECT_EQ(t.channel_send("zz", "bob", "x", "", ""),
            "Error: unknown channel 'zz' (connected: c1, c2). Call channel(operation='list') to see the real channel ids.");
  // The double now answers deliveries with an error. The tool hands that error back as its text,
  // behind "Error: ", instead of claiming that the message was sent.
  store_->fail_deliveries = true;
  EXPECT_EQ(t.channel_send("c1", "bob", "x", "", ""), "Error: channel 'c1' is disabled");

  // Without a channel store nothing can be delivered, and nothing says it was.
  tools::Tools bare({}, questions_, app_, sid_, "msg-1");
  EXPECT_EQ(bare.channel_send("c1", "bob", "x", "", ""),
            "Error: unknown channel 'c1' (connected: no channels are connected). Call channel(operation='list') to "
            "see the real channel ids.");
  // Without a delivery of its own the handle sends through its state's connector manager,
  // which knows only the channels of its own store.
  bare.channel_store = store_;
  // Switched off again so that the error expected next can only come from the state's own
  // connector manager and not from this double.
  store_->fail_deliveries = false;
  EXPECT_EQ(bare.channel_send("c1", "bob", "x", "", ""),
            "Error: unknown channel 'c1' (connected: no channels are connected)");
  // The three are "a", "b" and the "x" that failed, since the double records a delivery even when
  // it reports an error. The unknown channel and both sends of `bare` added nothing.
  EXPECT_EQ(store_->deliveries().size(), 3u);
}

TEST_F(ChannelToolsTest, ARunForAnAutoOutputRoomSendsWithoutAsking) {
  // The third value marks the room as one with automatic output. The call comes before handle(),
  // which picks up the rooms.
  rooms({{"g1", "Sales", true}});
  bind_key("group:g1:peer7");
  // eve is not on the trust list of c1 and the policy is Deny, so without the room's setting this
  // send would be refused.
  EXPECT_EQ(handle(guard::Policy::Deny).channel_send("c1", "eve", "hi", "", ""), "Message sent on 'c1': delivered to eve");
}

TEST_F(ChannelToolsTest, AutoOutputTestReadsTheRoomOfTheSessionsKey) {
  // The room is the part of the key between "group:" and the next colon or the end:
  // "group:g1:peer7" and "group:g1" both give g1. An empty room, an unknown one, a key with
  // another prefix and a session without a key must all answer false, even while g1 itself has
  // automatic output.
  struct Case {
    const char* key;
    bool auto_output;
    bool want;
  } cases[] = {
      {"group:g1:peer7", true, true}, {"group:g1", true, true},   {"group:g1", false, false},
      {"group:", true, false},        {"group:zz", true, false},  {"staff:ann:c1:bob", true, false},
      {nullptr, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh state for every key: a key is bound only once.
    app_ = app_state::AppState::new_in_dir(dir() / ("case" + std::to_string(n++)));
    // The old session id belongs to the previous state, so a new session is needed before a key
    // can be bound.
    sid_ = app_->sessions.with([](stores::sessions::SessionStore& s) { return s.create_session("t", "", "").id; });
    rooms({{"g1", "Sales", c.auto_output}});
    if (c.key) bind_key(c.key);
    EXPECT_EQ(handle().in_auto_output_group(), c.want) << (c.key ? c.key : "(no key)");
  }
}

// ---- interface calls ----

TEST_F(ChannelToolsTest, AddContactSavesToThePairedPhoneFirst) {
  auto plugins = std::make_shared<testing_support::RecordingPlugins>();
  // The save needs a paired phone, a name that is not empty and a handle that is a text with
  // enough digits: nine are too few, eleven suffice. Persian and Arabic digits become ASCII and
  // everything else is dropped, the plus sign included, so "+٩٨ (٩١٢) ٣٤٥-٦٧٨٩" is saved as
  // 989123456789. A failed save only changes the note; the app's own import still runs.
  struct Case {
    Json args;
    bool phone;
    std::string reply;
    std::string saved;  // the plugin's arguments, "" when it is not called
    std::string answer;
  } cases[] = {
      {{{"name", " Ali "}, {"handle", "۰۹۱۲ ۳۴۵ ۶۷۸۹"}}, true, "ok 1", R"({"name":"Ali","phone":"09123456789"})",
       "phone-book: saved 'Ali' on the paired phone (ok 1) — continuing with the app import.\ncalled add_contact"},
      {{{"name", "Sara"}, {"handle", "+٩٨ (٩١٢) ٣٤٥-٦٧٨٩"}}, true, "ok", R"({"name":"Sara","phone":"989123456789"})",
       "phone-book: saved 'Sara' on the paired phone (ok) — continuing with the app import.\ncalled add_contact"},
      {{{"name", "Ali"}, {"handle", "(912) 345-678 ext. x"}}, true, "ok", "", "called add_contact"},  // nine digits
      {{{"name", "Ali"}, {"handle", "09123456789"}}, false, "ok", "", "called add_contact"},        // no phone
      {{{"name", ""}, {"handle", "09123456789"}}, true, "ok", "", "called add_contact"},
      {{{"name", "Ali"}, {"handle", 9123456789}}, true, "ok", "", "called add_contact"},           // not a text
      {{{"name", "Ali"}, {"handle", "09123456789"}}, true, "Error: plugin tool failed",
       R"({"name":"Ali","phone":"09123456789"})",
       "phone-book: Error: plugin tool failed — continuing with the app import.\ncalled add_contact"},
      {{{"name", "Ali"}, {"handle", "09123456789"}}, true, "Unknown tool: mobile_add_contact",
       R"({"name":"Ali","phone":"09123456789"})",
       "phone-book: Unknown tool: mobile_add_contact — continuing with the app import.\ncalled add_contact"},
  };
  for (const auto& c : cases) {
    // The plugin double is shared by all the cases, so its phone and its reply are set anew for
    // each one.
    plugins->phone = c.phone;
    plugins->reply = c.reply;
    const size_t before = plugins->recorded().size();
    auto t = handle();
    t.plugin_tools = plugins;
    EXPECT_EQ(t.channel_call("c1", "add_contact", c.args), c.answer) << c.args.dump();
    auto calls = plugins->recorded();
    // An empty `saved` means that the phone must not have been asked, which shows as an unchanged
    // number of plugin calls.
    if (c.saved.empty()) {
      EXPECT_EQ(calls.size(), before) << c.args.dump();
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), "mobile_add_contact " + c.saved);
    }
    ASSERT_FALSE(store_->deliveries().empty());
    EXPECT_EQ(store_->deliveries().back().args, c.args);  // the interface gets the arguments as given
  }
  // Other interfaces never touch the phone book; failures keep the note in front.
  plugins->reply = "ok";
  auto t = handle();
  t.plugin_tools = plugins;
  const size_t before = plugins->recorded().size();
  EXPECT_EQ(t.channel_call("c1", "list_contacts", Json{{"name", "Ali"}, {"handle", "09123456789"}}), "called list_contacts");
  EXPECT_EQ(plugins->recorded().size(), before);
  // Now the phone save works and the app's import fails. The answer carries both lines, so the
  // reader learns that the contact is on the phone although the channel call failed.
  store_->fail_deliveries = true;
  EXPECT_EQ(t.channel_call("c1", "add_contact", Json{{"name", "Ali"}, {"handle", "09123456789"}}),
            "phone-book: saved 'Ali' on the paired phone (ok) — continuing with the app import.\nError: channel 'c1' is "
            "disabled");
}

TEST_F(ChannelToolsTest, APhoneThatNeverAnswersTimesOutAndTheCallGoesOn) {
  auto plugins = std::make_shared<testing_support::RecordingPlugins>();
  // The save now blocks until release() is called, as with a phone that does not respond.
  plugins->hang = true;
  // Time on this clock moves only when the test advances it, so the thirty-second limit is reached
  // without waiting for it. The clock, the note and the flag are declared before the thread and
  // used by it through references, so they must stay alive until the join.
  core::ManualClock clock;
  std::string note;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    // The note is a plain string because the test reads it only after the join. The flag has to be
    // atomic, since the loop below polls it while this thread still runs.
    note = tools::channels::phonebook_save_first(plugins, Json{{"name", "Ali"}, {"handle", "09123456789"}}, clock);
    done = true;
  });
  // Advance once the save is waiting, until it has given up.
  for (int i = 0; i < 2000 * testing_support::kTimeScale && !done; ++i) {
    // One step of 31 seconds passes the 30-second limit. Advancing before anyone waits would be
    // wasted, as the save would then count its thirty seconds from the later time, hence the look
    // at waiters() first.
    if (clock.waiters() > 0) clock.advance(std::chrono::seconds(31));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  plugins->release();  // before the join: a save that never gave up ends now, and the test fails
  caller.join();
  EXPECT_EQ(note, "phone-book: save timed out after 30s (device unreachable?) — continuing with the app import.");
  // An Arabic 3, a Persian 4 and an ASCII 5 come out as "345"; letters, blanks and the dash are
  // dropped.
  EXPECT_EQ(tools::channels::phone_digits("a٣b۴ 5-"), "345");
}

TEST_F(ChannelToolsTest, AFileAChannelCallSendsIsJudgedAsARead) {
  // Two sibling folders: `work` is the run's own, and "../other/secret.txt" leads out of it to the
  // second.
  const fs::path work = dir() / "work", other = dir() / "other";
  fs::create_directories(work);
  fs::create_directories(other);
  std::ofstream(other / "secret.txt") << "keep";
  std::ofstream(work / "report.pdf") << "pdf";
  // handle() passes an empty context, while the guard needs a working folder to judge paths
  // against, so this test builds its own handles.
  auto run = [&](guard::Policy p) {
    tools::ToolContext ctx;
    ctx.workdir = work;
    tools::Tools t(ctx, questions_, app_, sid_, "msg-1");
    t.policy = p;
    t.guard = std::make_shared<const guard::Guard>();
    t.channel_store = store_;
    t.channel_delivery = store_;
    return t;
  };
  // The same outside file is given as an absolute and as a relative path, under each of three
  // argument names. All six combinations must be refused, so neither the spelling nor the name
  // gets around the check.
  for (const std::string& path : {(other / "secret.txt").string(), std::string("../other/secret.txt")})
    for (const char* key : {"file_path", "path", "file"}) {
      // bob is trusted on c1, so the refusal is about the file and not the recipient: trust in a
      // person does not extend to what is read for them.
      std::string answer = run(guard::Policy::Deny).channel_call("c1", "send_file", Json{{"to", "bob"}, {key, path}});
      EXPECT_TRUE(answer.starts_with("⛔ the guard refused")) << key << " " << path << ": " << answer;
    }
  EXPECT_TRUE(store_->deliveries().empty());
  // Inside the run's folder the call goes on with the path resolved there.
  run(guard::Policy::Deny).channel_call("c1", "send_file", Json{{"to", "bob"}, {"file_path", "report.pdf"}});
  auto d = store_->deliveries();
  ASSERT_EQ(d.size(), 1u);
  // The interface receives the full path and not the "report.pdf" that was given, so the file it
  // opens is the one the guard judged.
  EXPECT_EQ(d[0].args["file_path"], (work / "report.pdf").string());
}

TEST_F(ChannelToolsTest, WorkspaceCallsGoToTheWorkspaceAfterTheGuardJudgesTheirPaths) {
  const fs::path work = dir() / "work", other = dir() / "other";
  fs::create_directories(work);
  fs::create_directories(other);
  std::ofstream(other / "x.txt") << "keep";
  // Registers `other` as the folder of a second workspace. Its id is used below to address that
  // workspace from a run that works in `work`.
  const std::string ws = app_->workspaces.with([&](stores::workspaces::WorkspaceStore& s) {
    return s.create_workspace_for("Other", other.string(), "default").id;
  });
  auto caps = std::make_shared<testing_support::RecordingWorkspaceCaps>();
  // The recording channels are attached as the delivery only to show at the end that workspace
  // calls did not go there.
  auto run = [&](guard::Policy p) {
    tools::ToolContext ctx;
    ctx.workdir = work;
    tools::Tools t(ctx, questions_, app_, sid_, "msg-1");
    t.policy = p;
    t.guard = std::make_shared<const guard::Guard>();
    t.workspace_interfaces = caps;
    t.channel_delivery = store_;
    return t;
  };

  // Under deny, another workspace's folder is outside this run's: refused, the interface not called.
  for (const auto& [iface, args] : std::vector<std::pair<std::string, Json>>{
           {"delete", Json{{"path", "x.txt"}}},
           {"write_file", Json{{"path", (other / "y.txt").string()}, {"content", "z"}}},
           {"edit", Json{{"path", "../other/x.txt"}}},
           {"read", Json{{"path", "x.txt"}}},
           {"list", Json::object()}}) {
    // The relative "x.txt" is judged against the folder of the addressed workspace. Taken against
    // the run's own folder it would count as inside and pass. "list" has no path at all, and is
    // refused because the workspace's folder itself is outside.
    std::string answer = run(guard::Policy::Deny).channel_call("workspace:" + ws, iface, args);
    EXPECT_TRUE(answer.starts_with("⛔ the guard refused")) << iface << ": " << answer;
    EXPECT_NE(answer.find("outside this workspace"), std::string::npos) << answer;
  }
  EXPECT_TRUE(caps->calls.empty());
  EXPECT_TRUE(fs::exists(other / "x.txt"));

  // Inside the run's folder, and under allow, the call goes through unchanged.
  EXPECT_EQ(run(guard::Policy::Deny).channel_call("workspace:w9", "read", Json{{"path", (work / "a.txt").string()}}),
            "ran read");
  // Under Allow the same deletion that was refused above reaches the interface.
  EXPECT_EQ(run(guard::Policy::Allow).channel_call("workspace:" + ws, "delete", Json{{"path", "x.txt"}}), "ran delete");
  EXPECT_EQ(run(guard::Policy::Allow).channel_call("workspace:", "find", Json{{"query", "q"}}), "ran find");
  ASSERT_EQ(caps->calls.size(), 3u);
  const Json read_args = Json{{"path", (work / "a.txt").string()}};
  EXPECT_EQ(caps->calls[0], "w9 read " + read_args.dump());
  // The path arrives as "x.txt", just as it was written, while a file sent over a channel arrives
  // with its full path.
  EXPECT_EQ(caps->calls[1], ws + R"( delete {"path":"x.txt"})");
  // The id is whatever follows "workspace:", here nothing, so the recorded line begins with the
  // blank that separates id and interface.
  EXPECT_EQ(caps->calls[2], R"( find {"query":"q"})");  // an empty workspace id
  EXPECT_TRUE(store_->deliveries().empty());  // never the connector manager
}

// ---- room posts ----

TEST_F(ChannelToolsTest, RoomPostsGoLiveThroughTheRunnerOrAsASilentNote) {
  // The text is checked before the room: g1 does not exist yet, and still the complaint is about
  // the text.
  EXPECT_EQ(handle().group_message_post("g1", " \n "), "Error: text is required");
  // No rooms have been set for this handle, which gives the ordinary unknown-group error with an
  // empty list.
  EXPECT_EQ(handle().group_message_post("g1", "hi"), "Error: unknown group 'g1'. Rooms that exist: (none)");
  rooms({{"g1", "Sales", false}, {"g2", "Ops", false}});
  EXPECT_EQ(handle().group_message_post("zz", "hi"), "Error: unknown group 'zz'. Rooms that exist: g1 (Sales), g2 (Ops)");

  // Without a runner: a silent system note, authored by nobody in particular.
  EXPECT_EQ(handle().group_message_post("g1", " hi "), "Logged into group 'g1' (no live fan-out in this context).");
  ASSERT_EQ(office_->notes.size(), 1u);
  // The text keeps its outer blanks; trimming serves only to find out whether it is empty. The
  // meta has all three fields even though the session is bound to nothing.
  EXPECT_EQ(office_->notes[0], R"(g1 |  hi  | {"peer":"","peer_title":"","channel":""})");

  std::vector<std::string> ran;
  auto t = handle();
  // The runner writes to `ran` by reference, which works because `ran` is declared before the
  // handle and outlives it. It fails for g2 alone, so one handle shows both outcomes.
  t.group_runner = std::make_shared<const tools::GroupRunner>(
      [&](const std::string& g, const std::string& text, const std::string& author, const Json& meta)
          -> core::Result<std::string> {
        ran.push_back(g + " | " + text + " | " + author + " | " + meta.dump());
        if (g == "g2") return core::fail("group 'g2' is disabled");
        return std::string("ok");
      });
  EXPECT_EQ(t.group_message_post("g1", "hello"),
            "Posted into group 'g1'. Its members pick it up from here — do not reply to the sender beyond a short "
            "acknowledgment.");
  // The handle already exists, and its next post must carry this binding.
  bind("c1", "peer7", "Ana");
  EXPECT_EQ(t.group_message_post("g2", "again"), "Error: group 'g2' is disabled");
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], R"(g1 | hello | secretary | {"peer":"","peer_title":"","channel":""})");
  // The author is the peer id of the bound conversation and the title travels only in the meta.
  // Without a binding, as in the entry before, the author is "secretary".
  EXPECT_EQ(ran[1], R"(g2 | again | peer7 | {"peer":"peer7","peer_title":"Ana","channel":"c1"})");
  // Still the one note from before the runner was set: a post that the runner refuses is reported
  // as an error and does not fall back to a silent note.
  EXPECT_EQ(office_->notes.size(), 1u);
}

// ---- channel resolution, ignore and unignore ----

TEST_F(ChannelToolsTest, ChannelWordsResolveToOneChannelOrTheBoundOne) {
  // A store of its own, because c1 and c2 of the fixture would otherwise appear in the list of
  // connected channels.
  auto s = std::make_shared<RecordingChannels>();
  for (const char* id : {"secretary-bale", "Shop-Eitaa", "x-rubika", "y-rubika", "bale"}) s->add(channel(id));
  s->add(channel("web1", {}, "Divar"));
  // An exact id wins first, so "bale" is not confused with "secretary-bale". Next comes a single
  // channel whose id ends in a dash and the word, or whose web application has that name. "rubika"
  // fits both x-rubika and y-rubika, so no choice is made and the bound channel is taken if it
  // exists.
  struct Case {
    const char* given;
    const char* bound;
    const char* want;  // nullptr: the unknown-channel error
  } cases[] = {
      {"bale", "", "bale"},                   // an existing id is used as written
      {" /EITAA/ ", "", "Shop-Eitaa"},        // "-" + the needle, in any case
      {"divar", "", "web1"},                  // the web application
      {"rubika", "", nullptr},                // two candidates
      {"rubika", "bale", "bale"},             // ... then the bound channel
      {"rubika", "gone", nullptr},            // a bound channel that does not exist
      {"", "x-rubika", "x-rubika"},
  };
  for (const auto& c : cases) {
    // The result has to be carried out of the callback that runs under the store's lock. It starts
    // as a failure, so a callback that did not run could not pass for a success.
    core::Result<std::string> r = core::fail("unset");
    s->with_locked([&](tools::LockedChannels& l) { r = tools::channels::resolve_ignore_channel(l, c.given, c.bound); });
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.given << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.given;
    } else {
      ASSERT_FALSE(r.ok()) << c.given;
      // The error repeats the word as it was given and lists the ids in byte order, capitals
      // first, not in the order they were added.
      EXPECT_EQ(r.error().message, "Error: unknown channel '" + std::string(c.given) +
                                       "' (connected: Shop-Eitaa, bale, secretary-bale, web1, x-rubika, y-rubika). Call "
                                       "channel(operation='list') to see the real channel ids.");
    }
  }
}

TEST_F(ChannelToolsTest, IgnoreTakesTheBoundSenderSavesOnceAndAnnounces) {
  store_->add(channel("secretary-bale"));
  auto t = handle();
  // Nothing is bound yet, so a blank peer has no sender to stand for and is an error. After the
  // bind() below the same blank means u-77.
  EXPECT_EQ(t.channel_ignore("c1", "  ", ""), "Error: peer id is required");
  bind("secretary-bale", "u-77", " Ana Bell ");

  // An empty peer in a conversation ignores the bound sender under the bound title.
  EXPECT_EQ(t.channel_ignore("bale", "", ""),
            "Peer 'u-77' is now ignored on 'secretary-bale'. (Note: 'bale' was resolved to channel 'secretary-bale'.) "
            "Their messages will no longer reach the office (restore with channel(operation='unignore') or from the "
            "inbox's ignored list).");
  auto list = store_->ignored("secretary-bale");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].peer, "u-77");
  EXPECT_EQ(list[0].title, "Ana Bell");
  // Counts the saves of the store. Together with the checks further down it shows that a repeated
  // ignore writes nothing.
  EXPECT_EQ(store_->puts(), 1);
  EXPECT_EQ(announced(1), std::vector<std::string>{R"(channels channels.updated {"channel":"secretary-bale"})"});

  // The display name in another case means the bound sender too: already there, nothing saved.
  EXPECT_EQ(t.channel_ignore("", "ANA BELL", ""), "Peer 'u-77' was already ignored on 'secretary-bale'.");
  // The sender's own id leads to the same entry. The title "x" does not replace the stored one,
  // since nothing is saved.
  EXPECT_EQ(t.channel_ignore("secretary-bale", "u-77", "x"), "Peer 'u-77' was already ignored on 'secretary-bale'.");
  EXPECT_EQ(store_->puts(), 1);

  // Someone else stays who they are; words that name no channel mean the bound one.
  EXPECT_EQ(t.channel_ignore("", " spam-bot ", " Bot "),
            "Peer 'spam-bot' is now ignored on 'secretary-bale'. (Note: '' was resolved to channel 'secretary-bale'.) "
            "Their messages will no longer reach the office (restore with channel(operation='unignore') or from the "
            "inbox's ignored list).");
  // New entries go to the end of the list, and the title " Bot " is stored without its blanks.
  EXPECT_EQ(store_->ignored("secretary-bale")[1].title, "Bot");
  EXPECT_EQ(store_->puts(), 2);
  EXPECT_EQ(announced(2).size(), 2u);
  // The binding has to go first: while it stood, an unknown word such as "nowhere" would have been
  // taken to mean the bound channel.
  bind("", "", "");
  EXPECT_EQ(t.channel_ignore("nowhere", "x", ""),
            "Error: unknown channel 'nowhere' (connected: c1, c2, secretary-bale). Call channel(operation='list') to "
            "see the real channel ids.");
  // A missing event cannot be waited for, so an unwanted announcement gets a short while to show
  // up. If the pause is too short a fault may slip through, but the test does not fail without
  // cause.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(events_->seen().size(), 2u);
  EXPECT_EQ(store_->puts(), 2);
}

TEST_F(ChannelToolsTest, UnignoreFindsTheEntryInThreeTiers) {
  // A successful case removes entries, so each one starts from a new store. handle() must follow
  // fill(), or the handle would work on the store of the case before.
  auto fill = [&] {
    store_ = std::make_shared<RecordingChannels>();
    auto ch = channel("c1");
    // An entry holds the peer, the title, the time and the aliases. The names overlap on purpose:
    // "Robert" is an alias of bob and also, in lower case, a peer further down, while "BOB" is an
    // alias of bobby.
    ch.ignore = {{"@Ann-1", "Ann", "t1", {}},      {"bob", "Twin", "t2", {"Robert"}}, {"robert", "", "t3", {}},
                 {"carl", "Twin", "t4", {}},       {"dan", " Dan D ", "t5", {}},      {"bobby", "", "t6", {"BOB"}}};
    store_->add(ch);
  };
  const std::string all = "@Ann-1 (Ann), bob (Twin), robert, carl (Twin), dan (Dan D), bobby";
  // Removal goes by the peer that was found, not by the word that was typed. " ROBERT " finds bob
  // through his alias; then bob goes, and bobby with him because of the alias BOB, while the entry
  // robert stays. A title counts only if a single entry has it, so "twin", shared by bob and carl,
  // finds nobody.
  struct Case {
    const char* peer;
    std::string answer;
    std::vector<std::string> left;
  } cases[] = {
      // The exact peer; every entry of that sender goes (bobby is bob by alias).
      {"bob", "Peer 'bob' is no longer ignored on 'c1'. Their messages will reach the office again.",
       {"@Ann-1", "robert", "carl", "dan"}},
      // By key, peer or alias, the first entry in list order: bob, listed as Robert too.
      {" ROBERT ", "Peer 'bob' is no longer ignored on 'c1'. Their messages will reach the office again.",
       {"@Ann-1", "robert", "carl", "dan"}},
      {"ann 1", "Peer '@Ann-1' is no longer ignored on 'c1'. Their messages will reach the office again.",
       {"bob", "robert", "carl", "dan", "bobby"}},
      // By its one display name.
      {"dan d", "Peer 'dan' is no longer ignored on 'c1'. Their messages will reach the office again.",
       {"@Ann-1", "bob", "robert", "carl", "bobby"}},
      // Two entries share the title; an unknown sender.
      {"twin", "Error: 'twin' is not on the ignore list of 'c1'. Ignored senders there: " + all,
       {"@Ann-1", "bob", "robert", "carl", "dan", "bobby"}},
      {"zed", "Error: 'zed' is not on the ignore list of 'c1'. Ignored senders there: " + all,
       {"@Ann-1", "bob", "robert", "carl", "dan", "bobby"}},
  };
  for (const auto& c : cases) {
    fill();
    auto t = handle();
    EXPECT_EQ(t.channel_unignore("c1", c.peer), c.answer) << c.peer;
    std::vector<std::string> left;
    for (const auto& e : store_->ignored("c1")) left.push_back(e.peer);
    EXPECT_EQ(left, c.left) << c.peer;
    // One save per successful call, even where two entries leave the list, and none when the
    // sender was not found.
    EXPECT_EQ(store_->puts(), c.answer.starts_with("Error") ? 0 : 1) << c.peer;
  }
  fill();
  EXPECT_EQ(handle().channel_unignore("c1", " "),
            "Error: peer is required (the ignored sender's id or display name — call channel(operation='ignore_list') "
            "to see them)");
  // Four of the six cases remove something and announce it. The two failures and the blank peer
  // stay silent, and the recorder has counted across all the replaced stores.
  EXPECT_EQ(announced(4).size(), 4u);
}

TEST_F(ChannelToolsTest, IgnoreListsAndTheCompactLine) {
  auto t = handle();
  // A blank channel asks about all channels, and with no entries anywhere the answer is a
  // sentence. A channel asked for by name gives JSON even when its list is empty, as the next
  // check shows.
  EXPECT_EQ(t.channel_ignore_list(" "), "No senders are currently ignored on any channel.");
  EXPECT_EQ(t.channel_ignore_list("c2"), "{\n  \"channel\": \"c2\",\n  \"ignored\": []\n}");
  EXPECT_EQ(t.channel_ignore_list("zz"),
            "Error: unknown channel 'zz' (connected: c1, c2). Call channel(operation='list') to see the real channel ids.");
  auto b = channel("b0");
  b.ignore = {{"x", " X ", "t1", {}}, {"y", "", "t2", {"yy"}}};
  store_->add(b);
  // The compact line shows each peer with its trimmed title in brackets, or the peer alone when
  // there is no title. Times and aliases are left out.
  EXPECT_EQ(tools::channels::compact_ignore_list(b), "x (X), y");
  EXPECT_EQ(tools::channels::compact_ignore_list(channel("none")), "(none)");
  // c1 and c2 have no entries and are missing from the overall list. Here the title keeps its
  // blanks, unlike in the compact line, and the aliases are again left out.
  Json all = Json::parse(t.channel_ignore_list(""));
  EXPECT_EQ(all.dump(),
            R"({"channels":[{"channel":"b0","ignored":[{"peer":"x","title":" X ","at":"t1"},{"peer":"y","title":"","at":"t2"}]}]})");

  // The text is the pretty JSON of the entries, whatever the names hold.
  auto odd = channel("odd");
  // Quotes, a backslash, control characters, Persian text and an emoji: the kinds of characters
  // where hand-made JSON would most easily differ from the library's.
  odd.ignore = {{"q\"b\\s", "tab\there\x01\x1f\x7f", "nl\nfeed\f\b\r", {}}, {"علی", "😀", "", {}}};
  store_->add(odd);
  // The expected text comes from the JSON library itself, which ties the tool's output to dump(2)
  // down to escapes and indentation.
  Json one = Json::object();
  one["channel"] = "odd";
  one["ignored"] = tools::channels::ignore_entries_json(odd.ignore);
  EXPECT_EQ(t.channel_ignore_list("odd"), one.dump(2));
  Json every = Json::object();
  every["channels"] = Json::array();
  for (const auto& ch : {b, odd}) {
    Json o = Json::object();
    o["channel"] = ch.id;
    o["ignored"] = tools::channels::ignore_entries_json(ch.ignore);
    every["channels"].push_back(o);
  }
  EXPECT_EQ(t.channel_ignore_list(""), every.dump(2));
  auto broken = channel("broken");
  // The byte 0xff does not occur in valid UTF-8, and the JSON library refuses to write such a
  // string. The tool must turn that into an error text, and one such entry also fails the list of
  // all channels.
  broken.ignore = {{"bad\xff", "", "", {}}};
  store_->add(broken);
  EXPECT_EQ(t.channel_ignore_list("broken"), "Error: failed to render the ignore list");
  EXPECT_EQ(t.channel_ignore_list(""), "Error: failed to render the ignore list");
  // Starts over without the broken channel. The handle is made again below, because the old one
  // still holds the old store.
  store_ = std::make_shared<RecordingChannels>();
  store_->add(b);
  store_->add(channel("c1"));
  store_->add(channel("c2"));
  t = handle();

  // Only the id and the connector are listed; the ignored senders of b0 do not show up here.
  EXPECT_EQ(t.list_channels(),
            "{\n  \"channels\": [\n    {\n      \"id\": \"b0\",\n      \"connector\": \"bale\"\n    },\n    {\n      \"id\": "
            "\"c1\",\n      \"connector\": \"bale\"\n    },\n    {\n      \"id\": \"c2\",\n      \"connector\": \"bale\"\n    "
            "}\n  ]\n}");
  tools::Tools bare({}, questions_, app_, sid_, "msg-1");
  // Without a channel store the listing is simply empty, while naming a channel, as in the next
  // check, is an error.
  EXPECT_EQ(bare.list_channels(), "{\n  \"channels\": []\n}");
  EXPECT_EQ(bare.channel_ignore("c1", "x", ""),
            "Error: unknown channel 'c1' (connected: no channels are connected). Call channel(operation='list') to see "
            "the real channel ids.");
}

// ---- publishing ----

TEST_F(ChannelToolsTest, PublishingGoesOntoTheFeedOfTheBoundChannel) {
  auto t = handle();
  // Blank text is refused before the binding is looked at; this session has none, and the answer
  // does not mention it.
  EXPECT_EQ(t.secretary_publish("  "), "Error: text is required");
  EXPECT_EQ(t.secretary_publish("news"),
            "Error: this session has no channel bound — publishing only works while handling an inbound message.");
  store_->add(channel("secretary-eitaa"));
  store_->add(channel("secretary-web", {}, "divar"));
  // The feed is "secretary_" followed by the web application if the channel has one, as with
  // secretary-web and divar, otherwise by the channel id without a leading "secretary-". An id
  // without that prefix is kept whole, and "secretary-" alone leaves nothing after the underscore.
  // The last two channels are not in the store, and publishing works all the same.
  struct Case {
    const char* bound;
    const char* feed;
  } cases[] = {{"secretary-eitaa", "secretary_eitaa"}, {"secretary-web", "secretary_divar"},
               {"telegram-main", "secretary_telegram-main"}, {"secretary-", "secretary_"}};
  for (const auto& c : cases) {
    bind(c.bound, "p1", "Pat");
    EXPECT_EQ(t.secretary_publish(" news "), "Published onto the filtered feed '" + std::string(c.feed) +
                                                  "'. Every group whose input listens there received it.");
    auto p = store_->published().back();
    EXPECT_EQ(p.channel, c.feed);
    // The text goes out with its outer blanks, which count only in the test for emptiness.
    EXPECT_EQ(p.text, " news ");
    EXPECT_EQ(p.peer, "p1");
    EXPECT_EQ(p.peer_title, "Pat");
    // Only the shape of the id is checked: twelve characters, a dash and at least one more. The
    // length is tested first, so the index is in range.
    EXPECT_EQ(p.message_id.size() > 13 && p.message_id[12] == '-', true) << p.message_id;
  }
}

}  // namespace
