// Parallel subagents through the real manager: the fake provider scripts the orchestrator's
// `subagent` tool calls and the subagent's own file write; the proposals are then listed,
// accepted, rejected and cancelled over HTTP, on real git repositories.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <thread>
#include <mutex>
#include <regex>

#include "manager_fixture.hpp"
#include "stores/settings.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using testing_support::read_file;
using testing_support::write_file;
using Json = core::json::Json;
namespace fs = std::filesystem;

// Drives a real manager over HTTP while a scripted fake provider plays both the orchestrator and
// the subagent, then checks the HTTP replies, the proposal list and the git state of a temporary
// repository. The tests set the development mode and install the script before the manager starts,
// send a chat message that runs the orchestrator, and poll until its session and the proposals
// settle. The provider's callbacks run beside the test body, so the counters, queues and hold
// flags they share are guarded by mu_. A second fixture replaces the fixed script with queues of
// tool calls, for merges and for a killed manager.
std::string sh(const std::string& cmd) {
  std::string out;
  // stderr is discarded and the exit status is not returned, so a failed command looks like one
  // that printed nothing. Checks that need the status echo $? themselves.
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The arguments travel as JSON text inside the call, hence the dump().
FakeReply tool_call(const std::string& name, const Json& args) {
  return FakeReply::text("").with_tool_call(FakeToolCall{"c1", name, args.dump()});
}

class SubagentsManagerTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    repo_ = dir() / "repo";
    fs::create_directories(repo_);
    // The tests need a commit that worktrees can start from and a tracked file that can be edited.
    git("init -q -b main");
    write_file(repo_ / "README.md", "hello\n");
    git("add README.md");
    git("commit -q -m init");
  }
  std::string git(const std::string& args) {
    // The identity is given on each call, so commits work on a machine without git configuration.
    // args goes to the shell as it is, which lets a caller append a pipe, as the worktree count in
    // the kill test does.
    return sh("git -C '" + repo_.string() + "' -c user.name=t -c user.email=t@t " + args);
  }
  void set_development(const std::string& mode) {
    // The mode reaches the manager through the saved settings file, so this comes before
    // start_manager().
    stores::settings::SettingsStore settings(dir() / "config");
    settings.set_dev_mode(mode);
    settings.save();
  }
  // The orchestrator (whose task holds "ORCHESTRATE") calls `subagent` with `orchestrator`
  // once, then answers; a subagent writes hello.txt once (unless `hold` is set: then its
  // first step waits on the fake until the test lets it go), then answers.
  void script(Json orchestrator) {
    // Both agents talk to the same fake, so the request body tells them apart. The spawn arguments
    // are captured by value because the callback outlives this call.
    fake_.on_request([this, orchestrator](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (!is_agent_step(r)) return FakeReply::text("CONTINUE");
      // A unique_lock, because the wait below must release mu_: while a subagent is held, the
      // orchestrator's own steps still get the lock and its session can become idle.
      std::unique_lock g(mu_);
      if (r.body.find("ORCHESTRATE") != std::string::npos) {
        // Only the first step since the counter was last 0 spawns. A test sets it back to 0 to get
        // another spawn.
        if (orchestrated_++ == 0) return tool_call("subagent", orchestrator);
        return FakeReply::text("<final>Orchestrated.</final>");
      }
      if (hold_) {
        // Tells the test that the subagent's request is now in flight. The reply after the wait is
        // a plain answer, so a released subagent writes no file.
        held_ = true;
        cv_.notify_all();
        cv_.wait(g, [&] { return !hold_; });
        return FakeReply::text("<final>late</final>");
      }
      // written_++ stands last in the chain, so it counts only steps that passed the text checks.
      // With the task "Create hello.txt" the first step finds written_ at 0 and writes; the
      // following step gets the final answer.
      if (r.body.find("wrote hello") == std::string::npos && r.body.find("hello.txt") != std::string::npos &&
          r.body.find("Successfully") == std::string::npos && written_++ == 0)
        return tool_call("write_file", Json{{"path", "hello.txt"}, {"content", "hi\n"}});
      return FakeReply::text("<final>wrote hello</final>");
    });
  }
  std::string orchestrator_session() {
    return call("POST", "/api/sessions", Json{{"directory", repo_.string()}})["id"];
  }
  void orchestrate(const std::string& sid) {
    // A session is idle before its run as well as after it, so idle alone could pass too early; a
    // request beyond this count shows that the run began. The subagent may still be running when
    // this returns.
    const size_t before = fake_.requests().size();
    call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "ORCHESTRATE the work"}, {"model_id", "fake-model"},
                                   {"working_dir", repo_.string()}});
    ASSERT_TRUE(eventually([&] { return fake_.requests().size() > before && session_idle(sid); }));
  }
  Json proposals() { return call("GET", "/api/subagents/proposals")["proposals"]; }
  // Waits until every proposal has left "running"; the list then.
  Json settled() {
    Json list;
    // An empty list does not count as settled, or a poll before the spawn would pass. On a timeout
    // the failure is recorded and the last list polled is returned.
    EXPECT_TRUE(eventually([&] {
      list = proposals();
      for (const auto& p : list)
        if (p["status"] == "running") return false;
      return !list.empty();
    }));
    return list;
  }
  // Searches the raw request bodies, where a tool result is a string inside JSON; the texts passed
  // in therefore carry its escaping. Requiring ORCHESTRATE in the same body leaves out the
  // subagent's requests.
  bool orchestrator_saw(const std::string& text) {
    for (const auto& r : fake_.requests())
      if (r.body.find("ORCHESTRATE") != std::string::npos && r.body.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path repo_;
  // Guards the counters and flags below, and the step queues of the derived fixture.
  std::mutex mu_;
  std::condition_variable cv_;
  int orchestrated_ = 0, written_ = 0;
  bool hold_ = false, held_ = false;
};

// The task must name hello.txt, which script() looks for before it sends the write, and must not
// hold ORCHESTRATE, or the subagent would be answered as the orchestrator.
const Json kSpawn{{"operation", "spawn"}, {"task", "Create hello.txt"}, {"agent", "build"}};

TEST_F(SubagentsManagerTest, LinearDevelopmentRefusesTheSpawn) {
  set_development("linear");
  script(kSpawn);
  start_manager();
  orchestrate(orchestrator_session());
  // JSON may carry the arrow as an escape or as its UTF-8 bytes; either spelling passes.
  EXPECT_TRUE(orchestrator_saw("parallel development is disabled (Settings \\u2192 Development mode)") ||
              orchestrator_saw("parallel development is disabled (Settings \xE2\x86\x92 Development mode)"));
  EXPECT_EQ(proposals(), Json::array());
}

TEST_F(SubagentsManagerTest, SpawnRunAcceptAndReject) {
  set_development("parallel");
  script(kSpawn);
  start_manager();
  orchestrate(orchestrator_session());
  // The spawn answers while the subagent is still at work, so the tool result says running and not
  // ready.
  EXPECT_TRUE(orchestrator_saw("\\\"status\\\":\\\"running\\\""));
  Json list = settled();
  ASSERT_EQ(list.size(), 1u);
  Json p = list[0];
  ASSERT_EQ(p["status"], "ready") << p;
  EXPECT_EQ(p["diff_summary"], "A  hello.txt");
  const std::string id = p["id"];
  const std::string wt = p["worktree_path"];
  EXPECT_TRUE(std::regex_match(p["worktree_id"].get<std::string>(), std::regex("sub-[0-9a-f]{12}")));
  EXPECT_EQ(wt, (dir() / "subagents" / p["worktree_id"].get<std::string>()).string());
  // The worktree is registered with the user's repository and is not just a copied directory.
  EXPECT_NE(git("worktree list").find(wt), std::string::npos);

  Json session = call("GET", "/api/sessions/" + p["subagent_session"].get<std::string>());
  Json messages = session["messages"];
  // Stops here if the transcript is too short for the two messages read below.
  ASSERT_GE(messages.size(), 2u) << session;
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "Create hello.txt");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["mode"], "build");

  // A second ready proposal for the reject path.
  {
    // Both counters go back to 0: the first so that the orchestrator spawns again, the second so
    // that the new subagent writes its file and has a change to propose.
    std::lock_guard g(mu_);
    orchestrated_ = 0;
    written_ = 0;
  }
  orchestrate(orchestrator_session());
  list = settled();
  ASSERT_EQ(list.size(), 2u);
  // The newest proposal comes first, so index 0 is the second one, while id still names the first.
  const std::string other = list[0]["id"];

  // With an uncommitted edit of a tracked file the accept is refused and the edit survives.
  write_file(repo_ / "README.md", "my edit\n");
  auto refused = send("POST", "/api/subagents/proposals/" + id + "/accept", std::nullopt, 400);
  EXPECT_NE(refused.body.find("uncommitted changes"), std::string::npos) << refused.body;
  EXPECT_EQ(read_file(repo_ / "README.md"), "my edit\n");
  // Back to the committed content, so the tree has no edit left and the same proposal can now be
  // accepted.
  write_file(repo_ / "README.md", "hello\n");

  Json accepted = call("POST", "/api/subagents/proposals/" + id + "/accept", Json());
  ASSERT_EQ(accepted["ok"], true) << accepted;
  EXPECT_EQ(accepted["proposal"]["status"], "accepted");
  // rfind from position 0 that returns 0 means "starts with"; the rest of the subject is left
  // open.
  EXPECT_EQ(git("log -1 --format=%s refs/agent/branches/main").rfind("merge subagent " + id + " (", 0), 0u);
  // The accept moves both agent refs to the same commit, and the checks below find the merged file
  // in the user's tree as well.
  EXPECT_EQ(git("rev-parse refs/agent/workspace"), git("rev-parse refs/agent/branches/main"));
  EXPECT_EQ(accepted["commit"], git("rev-parse refs/agent/branches/main"));
  EXPECT_EQ(read_file(repo_ / "hello.txt"), "hi\n");
  EXPECT_FALSE(fs::exists(wt));
  // fsck reports through its exit status, so the shell prints it: "0" means the object store is
  // consistent after the merge.
  EXPECT_EQ(sh("git -C '" + repo_.string() + "' fsck >/dev/null 2>&1; echo $?"), "0");

  // A second accept is an error that names the current status, not a silent success.
  auto again = send("POST", "/api/subagents/proposals/" + id + "/accept", std::nullopt, 400);
  EXPECT_EQ(core::json::parse(again.body).value(),
            (Json{{"ok", false}, {"error", "proposal '" + id + "' is accepted (not ready)"}}));

  const std::string other_wt = list[0]["worktree_path"];
  const std::string other_ref = "refs/agent/worktrees/" + list[0]["worktree_id"].get<std::string>() + "/branches/work";
  // The feedback is trimmed, " fix it " becoming "fix it", and starts a retry: a new proposal that
  // points back to this one and whose task is the old task with the feedback appended.
  Json rejected = call("POST", "/api/subagents/proposals/" + other + "/reject", Json{{"feedback", " fix it "}});
  ASSERT_EQ(rejected["ok"], true) << rejected;
  EXPECT_EQ(rejected["proposal"]["status"], "rejected");
  EXPECT_EQ(rejected["proposal"]["feedback"], "fix it");
  EXPECT_EQ(rejected["retry"]["retry_of"], other);
  EXPECT_EQ(rejected["retry"]["status"], "running");
  EXPECT_EQ(rejected["retry"]["task"],
            "Create hello.txt\n\nFeedback from the orchestrator \u2014 revise your work accordingly:\nfix it");
  // The order of the reply's keys is part of the check. It is not alphabetical, so sorting the
  // keys would fail here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rejected.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "retry", "proposal"}));
  EXPECT_FALSE(fs::exists(other_wt));
  // With -q --verify a missing ref prints nothing, so the empty string means that the branch went
  // with its worktree.
  EXPECT_EQ(git("rev-parse -q --verify " + other_ref), "");
  // The retry is a live subagent, so let it end first. written_ is already 1, so it answers
  // without writing a file.
  settled();

  send("POST", "/api/subagents/proposals/x/reject", Json{{"feedback", "a"}}, 400);
  send("POST", "/api/subagents/proposals/" + other + "/reject", std::nullopt, 415, {"Content-Type: text/plain"});
}

