// Subagent proposals on real git repositories: spawn, run, summary, accept, reject and
// cancellation. The agent turn is the one piece supplied from outside: here it writes the
// files a model would have written, so the git work and the registry are the real ones.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <regex>
#include <thread>

#include "agent_core/types.hpp"
#include "agent_core/workspace.hpp"
#include "app_state/app_state.hpp"
#include "subagent/subagent.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using subagent::ProposalStatus;
using testing_support::read_file;
using testing_support::write_file;

// Runs a shell command; its standard output, trailing newline removed.
std::string sh(const std::string& cmd) {
  // The exit status is dropped and a failed start gives an empty string, so a caller sees failure
  // only as missing output. Tests use this to show that a ref does not exist.
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The identity is passed on the command line so that commits work on a machine with no git user
// configured. The path stands in single quotes and must not contain one itself.
std::string git(const fs::path& repo, const std::string& args) {
  return sh("git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t " + args);
}

// A repository made with `git init -b main` holding README.md in one commit.
fs::path make_repo(const fs::path& at) {
  fs::create_directories(at);
  git(at, "init -q -b main");
  write_file(at / "README.md", "hello\n");
  git(at, "add README.md");
  git(at, "commit -q -m init");
  return at;
}

// Fixture with a real AppState, a real repository and a scripted agent turn. A spawned run blocks
// inside run_turn until release() is called, which lets a test look at or cancel a proposal while
// it is still running. After that, finish_runs() waits for the outcomes to be recorded. The flag
// is not reset within a test, so runs spawned later go straight through.
class SubagentTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir() / "data");
    // Spawning is refused in "linear" mode, so parallel development has to be on before any test
    // spawns.
    set_mode("parallel");
    host_.app = app_;
    host_.registry = subagent::registry_of(*app_);
    // Stands in for the model: it notes the request, waits to be released, lets write_ change
    // files in the worktree, then fills the assistant message that becomes the proposal's answer.
    host_.run_turn = [this](const subagent::TurnRequest& t) {
      std::unique_lock g(mu_);
      turns_.push_back(t);
      // Waiting gives up mu_, so interrupt and dismiss_questions can take it while a turn is held.
      // Because the predicate checks released_, a turn that arrives after the release does not
      // block.
      cv_.wait(g, [&] { return released_; });
      // write_ is looked up after the release, not at spawn, so a test may still set it while the
      // turn is held.
      if (write_) write_(fs::path(t.working_dir));
      app_->sessions.with([&](stores::sessions::SessionStore& s) {
        s.update_message(t.session_id, t.message_id, {{"content", core::json::Json("all done")}});
      });
    };
    host_.interrupt = [this](const std::string& sid) {
      std::lock_guard g(mu_);
      interrupted_.push_back(sid);
    };
    host_.dismiss_questions = [this](const std::string& sid) {
      std::lock_guard g(mu_);
      dismissed_.push_back(sid);
    };
    repo_ = make_repo(dir() / "repo");
  }
  // The order matters: a held turn would keep the wait from finishing, and runs still use the app
  // and the test folder, so both must outlast them.
  void TearDown() override {
    release();
    ASSERT_TRUE(subagent::wait_runs_idle(*app_, 20s));
    app_->services.stop_all();
    DataDirTest::TearDown();
  }

  void set_mode(const std::string& mode) {
    app_->settings.with([&](stores::settings::SettingsStore& s) { s.set_dev_mode(mode); });
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Lets the runs go and waits until they have recorded their outcome.
  void finish_runs() {
    release();
    ASSERT_TRUE(subagent::wait_runs_idle(*app_, 20s));
  }
  // A failed spawn is reported as a test failure and yields an empty proposal, so the calling test
  // goes on. Tests that expect a refusal call spawn_subagent_retry directly.
  subagent::SubagentProposal spawn(const std::string& task = "add hello", const std::string& session = "parent") {
    auto p = subagent::spawn_subagent_retry(host_, session, repo_.string(), task, "coder", std::nullopt);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
    return p.ok() ? *p : subagent::SubagentProposal{};
  }
  // The id must be in the registry. What comes back is a snapshot, so tests call this again after
  // each step to see the current status.
  subagent::SubagentProposal get(const std::string& id) { return host_.registry->get(id).value(); }
  // Takes one proposal through a whole run that adds hello.txt. It also releases the turns for
  // good, so a retry spawned later in the same test is not held.
  subagent::SubagentProposal ready_hello() {
    write_ = [](const fs::path& wt) { write_file(wt / "hello.txt", "hi\n"); };
    auto p = spawn();
    finish_runs();
    EXPECT_EQ(get(p.id).status, ProposalStatus::Ready);
    return get(p.id);
  }

  std::shared_ptr<app_state::AppState> app_;
  subagent::Host host_;
  fs::path repo_;
  // Changes the worktree during a turn. When it is empty, the turn answers without touching files.
  std::function<void(const fs::path&)> write_;
  // Guards released_ and the lists of recorded calls, which are filled from run threads. Tests
  // read turns_ after finish_runs(), when no run is left to add to it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<subagent::TurnRequest> turns_;
  std::vector<std::string> interrupted_, dismissed_;
};

