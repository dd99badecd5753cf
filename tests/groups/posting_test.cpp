// Posting into rooms through the application's registered store: the checks, the stored
// message and the room's updated_at, the events on the bus, the chain rule as the member
// round sees it, system notes, a transcript that cannot be written, and the template and
// path helpers.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/groups/groups.hpp"
#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "groups/out.hpp"
#include "groups/run/tasks.hpp"
#include "tools/channel_seams.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using groups::types::Group;

class PostingTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    store_ = groups::out::store_of(*app_);
    ASSERT_TRUE(store_);
  }
  void save(const std::string& id, std::vector<std::string> members = {"anna", "bea"}, bool enabled = true) {
    Group g;
    g.id = id;
    g.title = "Room";
    g.members = std::move(members);
    g.enabled = enabled;
    g.updated_at = "2020-01-01T00:00:00+00:00";
    std::lock_guard lock(*store_->lock());
    ASSERT_TRUE(store_->save(g).ok());
  }
  // Posts and tells whether the members' round was started: a round asks once for the
  // room's turn lock (its members have no staff records, so nothing else does).
  std::pair<core::Result<groups::types::GroupMessage>, bool> post(const std::string& id, const std::string& role,
                                                                  Json meta = nullptr) {
    const uint64_t before = store_->turn_lock(id)->requests();
    auto r = groups::out::post_message(st_, id, role, "me", "hello", std::move(meta));
    EXPECT_TRUE(groups::run::wait_idle(std::chrono::seconds(10) * testing_support::kTimeScale));
    return {std::move(r), store_->turn_lock(id)->requests() > before};
  }

  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::shared_ptr<groups::types::GroupStore> store_;
};

TEST_F(PostingTest, TheChainRuleDecidesTheMembersRound) {
  save("r");
  struct Step {
    const char* role;
    Json meta;
    bool round;
  };
  const Step steps[] = {
      {"admin", nullptr, true},
      {"staff", nullptr, true},
      {"staff", Json{{"silent", true}}, true},  // a member's silence does not count
      {"staff", nullptr, false},                // the third member post in a row
      {"admin", Json{{"silent", true}}, false},
      {"staff", nullptr, false},  // a silent outside post did not reset the count
      {"channel", Json{{"silent", "true"}}, true},
      {"visitor", nullptr, false},
      {"trigger", nullptr, true},
  };
  for (const auto& s : steps) {
    auto [r, round] = post("r", s.role, s.meta);
    ASSERT_TRUE(r.ok()) << s.role;
    EXPECT_EQ(round, s.round) << s.role << " " << s.meta.dump();
  }
  save("empty", {});
  EXPECT_FALSE(post("empty", "admin").second);
  std::lock_guard lock(*store_->lock());
  EXPECT_EQ(store_->list_messages("r").size(), std::size(steps));
}