TEST_F(SubagentsManagerTest, AbortingTheParentCancelsItsRunningSubagents) {
  set_development("parallel");
  // Set before the manager starts, so no callback can read it yet and no lock is needed.
  hold_ = true;
  script(kSpawn);
  start_manager();
  const std::string sid = orchestrator_session();
  orchestrate(sid);
  {
    std::unique_lock g(mu_);
    // The abort must hit a subagent whose model request is open, so wait until the callback has
    // parked. The predicate also covers the case where it parked before this wait.
    ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(20), [&] { return held_; }));
  }
  Json list = proposals();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]["status"], "running");
  const std::string wt = list[0]["worktree_path"];

  Json aborted = call("POST", "/api/sessions/" + sid + "/abort", Json::object());
  EXPECT_EQ(aborted["cancelled_subagents"], 1) << aborted;
  list = proposals();
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[0]["error"], "Cancelled by user");
  // The worktree is gone while the fake still holds the subagent's step, so the cancel does not
  // wait for the model's answer.
  EXPECT_FALSE(fs::exists(wt));

  {
    // Lets the parked step answer "late". The rest of the test shows that this answer cannot
    // revive the cancelled proposal.
    std::lock_guard g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  const std::string sub = list[0]["subagent_session"];
  // Subagent sessions stay out of the session list: read the session itself.
  EXPECT_TRUE(eventually([&] {
    Json got = call("GET", "/api/sessions/" + sub);
    // Accepts the session either wrapped in a "session" key or as the reply itself.
    const Json& s = got.contains("session") ? got["session"] : got;
    return s.value("state", "") == "idle";
  })) << call("GET", "/api/sessions/" + sub).dump().substr(0, 400);
  // Read again only after the subagent's session is idle, when the late answer has had its chance
  // to change the status.
  list = proposals();
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[0]["error"], "Cancelled by user");
}