TEST(SubagentRegistryTest, ListsNewestFirstReplacesOnInsertAndWritesAllKeys) {
  subagent::SubagentRegistry reg;
  EXPECT_TRUE(reg.list().empty());
  EXPECT_FALSE(reg.get("x"));
  subagent::SubagentProposal a, b;
  a.id = "a";
  a.created_at = "2026-01-01T00:00:00Z";
  b.id = "b";
  b.created_at = "2026-01-02T00:00:00Z";
  reg.insert(a);
  reg.insert(b);
  ASSERT_EQ(reg.list().size(), 2u);
  EXPECT_EQ(reg.list()[0].id, "b");
  // Changing the local copy does not touch the registry; the second insert with the same id does,
  // and it replaces the entry instead of adding a third.
  a.task = "replaced";
  reg.insert(a);
  EXPECT_EQ(reg.get("a")->task, "replaced");
  EXPECT_EQ(reg.list().size(), 2u);

  auto j = a.to_json();
  std::vector<std::string> keys;
  // Both the names and their order are part of the expectation, so adding or moving a key in
  // to_json() has to be matched here.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task", "agent", "parent_session", "working_dir", "worktree_id",
                                            "worktree_path", "branch", "commit", "answer", "diff_summary", "status",
                                            "error", "feedback", "retry_of", "created_at", "subagent_session",
                                            "dropped"}));
  EXPECT_EQ(j["dropped"], core::json::Json::array());
  // Fields without a value are still written, as null, so a reader finds the same keys for a
  // proposal in any state. "dropped" is an empty array instead.
  for (const char* k : {"commit", "answer", "diff_summary", "error", "feedback", "retry_of"}) EXPECT_TRUE(j[k].is_null()) << k;
  EXPECT_EQ(j["status"], "running");
}

TEST_F(SubagentTest, SpawnRefusalsLeaveNothingBehind) {
  const fs::path plain = dir() / "plain";
  fs::create_directories(plain);
  const fs::path empty = dir() / "empty";
  fs::create_directories(empty);
  git(empty, "init -q -b main");
  // The cases are a disabled mode, a folder outside any repository, an empty path and a repository
  // without a commit. For the empty path the message ends in a space, because the path is appended
  // to it as it is.
  struct Case {
    std::string mode, dir, error;
  } cases[] = {
      {"linear", repo_.string(), "parallel development is disabled (Settings \u2192 Development mode)"},
      {"parallel", plain.string(),
       "parallel subagents need a git repository at '" + plain.string() + "': no repository found at " + plain.string()},
      {"parallel", "", "parallel subagents need a git repository at '': no repository found at "},
      {"parallel", empty.string(), "repository has no commits to branch subagents from"},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    auto p = subagent::spawn_subagent_retry(host_, "parent", c.dir, "t", "build", std::nullopt);
    ASSERT_FALSE(p.ok()) << c.dir;
    EXPECT_EQ(p.error().message, c.error);
  }
  EXPECT_TRUE(host_.registry->list().empty());
  // The subagents folder may be absent or exist empty; what must not remain is a worktree from a
  // refused spawn.
  EXPECT_FALSE(fs::exists(dir() / "data" / "subagents") && !fs::is_empty(dir() / "data" / "subagents"));
}