TEST_F(PostingTest, ChecksStoredMessageAndEvents) {
  save("r");
  save("off", {"anna"}, false);
  auto room_rx = app_->bus().subscribe("group:r");
  auto global_rx = app_->bus().subscribe_global();
  auto [r, round] = post("r", "admin", Json{{"k", 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->group_id, "r");
  EXPECT_EQ(r->role, "admin");
  EXPECT_EQ(r->author, "me");
  EXPECT_EQ(r->id.size(), 12u);
  {
    std::lock_guard lock(*store_->lock());
    EXPECT_EQ(store_->get("r")->updated_at, r->created_at);
    ASSERT_EQ(store_->list_messages("r").size(), 1u);
    EXPECT_EQ(store_->list_messages("r")[0], *r);
  }
  auto e = room_rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "group.message.new");
  EXPECT_EQ(e->properties, r->to_json());
  EXPECT_FALSE(room_rx.try_recv());
  int global = 0;
  for (auto g = global_rx.try_recv(); g.kind == decltype(g)::Kind::Value; g = global_rx.try_recv())
    if (g.value->type == "group.message.new") ++global;
  EXPECT_EQ(global, 2);

  EXPECT_EQ(post("nope", "admin").first.error().message, "group 'nope' not found");
  EXPECT_EQ(post("off", "admin").first.error().message, "group 'off' is disabled");
  EXPECT_EQ(post("off", "System").first.error().message, "group 'off' is disabled");
  EXPECT_TRUE(post("off", "system").first.ok());
  EXPECT_FALSE(room_rx.try_recv());
}

TEST_F(PostingTest, SystemNotesAreSilentAndLeaveTheRoomAlone) {
  save("r");
  auto rx = app_->bus().subscribe("group:r");
  auto note = groups::out::post_system_note(*app_, "r", "task added", Json{{"kind", "task"}, {"silent", false}});
  ASSERT_TRUE(note);
  EXPECT_EQ(note->meta.dump(), R"({"kind":"task","silent":true})");
  EXPECT_EQ(note->role, "system");
  EXPECT_EQ(note->author, "system");
  EXPECT_TRUE(groups::out::post_system_note(*app_, "r", "plain", nullptr)->meta.is_null());
  {
    std::lock_guard lock(*store_->lock());
    EXPECT_EQ(store_->get("r")->updated_at, "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(store_->chain_count("r"), 0u);
  }
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  // A room that does not exist gets its transcript all the same; the tools' seam answers too.
  auto tools = groups::out::groups_of(*app_);
  ASSERT_TRUE(tools && tools->office);
  EXPECT_TRUE(tools->office->post_system_note("ghost", "note", Json::object()).ok());
  std::lock_guard lock(*store_->lock());
  EXPECT_EQ(store_->list_messages("ghost").at(0).meta.dump(), R"({"silent":true})");
}

// A transcript that cannot be appended to loses no message silently: the post fails with
// the store's reason, and nothing is announced or started.
TEST_F(PostingTest, AFailedAppendIsReportedAndAnnouncesNothing) {
  save("r");
  fs::create_directories(store_->messages_path("r"));
  auto rx = app_->bus().subscribe("group:r");
  auto global_rx = app_->bus().subscribe_global();
  auto [r, round] = post("r", "admin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("cannot open group log: ", 0), 0u) << r.error().message;
  EXPECT_FALSE(round);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_NE(global_rx.try_recv().kind, decltype(global_rx.try_recv())::Kind::Value);
  EXPECT_FALSE(groups::out::post_system_note(*app_, "r", "n", nullptr));
  std::lock_guard lock(*store_->lock());
  EXPECT_EQ(store_->get("r")->updated_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(store_->chain_count("r"), 0u);
}

TEST(GroupRender, Placeholders) {
  const Json vars{{"peer", "@bob"}, {"n", 5}, {"obj", {{"a", 1}}}, {"list", {1, "x"}}, {"a.b", "dot"},
                  {"a", {{"b", "member"}}}};
  const std::pair<const char*, const char*> cases[] = {
      {"hi ${peer}!", "hi @bob!"},   {"${  peer\t}", "@bob"},          {"[${missing}]", "[]"},
      {"${n}", "5"},                 {"${obj}", R"({"a":1})"},         {"${list}", R"([1,"x"])"},
      {"${a.b}", "dot"},             {"${}", "${}"},                   {"${peer", "${peer"},
      {"$${peer}}", "$@bob}"},       {"no placeholders", "no placeholders"},
  };
  for (const auto& [tmpl, want] : cases) EXPECT_EQ(groups::out::render(tmpl, vars), want) << tmpl;
  EXPECT_EQ(groups::out::render("a${peer}b", Json::array({1})), "ab");
}

TEST_F(PostingTest, ResolveAgainstTheWorkspaceFolder) {
  auto ws = app_->workspaces.with([&](stores::workspaces::WorkspaceStore& w) {
    return w.create_workspace_for("w", (dir() / "work").string(), "default");
  });
  auto bare = app_->workspaces.with(
      [&](stores::workspaces::WorkspaceStore& w) { return w.create_workspace_for("bare", "", "default"); });
  EXPECT_EQ(groups::out::resolve(*app_, ws.id, "in/x.txt"), (dir() / "work" / "in/x.txt").string());
  EXPECT_EQ(groups::out::resolve(*app_, ws.id, "/abs/y"), "/abs/y");
  EXPECT_EQ(groups::out::resolve(*app_, "nope", "in"), "./in");
  EXPECT_EQ(groups::out::resolve(*app_, bare.id, "in"), "./in");
  EXPECT_EQ(groups::out::resolve(*app_, "nope", "/abs"), "/abs");
}

}  // namespace

namespace {

// The registered rooms carry the directory the channel tools read: titles and automatic output
// straight from the stored rooms, nothing for a name that is no plain room id.
TEST_F(PostingTest, TheRegisteredRoomDirectoryReadsTheStore) {
  auto groups = app_->services.get<tools::Groups>(app_state::service_name::groups);
  ASSERT_TRUE(groups && groups->rooms);
  save("r");
  {
    Group g;
    g.id = "out";
    g.title = "Outbox";
    g.auto_output = true;
    std::lock_guard lock(*store_->lock());
    ASSERT_TRUE(store_->save(g).ok());
  }
  std::lock_guard lock(*groups->lock);
  auto out = groups->rooms->get("out");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->title, "Outbox");
  EXPECT_TRUE(out->auto_output);
  EXPECT_FALSE(groups->rooms->get("../out"));
  EXPECT_FALSE(groups->rooms->get("missing"));
  std::vector<std::string> ids;
  for (const auto& r : groups->rooms->list_all()) ids.push_back(r.id + (r.auto_output ? "*" : ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"out*", "r"}));
}

TEST_F(PostingTest, GroupRunnerPostsAsChannelOnBehalfOfAnAgentRun) {
  save("r");
  save("off", {"anna"}, false);
  auto runner = api::groups::group_runner(st_);
  // A silent post is stored and announced but calls nobody.
  uint64_t before = store_->turn_lock("r")->requests();
  auto rx = app_->bus().subscribe("group:r");
  auto ok = runner("r", "from the peer", "peer-7", Json{{"silent", true}, {"peer", "peer-7"}});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(*ok, "");
  EXPECT_TRUE(groups::run::wait_idle(std::chrono::seconds(10) * testing_support::kTimeScale));
  EXPECT_EQ(store_->turn_lock("r")->requests(), before);
  auto stored = [&](const std::string& id) {
    std::lock_guard lock(*store_->lock());
    return store_->list_messages(id);
  };
  ASSERT_EQ(stored("r").size(), 1u);
  EXPECT_EQ(stored("r")[0].role, "channel");
  EXPECT_EQ(stored("r")[0].author, "peer-7");
  EXPECT_EQ(stored("r")[0].content, "from the peer");
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "group.message.new");
  // A plain post starts the members' round.
  before = store_->turn_lock("r")->requests();
  ASSERT_TRUE(runner("r", "again", "peer-7", Json::object()).ok());
  EXPECT_TRUE(groups::run::wait_idle(std::chrono::seconds(10) * testing_support::kTimeScale));
  EXPECT_GT(store_->turn_lock("r")->requests(), before);
  // Refusals: a disabled room stores nothing; an id that names no file touches nothing.
  auto off = runner("off", "x", "p", Json::object());
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message, "group 'off' is disabled");
  EXPECT_TRUE(stored("off").empty());
  for (const char* bad : {"..", "a/b", ""}) {
    auto r = runner(bad, "x", "p", Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::string("group '") + bad + "' not found");
  }
}

}  // namespace