TEST_F(SubagentsManagerTest, AgentCodeReachesTheSubagentTool) {
  set_development("parallel");
  fake_.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("CONTINUE");
    // The code block is sent until its own output shows up in a request, so no counter is needed.
    // The accept without an id gives the error looked for here.
    if (r.body.find("Error: no proposal") == std::string::npos)
      return FakeReply::text("<code>\nprint(subagent(\"list\"))\nprint(subagent(\"accept\"))\n</code>");
    return FakeReply::text("Done.");
  });
  start_manager();
  orchestrate(orchestrator_session());
  EXPECT_TRUE(orchestrator_saw("{\\\"proposals\\\":[]}"));
  EXPECT_TRUE(orchestrator_saw("Error: no proposal ''"));
}

// The main agent and subagents scripted step by step: a message holding "MAINWORK" runs the
// queued main-agent tool calls, "ORCHESTRATE" spawns one subagent, and the subagent runs the
// queued subagent tool calls; each then answers.
class SubagentAcceptTest : public SubagentsManagerTest {
 protected:
  void SetUp() override {
    SubagentsManagerTest::SetUp();
    // The link and the executable script are there to be left alone: a worktree or merge that lost
    // the link type or the mode bit would show them as changed.
    fs::create_symlink("README.md", repo_ / "link");
    write_file(repo_ / "script.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(repo_ / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
    write_file(repo_ / "shared.txt", "one\ntwo\nthree\n");
    git("add -A");
    git("commit -q -m tools");
    set_development("parallel");
    fake_.on_request([this](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (!is_agent_step(r)) return FakeReply::text("CONTINUE");
      std::lock_guard g(mu_);
      // A request with neither marker comes from the subagent, whose task "Do the part" holds none
      // of them.
      std::deque<Json>* queue = &sub_steps_;
      if (r.body.find("MAINWORK") != std::string::npos) {
        queue = &main_steps_;
      } else if (r.body.find("ORCHESTRATE") != std::string::npos) {
        if (orchestrated_++ == 0) return tool_call("subagent", Json{{"operation", "spawn"}, {"task", "Do the part"}, {"agent", "build"}});
        return FakeReply::text("<final>Orchestrated.</final>");
      }
      if (queue->empty()) return FakeReply::text("<final>done</final>");
      // Copied before the pop, which destroys the element. "tool" is then taken out, so the
      // remaining keys are exactly the tool's arguments.
      Json step = queue->front();
      queue->pop_front();
      std::string name = step["tool"];
      step.erase("tool");
      return tool_call(name, step);
    });
  }
  static Json write_step(const std::string& path, const std::string& content) {
    return Json{{"tool", "write_file"}, {"path", path}, {"content", content}};
  }
  // Spawns a subagent that runs `steps`; the ready proposal.
  Json ready_proposal(std::vector<Json> steps) {
    {
      // The steps and the counter are set under one lock before the run, so the subagent cannot
      // find an empty queue and end without work.
      std::lock_guard g(mu_);
      sub_steps_.assign(steps.begin(), steps.end());
      orchestrated_ = 0;
    }
    const size_t before = proposals().size();
    orchestrate(orchestrator_session());
    Json list = settled();
    EXPECT_EQ(list.size(), before + 1);
    EXPECT_EQ(list[0]["status"], "ready") << list[0];
    return list[0];
  }
  // The main agent writes `path` and commits it with the git tool (onto its agent branch;
  // HEAD does not move).
  void main_commits(const std::string& path, const std::string& content) {
    {
      std::lock_guard g(mu_);
      main_steps_ = {write_step(path, content),
                     Json{{"tool", "git"}, {"operation", "commit"}, {"message", "main work"}, {"path", repo_.string()}}};
    }
    const std::string sid = orchestrator_session();
    const size_t before = fake_.requests().size();
    // Empty while the agent branch does not exist yet, so the first commit also counts as a move
    // of the tip.
    const std::string tip = git("rev-parse -q --verify refs/agent/branches/main");
    call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "MAINWORK now"}, {"model_id", "fake-model"},
                                   {"working_dir", repo_.string()}, {"guard", "allow"}});
    ASSERT_TRUE(eventually([&] { return fake_.requests().size() > before && session_idle(sid); }));
    ASSERT_NE(git("rev-parse -q --verify refs/agent/branches/main"), tip) << "the git tool made no commit";
  }
  // A body that is not JSON becomes a null Json, so the caller's comparison fails instead of the
  // parse.
  Json accept(const std::string& id, long expect) {
    auto reply = send("POST", "/api/subagents/proposals/" + id + "/accept", std::nullopt, expect);
    return core::json::parse(reply.body).value_or(Json());
  }

  std::deque<Json> main_steps_, sub_steps_;
};