TEST_F(SubagentTest, SpawnAnswersRunningThenRunCommitsAndSummarises) {
  fs::create_directories(repo_ / "sub");
  write_ = [](const fs::path& wt) { write_file(wt / "hello.txt", "hi\n"); };
  // Spawning from a subfolder shows that the repository is searched for upwards from the working
  // directory.
  auto p = subagent::spawn_subagent_retry(host_, "parent", (repo_ / "sub").string(), "add hello", "coder", std::nullopt);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->status, ProposalStatus::Running);
  EXPECT_TRUE(std::regex_match(p->worktree_id, std::regex("sub-[0-9a-f]{12}")));
  EXPECT_EQ(p->worktree_path, (dir() / "data" / "subagents" / p->worktree_id).string());
  EXPECT_EQ(p->branch, "work");
  // "subagent:" is 9 characters long, so substr(9, 12) takes the 12 hex digits between the two
  // colons. They are random, so the test rebuilds the expected name from them and checks their
  // form separately.
  EXPECT_EQ(p->subagent_session, "subagent:" + p->subagent_session.substr(9, 12) + ":" + p->worktree_id);
  EXPECT_TRUE(std::regex_match(p->subagent_session.substr(9, 12), std::regex("[0-9a-f]{12}")));
  EXPECT_NE(git(repo_, "worktree list").find(p->worktree_path), std::string::npos);
  EXPECT_EQ(get(p->id).status, ProposalStatus::Running);  // the turn is still held

  finish_runs();
  auto done = get(p->id);
  ASSERT_EQ(done.status, ProposalStatus::Ready) << done.error.value_or("");
  EXPECT_EQ(done.diff_summary, "A  hello.txt");
  EXPECT_EQ(done.answer, "all done");
  // The worktree's branch lives under an agent ref, and after the run that ref must point at the
  // very commit the proposal reports.
  EXPECT_EQ(git(repo_, "rev-parse " + agent_core::types::worktree_branch_ref(p->worktree_id, "work")), *done.commit);
  EXPECT_EQ(git(repo_, "log -1 --format=%s " + *done.commit), "subagent: add hello");
  ASSERT_EQ(turns_.size(), 1u);
  EXPECT_EQ(turns_[0].working_dir, p->worktree_path);
  EXPECT_EQ(turns_[0].agent, "coder");

  // The spawn writes the task as a user message and adds an assistant message for the turn to
  // fill. Its mode is "build" although the agent is "coder".
  auto msgs = app_->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_messages(p->subagent_session); });
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[0].content, "add hello");
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].mode, "build");
  EXPECT_EQ(msgs[1].agent, "coder");
}

TEST_F(SubagentTest, UnchangedTurnIsReadyWithNoFileChanges) {
  // write_ is unset, so the turn only answers. A run without changes still ends as Ready, with a
  // fixed text in place of the change lines.
  auto p = spawn();
  finish_runs();
  EXPECT_EQ(get(p.id).status, ProposalStatus::Ready);
  EXPECT_EQ(get(p.id).diff_summary, "(no file changes)");
}