TEST_F(SubagentAcceptTest, AcceptsOverTheApiKeepWorkOfTheMainLineAndTheUser) {
  start_manager();
  // The user's branch must stay here through each agent commit and accept; compared at the end.
  const std::string head = git("rev-parse HEAD");

  // The main agent committed base.txt with the git tool after the subagent started.
  Json p = ready_proposal({write_step("new.txt", "n\n")});
  EXPECT_EQ(p["diff_summary"], "A  new.txt");  // the link and the script are no change
  // The agent branch moves on after the proposal was made, so the accept has to join two lines of
  // work.
  main_commits("base.txt", "main\n");
  Json ok = accept(p["id"], 200);
  EXPECT_EQ(ok["dropped"], Json::array()) << ok;
  EXPECT_EQ(read_file(repo_ / "base.txt"), "main\n");
  EXPECT_EQ(read_file(repo_ / "new.txt"), "n\n");
  EXPECT_TRUE(fs::is_symlink(repo_ / "link"));
  EXPECT_NE(fs::status(repo_ / "script.sh").permissions() & fs::perms::owner_exec, fs::perms::none);

  // The user's own untracked notes.txt where the subagent adds one.
  Json q = ready_proposal({write_step("notes.txt", "theirs\n")});
  // Written after the subagent finished, so only the accept can notice the clash.
  write_file(repo_ / "notes.txt", "mine\n");
  const std::string tip = git("rev-parse refs/agent/branches/main");
  EXPECT_EQ(accept(q["id"], 400), (Json{{"ok", false}, {"error", "untracked files would be overwritten: notes.txt"}}));
  EXPECT_EQ(read_file(repo_ / "notes.txt"), "mine\n");
  // A refusal moves no ref and leaves the proposal ready, so it can be accepted once the file is
  // out of the way.
  EXPECT_EQ(git("rev-parse refs/agent/branches/main"), tip);
  for (const auto& listed : proposals())
    if (listed["id"] == q["id"]) EXPECT_EQ(listed["status"], "ready");

  // Both changed shared.txt: the main line's version stays and the loss is reported.
  fs::remove(repo_ / "notes.txt");
  ASSERT_EQ(accept(q["id"], 200)["ok"], true);
  Json c = ready_proposal({write_step("shared.txt", "one\nTHEIRS\nthree\n")});
  // Both sides now change line two of the same committed text, which makes a real conflict.
  main_commits("shared.txt", "one\nOURS\nthree\n");
  Json merged = accept(c["id"], 200);
  EXPECT_EQ(merged["dropped"], Json::array({"shared.txt"})) << merged;
  EXPECT_EQ(merged["proposal"]["dropped"], Json::array({"shared.txt"}));
  EXPECT_EQ(read_file(repo_ / "shared.txt"), "one\nOURS\nthree\n");
  // The losing version stays readable under a ref named after the proposal. The expected text has
  // no final newline because sh() strips it.
  EXPECT_EQ(git("show refs/agent/dropped/" + c["id"].get<std::string>() + ":shared.txt"), "one\nTHEIRS\nthree");
  EXPECT_EQ(sh("git -C '" + repo_.string() + "' fsck >/dev/null 2>&1; echo $?"), "0");
  EXPECT_EQ(git("rev-parse refs/heads/main"), head);
}

// SIGKILL in the middle of an accept's checkout: after the next start the user's tree is as
// after the accept, and the dead process's worktrees are gone.
TEST_F(SubagentAcceptTest, AKillDuringTheAcceptIsFinishedAtTheNextStart) {
  // The manager gets this path in its environment; the file's appearance tells the test that the
  // accept has paused partway.
  const fs::path marker = dir() / "paused";
  start_manager(true, {{"TOLVANE_TEST_ACCEPT_PAUSE", marker.string()}});
  Json p = ready_proposal({write_step("a.txt", "A\n"), write_step("b.txt", "B\n")});
  Json other = ready_proposal({write_step("c.txt", "C\n")});  // left ready: its worktree must go
  // The request stays open until the manager dies, so it needs its own thread. The expected status
  // is 0 because no reply comes.
  std::thread accepting([&] { send("POST", "/api/subagents/proposals/" + p["id"].get<std::string>() + "/accept", std::nullopt, 0); });
  // Kept in a variable and asserted only after the join: returning from the test with the thread
  // still joinable would end the whole test program.
  const bool paused = eventually([&] { return fs::exists(marker); });
  // SIGKILL cannot be caught, so no cleanup code runs and the disk stays as the accept left it.
  manager_->kill_group(SIGKILL);
  manager_->wait();
  accepting.join();
  ASSERT_TRUE(paused);
  // Killed between the two files: one is in place, the other is not.
  EXPECT_NE(fs::exists(repo_ / "a.txt"), fs::exists(repo_ / "b.txt"));
  // A record named after the proposal is on disk during the accept, and only for the accept that
  // was under way.
  EXPECT_EQ(sh("ls '" + (dir() / "subagents" / "accepts").string() + "'"), p["id"].get<std::string>() + ".json");

  fs::remove(marker);
  // No accept is sent after this start, so the second file and the refs checked below come from
  // the start itself.
  start_manager(false);
  EXPECT_EQ(read_file(repo_ / "a.txt"), "A\n");
  EXPECT_EQ(read_file(repo_ / "b.txt"), "B\n");
  EXPECT_FALSE(fs::exists(repo_ / "c.txt"));
  EXPECT_EQ(git("log -1 --format=%s refs/agent/branches/main").rfind("merge subagent " + p["id"].get<std::string>(), 0), 0u);
  EXPECT_EQ(git("rev-parse refs/agent/workspace"), git("rev-parse refs/agent/branches/main"));
  EXPECT_EQ(sh("ls -A '" + (dir() / "subagents" / "accepts").string() + "'"), "");
  EXPECT_FALSE(fs::exists(p["worktree_path"].get<std::string>()));
  EXPECT_FALSE(fs::exists(other["worktree_path"].get<std::string>()));
  EXPECT_EQ(git("for-each-ref refs/agent/worktrees/" + other["worktree_id"].get<std::string>()), "");
  // Only the repository's own main worktree is left.
  EXPECT_EQ(git("worktree list --porcelain | grep -c '^worktree'"), "1");
  // Proposals do not outlive the manager process, so even the one left ready is gone from the
  // list.
  EXPECT_EQ(proposals(), Json::array());
  EXPECT_EQ(sh("git -C '" + repo_.string() + "' fsck >/dev/null 2>&1; echo $?"), "0");
}

}  // namespace