TEST_F(SubagentTest, UnbornHeadBranchesFromTheDefaultBranch) {
  const std::string main_head = git(repo_, "rev-parse main");
  // An orphan checkout leaves HEAD on a branch with no commit, so the spawn has to fall back to
  // main. The parent of the subagent's commit proves that it did.
  git(repo_, "checkout -q --orphan other");
  auto p = spawn();
  EXPECT_EQ(read_file(fs::path(p.worktree_path) / "README.md"), "hello\n");
  finish_runs();
  EXPECT_EQ(git(repo_, "rev-parse " + *get(p.id).commit + "^"), main_head);
}

TEST_F(SubagentTest, SummaryListsOneLetteredLinePerChangeInComparisonOrder) {
  write_file(repo_ / "gone.txt", "x\n");
  git(repo_, "add -A");
  git(repo_, "commit -q -m more");
  // The writes are made in a different order from the expected lines. The summary follows path
  // order by byte value, where the capital R of README.md sorts before the lowercase g and n.
  write_ = [](const fs::path& wt) {
    write_file(wt / "new.txt", "n\n");
    fs::remove(wt / "gone.txt");
    write_file(wt / "README.md", "changed\n");
  };
  auto p = spawn();
  finish_runs();
  EXPECT_EQ(get(p.id).diff_summary, "M  README.md\nD  gone.txt\nA  new.txt");
}

TEST_F(SubagentTest, AcceptMergesChecksOutAndRemovesTheWorktree) {
  auto p = ready_hello();
  auto commit = subagent::accept_proposal(host_, p.id);
  ASSERT_TRUE(commit.ok()) << commit.error().message;
  // The merge goes onto the agent's own main ref, not the user's branch. refs/agent/workspace
  // moves to the same commit, and the files are checked out into the repository folder.
  EXPECT_EQ(git(repo_, "log -1 --format=%s refs/agent/branches/main").rfind("merge subagent " + p.id + " (add hello)", 0), 0u);
  EXPECT_EQ(git(repo_, "rev-parse refs/agent/branches/main"), *commit);
  EXPECT_EQ(git(repo_, "rev-parse refs/agent/workspace"), *commit);
  EXPECT_EQ(read_file(repo_ / "hello.txt"), "hi\n");
  EXPECT_FALSE(fs::exists(p.worktree_path));
  // The order of the redirections sends fsck's errors to the captured output and drops its normal
  // output. The result is therefore "0" only if fsck printed no error and also exited with zero.
  EXPECT_EQ(sh("git -C '" + repo_.string() + "' fsck 2>&1 >/dev/null; echo $?"), "0");
  EXPECT_EQ(get(p.id).status, ProposalStatus::Accepted);

  // The first accept moved the proposal out of Ready, so a second one is refused by status before
  // any merge.
  auto again = subagent::accept_proposal(host_, p.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "proposal '" + p.id + "' is accepted (not ready)");
}

TEST_F(SubagentTest, AcceptRefusesWhileTrackedFilesHaveUncommittedEdits) {
  auto p = ready_hello();
  // Accepting checks files out over the folder, so an uncommitted edit of a tracked file must stop
  // it before the merge. The file, the status, the worktree and the refs are then all as they
  // were.
  write_file(repo_ / "README.md", "my edit\n");
  auto refused = subagent::accept_proposal(host_, p.id);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("uncommitted changes"), std::string::npos);
  EXPECT_NE(refused.error().message.find("README.md"), std::string::npos);
  EXPECT_EQ(read_file(repo_ / "README.md"), "my edit\n");
  EXPECT_EQ(get(p.id).status, ProposalStatus::Ready);
  EXPECT_TRUE(fs::exists(p.worktree_path));
  // With -q --verify, git prints nothing for a ref that does not exist, so the empty string means
  // no merge was recorded.
  EXPECT_EQ(git(repo_, "rev-parse -q --verify refs/agent/branches/main"), "");

  // An untracked file is no edit of a tracked one.
  write_file(repo_ / "README.md", "hello\n");
  // README.md is back to its committed bytes and counts as unedited again. The refusal left the
  // proposal Ready, so the same one can now be accepted.
  write_file(repo_ / "notes.txt", "mine\n");
  EXPECT_TRUE(subagent::accept_proposal(host_, p.id).ok());
  EXPECT_EQ(read_file(repo_ / "notes.txt"), "mine\n");
}

// The main line and the user's files around an accept, each case on a fresh repository with
// git as the judge of what ends on disk.
TEST_F(SubagentTest, AcceptKeepsTheUsersFilesLinksAndModes) {
  // A link and a script in the repository before the subagent branches off.
  fs::create_symlink("README.md", repo_ / "link");
  write_file(repo_ / "script.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(repo_ / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
  // Three lines, so that in the last part both sides can change the middle one and conflict there
  // alone.
  write_file(repo_ / "shared.txt", "one\ntwo\nthree\n");
  git(repo_, "add -A");
  git(repo_, "commit -q -m tools");

  // 1: the main agent commits base.txt with the git tool (onto its agent branch, HEAD stays).
  write_ = [](const fs::path& wt) { write_file(wt / "new.txt", "n\n"); };
  auto p = spawn();
  finish_runs();
  ASSERT_EQ(get(p.id).diff_summary, "A  new.txt");
  // Committed after the subagent branched off and on the agent branch alone, so neither HEAD nor
  // the worktree has base.txt. An accept that merged onto HEAD would lose it.
  write_file(repo_ / "base.txt", "main agent\n");
  auto opened = agent_core::repo::AgentRepo::discover(repo_);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(agent_core::workspace::commit_worktree_to_branch(*opened, "main", "base", {}).ok());
  auto accepted = subagent::accept_proposal(host_, p.id);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(read_file(repo_ / "base.txt"), "main agent\n");
  EXPECT_EQ(read_file(repo_ / "new.txt"), "n\n");
  // 4: the link is still a link, the script still executable, and git sees nothing changed.
  EXPECT_TRUE(fs::is_symlink(repo_ / "link"));
  EXPECT_EQ(fs::read_symlink(repo_ / "link"), "README.md");
  EXPECT_NE(fs::status(repo_ / "script.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The repository's own index does not describe the merged tree, so the comparison uses a scratch
  // one: read-tree loads the accepted commit into it, and an empty diff means that the files on
  // disk match that commit in content, link type and mode.
  const std::string index = "GIT_INDEX_FILE='" + (dir() / "oracle-index").string() + "' ";
  EXPECT_EQ(sh(index + "git -C '" + repo_.string() + "' read-tree " + *accepted + " && " + index + "git -C '" +
               repo_.string() + "' diff --stat"),
            "");
  // 120000 is git's mode for a symbolic link. It is read from the first six characters because
  // ls-tree prints "link" before "script.sh".
  EXPECT_EQ(git(repo_, "ls-tree " + *accepted + " link script.sh").substr(0, 6), "120000");

  // 2: an untracked file of the user where the subagent adds one refuses, nothing written.
  write_ = [](const fs::path& wt) { write_file(wt / "notes.txt", "theirs\n"); };
  auto q = spawn();
  finish_runs();
  // Written after the run has ended, so the subagent could not have known of it, and it is
  // reported as a clash at accept time.
  write_file(repo_ / "notes.txt", "mine\n");
  const std::string before = git(repo_, "rev-parse refs/agent/branches/main");
  auto refused = subagent::accept_proposal(host_, q.id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "untracked files would be overwritten: notes.txt");
  EXPECT_EQ(read_file(repo_ / "notes.txt"), "mine\n");
  EXPECT_EQ(get(q.id).status, ProposalStatus::Ready);
  EXPECT_EQ(git(repo_, "rev-parse refs/agent/branches/main"), before);
  // With the user's file out of the way the same proposal goes through, which shows that the
  // refusal used nothing up.
  fs::remove(repo_ / "notes.txt");
  ASSERT_TRUE(subagent::accept_proposal(host_, q.id).ok());
  EXPECT_EQ(read_file(repo_ / "notes.txt"), "theirs\n");

  // 3: both change the same line: ours stays, the dropped path is reported and the
  // subagent's commit kept.
  write_ = [](const fs::path& wt) { write_file(wt / "shared.txt", "one\nTHEIRS\nthree\n"); };
  auto c = spawn();
  finish_runs();
  write_file(repo_ / "shared.txt", "one\nOURS\nthree\n");
  ASSERT_TRUE(agent_core::workspace::commit_worktree_to_branch(*opened, "main", "ours", {}).ok());
  // A conflict does not fail the accept. Our version wins, the path is listed in `dropped`, and
  // the subagent's version stays reachable under a ref named after the proposal.
  auto merged = subagent::accept_proposal(host_, c.id);
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(read_file(repo_ / "shared.txt"), "one\nOURS\nthree\n");
  EXPECT_EQ(get(c.id).dropped, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(get(c.id).to_json()["dropped"], core::json::Json::array({"shared.txt"}));
  EXPECT_EQ(git(repo_, "show refs/agent/dropped/" + c.id + ":shared.txt"), "one\nTHEIRS\nthree");
}

TEST_F(SubagentTest, ReviewRefusalsNameTheProposal) {
  auto p = spawn();
  struct Case {
    // The third case relies on the turn still being held, so that the proposal is running when
    // both calls are made.
    std::string id, error;
  } cases[] = {{"nope", "no proposal 'nope'"}, {"", "no proposal ''"}, {p.id, "proposal '" + p.id + "' is running (not ready)"}};
  for (const auto& c : cases) {
    auto a = subagent::accept_proposal(host_, c.id);
    auto r = subagent::reject_proposal(host_, c.id, "x");
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(a.error().message, c.error);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Still a single proposal: a refused reject must not spawn a retry.
  EXPECT_EQ(host_.registry->list().size(), 1u);
}

TEST_F(SubagentTest, RejectRecordsTrimmedFeedbackAndSpawnsARetry) {
  struct Case {
    // Feedback is trimmed before use. " fix it " is recorded as "fix it" and appended to the task,
    // while blank feedback is recorded as an empty string and the retry gets the original task
    // unchanged.
    std::string feedback, recorded, task;
  } cases[] = {
      {" fix it ", "fix it",
       "add hello\n\nFeedback from the orchestrator \u2014 revise your work accordingly:\nfix it"},
      {"  \n ", "", "add hello"},
  };
  for (const auto& c : cases) {
    auto p = ready_hello();
    auto retry = subagent::reject_proposal(host_, p.id, c.feedback);
    ASSERT_TRUE(retry.ok()) << retry.error().message;
    auto old = get(p.id);
    EXPECT_EQ(old.status, ProposalStatus::Rejected);
    EXPECT_EQ(old.feedback, c.recorded);
    // The turns were already released in ready_hello(), so the retry may have finished by now. The
    // returned proposal is the state at spawn and still says Running.
    EXPECT_EQ(retry->status, ProposalStatus::Running);
    EXPECT_EQ(retry->retry_of, p.id);
    EXPECT_EQ(retry->task, c.task);
    EXPECT_NE(retry->id, p.id);
    EXPECT_NE(retry->worktree_id, p.worktree_id);
    EXPECT_NE(retry->subagent_session, p.subagent_session);
    EXPECT_FALSE(fs::exists(p.worktree_path));
    // Rejecting removes the branch ref along with the worktree folder, unlike a refused accept,
    // which keeps both.
    EXPECT_EQ(git(repo_, "rev-parse -q --verify " + agent_core::types::worktree_branch_ref(p.worktree_id, "work")), "");
    finish_runs();
  }
}

TEST_F(SubagentTest, ConcurrentAcceptsMergeOnce) {
  auto p = ready_hello();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // All four threads race for one Ready proposal. One must win and the others must be refused,
      // and the count of merge commits below confirms that a loser did not merge as well.
      if (subagent::accept_proposal(host_, p.id).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(git(repo_, "log --format=%s refs/agent/branches/main | grep -c '^merge subagent'"), "1");
}

TEST_F(SubagentTest, CancelStopsOnlyTheSessionsRunningSubagents) {
  auto mine = spawn("a", "parent");
  auto other = spawn("b", "someone-else");
  // Inserted straight into the registry, with no worktree, session or run behind it, to show that
  // a cancel goes through even when there is nothing to clean up.
  subagent::SubagentProposal gone_repo;  // a running proposal whose repository has vanished
  gone_repo.id = "lost";
  gone_repo.parent_session = "parent";
  gone_repo.working_dir = (dir() / "vanished").string();
  gone_repo.created_at = "0";
  host_.registry->insert(gone_repo);

  EXPECT_EQ(subagent::cancel_running_for_session(host_, "nobody"), 0u);
  // Two are counted, the real run and the one without a repository. The proposal of the other
  // session is left running.
  EXPECT_EQ(subagent::cancel_running_for_session(host_, "parent"), 2u);
  for (const auto& id : {mine.id, gone_repo.id}) {
    EXPECT_EQ(get(id).status, ProposalStatus::Failed);
    EXPECT_EQ(get(id).error, "Cancelled by user");
  }
  EXPECT_FALSE(fs::exists(mine.worktree_path));
  // Just the real run is interrupted and has its questions dismissed. The inserted proposal has no
  // subagent session, so no call is made for it.
  EXPECT_EQ(interrupted_, std::vector<std::string>{mine.subagent_session});
  EXPECT_EQ(dismissed_, std::vector<std::string>{mine.subagent_session});

  // Set after the cancel but before the release, so the held turn still picks it up. write_file
  // creates missing folders, which would bring the removed worktree back, and the check below
  // demands that it is gone again.
  write_ = [](const fs::path& wt) { write_file(wt / "late.txt", "x\n"); };
  finish_runs();  // the cancelled run ends afterwards: its outcome is dropped
  EXPECT_FALSE(fs::exists(mine.worktree_path));
  EXPECT_EQ(get(mine.id).status, ProposalStatus::Failed);
  EXPECT_EQ(get(mine.id).error, "Cancelled by user");
  EXPECT_FALSE(get(mine.id).commit);
  EXPECT_EQ(get(other.id).status, ProposalStatus::Ready);
  EXPECT_EQ(subagent::cancel_running_for_session(host_, "parent"), 0u);
}

TEST_F(SubagentTest, FailedMergeLeavesTheProposalReady) {
  auto p = ready_hello();
  // Deleting the branch ref takes away what the accept would merge. This makes the merge itself
  // fail, after the status check has passed, and the proposal must stay Ready with its worktree in
  // place.
  git(repo_, "update-ref -d " + agent_core::types::worktree_branch_ref(p.worktree_id, "work"));
  auto r = subagent::accept_proposal(host_, p.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("merge failed: ", 0), 0u) << r.error().message;
  EXPECT_EQ(get(p.id).status, ProposalStatus::Ready);
  EXPECT_TRUE(fs::exists(p.worktree_path));
  EXPECT_EQ(git(repo_, "rev-parse -q --verify refs/agent/branches/main"), "");
}

TEST_F(SubagentTest, RejectWhoseRetryCannotStartStaysRejected) {
  auto p = ready_hello();
  // Switching the mode after the run makes the retry's spawn fail while the reject itself is still
  // allowed. The rejection is recorded first and not undone, so the error concerns the retry alone
  // and no second proposal appears.
  set_mode("linear");
  auto r = subagent::reject_proposal(host_, p.id, "again");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, subagent::kDisabled);
  EXPECT_EQ(get(p.id).status, ProposalStatus::Rejected);
  EXPECT_EQ(get(p.id).feedback, "again");
  EXPECT_FALSE(fs::exists(p.worktree_path));
  EXPECT_EQ(host_.registry->list().size(), 1u);
}

}  // namespace
