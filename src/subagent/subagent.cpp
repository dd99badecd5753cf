/*
 * Runs a task as a subagent in a git worktree of its own and turns the result into a proposal that
 * is either merged or rejected and tried again. Spawning registers a Running proposal and starts a
 * background task, which runs the turn, commits the worktree and records Ready or Failed. Accept
 * and reject must first claim a Ready proposal, so two reviews cannot work on it at once.
 * Proposals live only in the registry's memory, while worktrees, references and accept journals on
 * disk outlive the process; recover_at_start settles those at the next start.
 */
#include "subagent/subagent.hpp"

#include <git2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <set>

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/diff.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/git.hpp"
#include "agent_core/types.hpp"
#include "agent_core/workspace.hpp"
#include "agent_core/worktree.hpp"
#include "app_state/app_state.hpp"
#include "app_state/owned_tasks.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace subagent {

namespace fs = std::filesystem;
using agent_core::repo::AgentRepo;

namespace {

constexpr std::string_view kRegistryService = "subagents";
// The same name serves each worktree without a clash, because the full reference also holds the
// worktree id.
constexpr const char* kBranch = "work";

// One task set for the whole process, built on first use; spawn_subagent_retry starts runs in it
// and wait_runs_idle waits on it.
app_state::OwnedTasks& runs() {
  static app_state::OwnedTasks tasks("subagent_runs", true);
  return tasks;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

void remove_worktree_and_branch(const AgentRepo& r, const SubagentProposal& p) {
  (void)agent_core::worktree::remove_worktree(r, p.worktree_id);
  (void)agent_core::commit::delete_reference(r, agent_core::types::worktree_branch_ref(p.worktree_id, p.branch));
}

fs::path subagents_dir(const fs::path& data_dir) { return data_dir / "subagents"; }
fs::path journal_dir(const fs::path& data_dir) { return subagents_dir(data_dir) / "accepts"; }

// The administrative folder of a linked worktree, from the ".git" file in its folder.
std::optional<fs::path> admin_dir_of(const fs::path& worktree) {
  auto text = agent_core::fsutil::read_file(worktree / ".git");
  // A linked worktree has a ".git" file with one line, and its prefix is 8 characters long:
  // "gitdir: /r/.git/worktrees/sub-1" gives "/r/.git/worktrees/sub-1", with the line end trimmed
  // off.
  if (!text || text->rfind("gitdir: ", 0) != 0) return std::nullopt;
  std::string path(core::text::trim(std::string_view(*text).substr(8)));
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

// This process as "<pid> <start time in clock ticks>": a pid alone may be reused.
std::string process_identity(pid_t pid) {
  auto stat = agent_core::fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  // The command name in parentheses may hold spaces; fields count from its closing one.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  // Skipping ") " puts rest at field 3, the process state. The loop then passes 19 fields, 3 to
  // 21, which leaves pos at field 22, the start time. Pid 42 started at tick 98765 gives "42
  // 98765".
  std::string rest = stat->substr(close + 2);
  size_t pos = 0;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
    pos = rest.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return {};
  return std::to_string(pid) + " " + rest.substr(pos, rest.find(' ', pos) - pos);
}

// Rebuilds the identity of the recorded pid and compares the whole text. If "42 500" was recorded
// and pid 42 now belongs to a process started at 900, "42 900" differs and the owner counts as
// ended. A pid no longer in use gives an empty identity, which also differs.
bool owner_alive(const std::string& identity) {
  size_t space = identity.find(' ');
  if (space == std::string::npos) return false;
  long pid = std::strtol(identity.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  return process_identity(static_cast<pid_t>(pid)) == identity;
}

// Makes the agent branch's head the workspace commit and checks it out. Run by the accept,
// and again at the next start when a journal says an accept was cut short: every step can be
// repeated, and each file is replaced whole, so the work tree ends as after the accept.
core::Status finish_merge(const AgentRepo& repo, const std::string& target) {
  // The advance comes first because the checkout is given no commit, only the repository. Its
  // result is dropped, and the checkout runs even when the branch has no usable head; the status
  // returned is the checkout's alone.
  if (auto head = agent_core::branch::resolve_branch_head(repo, target)) {
    git_oid oid;
    if (agent_core::git::parse_full_hex(*head, oid)) (void)agent_core::workspace::advance_workspace(repo, oid);
  }
  return agent_core::workspace::checkout_workspace(repo);
}

// Stops the accept at its risky step when a test asks for it (TOLVANE_TEST_ACCEPT_PAUSE names
// a file): after the first file of the checkout is in place, the file is created and the
// process waits to be killed.
void pause_for_tests(const fs::path&) {
  static std::atomic<bool> paused{false};
  const char* marker = std::getenv("TOLVANE_TEST_ACCEPT_PAUSE");
  // The exchange returns the old value, so only the first placed file pauses and later calls of
  // the hook return at once. The sleep is bounded, so a process that nobody kills goes on after a
  // minute.
  if (!marker || paused.exchange(true)) return;
  (void)agent_core::fsutil::write_file(marker, "paused\n");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace

std::string status_name(ProposalStatus s) {
  switch (s) {
    case ProposalStatus::Running: return "running";
    case ProposalStatus::Ready: return "ready";
    case ProposalStatus::Accepted: return "accepted";
    case ProposalStatus::Rejected: return "rejected";
    case ProposalStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new status is not handled above.
  return "failed";
}

// Every key is written each time: absent texts become null through opt, and "dropped" is an empty
// array when nothing was dropped.
Json SubagentProposal::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["task"] = task;
  j["agent"] = agent;
  j["parent_session"] = parent_session;
  j["working_dir"] = working_dir;
  j["worktree_id"] = worktree_id;
  j["worktree_path"] = worktree_path;
  j["branch"] = branch;
  j["commit"] = opt(commit);
  j["answer"] = opt(answer);
  j["diff_summary"] = opt(diff_summary);
  j["status"] = status_name(status);
  j["error"] = opt(error);
  j["feedback"] = opt(feedback);
  j["retry_of"] = opt(retry_of);
  j["created_at"] = created_at;
  j["subagent_session"] = subagent_session;
  Json paths = Json::array();
  for (const auto& d : dropped) paths.push_back(d);
  j["dropped"] = std::move(paths);
  return j;
}

// ---- registry

std::optional<SubagentProposal> SubagentRegistry::get(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<SubagentProposal> SubagentRegistry::list() const {
  std::vector<SubagentProposal> out;
  {
    // The lock covers only the copying. Callers get a snapshot and may call update while they walk
    // it, as cancel_running_for_session does.
    std::lock_guard g(mu_);
    out.reserve(items_.size());
    for (const auto& [id, p] : items_) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SubagentProposal& a, const SubagentProposal& b) { return a.created_at > b.created_at; });
  return out;
}

void SubagentRegistry::insert(SubagentProposal p) {
  std::lock_guard g(mu_);
  // The key is copied out first because p is moved in the same call. An entry that already has
  // this id is replaced.
  std::string id = p.id;
  items_.insert_or_assign(std::move(id), std::move(p));
}

// The change runs with the mutex held, so it must not call back into the registry. Returns false,
// without calling it, when the id is unknown.
bool SubagentRegistry::update(const std::string& id, const std::function<void(SubagentProposal&)>& change) {
  std::lock_guard g(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  change(it->second);
  return true;
}

bool SubagentRegistry::record_outcome(const std::string& id, const core::Result<RunOutcome>& outcome) {
  std::lock_guard g(mu_);
  auto it = items_.find(id);
  // Test and write happen under one lock. A run that was cancelled is already Failed, so its late
  // outcome is discarded here and "Cancelled by user" stays as the error.
  if (it == items_.end() || it->second.status != ProposalStatus::Running) return false;
  SubagentProposal& p = it->second;
  if (outcome.ok()) {
    p.commit = outcome->commit;
    p.answer = outcome->answer;
    p.diff_summary = outcome->diff_summary;
    p.error.reset();
    p.status = ProposalStatus::Ready;
  } else {
    // Each branch clears what belongs to the other, so a Ready proposal carries no error and a
    // Failed one no commit.
    p.commit.reset();
    p.answer.reset();
    p.diff_summary.reset();
    p.error = outcome.error().message;
    p.status = ProposalStatus::Failed;
  }
  return true;
}

core::Result<SubagentProposal> SubagentRegistry::claim_ready(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return core::fail("no proposal '" + id + "'");
  if (it->second.status != ProposalStatus::Ready)
    return core::fail("proposal '" + id + "' is " + status_name(it->second.status) + " (not ready)");
  // The status stays Ready during a review; the claimed set is what keeps a second reviewer out.
  // Of two accepts at the same moment, the first inserts the id and the second fails here. Each
  // successful claim needs a matching release, or the proposal stays blocked.
  if (!claimed_.insert(id).second) return core::fail("proposal '" + id + "' is already being reviewed");
  return it->second;
}

void SubagentRegistry::release(const std::string& id) {
  std::lock_guard g(mu_);
  claimed_.erase(id);
}

std::shared_ptr<SubagentRegistry> registry_of(app_state::AppState& app) {
  if (auto r = app.services.get<SubagentRegistry>(kRegistryService)) return r;
  auto fresh = std::make_shared<SubagentRegistry>();
  (void)app.services.add(app_state::Service::of(std::string(kRegistryService), fresh));
  if (auto r = app.services.get<SubagentRegistry>(kRegistryService)) return r;  // another thread won
  return fresh;  // the process is ending: nothing is registered any more
}

// ---- spawn and run

bool parallel_enabled(app_state::AppState& app) {
  return app.settings.with([](const stores::settings::SettingsStore& s) { return s.settings().development.mode == "parallel"; });
}

core::Result<OpenedRepo> open_repo(const std::string& dir) {
  const std::string refused = "parallel subagents need a git repository at '" + dir + "': no repository found at " + dir;
  // An empty directory would otherwise be searched from the process's own folder.
  if (dir.empty()) return core::fail(refused);
  auto r = AgentRepo::discover(fs::path(dir));
  if (!r.ok()) return core::fail(refused);
  // Read before the repository is moved into the result.
  fs::path root = r->root();
  return OpenedRepo{std::move(*r), std::move(root)};
}

// Returns once the worktree exists and the background run is started, so the proposal handed back
// is a snapshot still marked Running; its later state must be read from the registry. A failure
// before the insert leaves no proposal behind.
core::Result<SubagentProposal> spawn_subagent_retry(const Host& host, const std::string& parent_session,
                                                    const std::string& working_dir, const std::string& task,
                                                    const std::string& agent, std::optional<std::string> retry_of) {
  if (!parallel_enabled(*host.app)) return core::fail(kDisabled);
  const std::string worktree_id = "sub-" + stores::new_id();
  auto opened = open_repo(working_dir);
  if (!opened.ok()) return core::fail(opened.error().message);
  const AgentRepo& repo = opened->repo;

  // The base is the commit at HEAD, or failing that the head of the agent's default branch, which
  // covers a repository where only the agent has committed.
  std::optional<std::string> base;
  git_oid oid;
  if (auto head = repo.head_commit_id(); head && agent_core::git::parse_full_hex(*head, oid)) base = *head;
  if (!base) base = agent_core::branch::resolve_branch_head(repo, repo.default_branch());
  if (!base) return core::fail("repository has no commits to branch subagents from");

  const fs::path folder = host.app->data_dir() / "subagents" / worktree_id;
  std::error_code ec;
  // Makes only the parent; the worktree folder itself is left to create_worktree.
  fs::create_directories(folder.parent_path(), ec);
  auto created = agent_core::worktree::create_worktree(repo, worktree_id, folder, *base);
  if (!created.ok()) return core::fail("failed to create subagent worktree: " + created.error().message);
  // Which process works in it: a later start removes worktrees whose process has ended.
  if (auto admin = admin_dir_of(folder))
    (void)agent_core::fsutil::write_file(*admin / "tolvane-owner", process_identity(::getpid()));

  SubagentProposal p;
  p.subagent_session = "subagent:" + stores::new_id() + ":" + worktree_id;
  p.id = stores::new_id();
  p.created_at = stores::now_iso();
  p.task = task;
  p.agent = agent;
  p.parent_session = parent_session;
  p.working_dir = working_dir;
  p.retry_of = std::move(retry_of);
  p.worktree_id = worktree_id;
  p.worktree_path = core::text::repair_utf8(folder.string());
  p.branch = kBranch;
  p.status = ProposalStatus::Running;
  // Must come before the start: record_outcome looks the proposal up by id and would drop the
  // result of a run it cannot find.
  host.registry->insert(p);

  // The task outlives this call, so it holds copies of host and p. The stop callback may refer to
  // them because it is destroyed before the task's function returns; if a stop was already
  // requested, it fires while being constructed.
  runs().start(host.app, [host, p](std::stop_token token) {
    // Shutting down interrupts the subagent's turn and dismisses a question it waits on.
    std::stop_callback on_stop(token, [&] {
      if (host.interrupt) host.interrupt(p.subagent_session);
      if (host.dismiss_questions) host.dismiss_questions(p.subagent_session);
    });
    auto outcome = run_subagent(host, p);
    host.registry->record_outcome(p.id, outcome);
  });
  return p;
}

core::Result<RunOutcome> run_subagent(const Host& host, const SubagentProposal& p) {
  using Store = stores::sessions::SessionStore;
  const std::string& sid = p.subagent_session;
  std::string message_id;
  host.app->sessions.with([&](Store& s) {
    std::string workspace;
    // The subagent's session joins its parent's workspace, or has an empty workspace id when the
    // parent session is gone.
    if (auto parent = s.get_session(p.parent_session)) workspace = parent->workspace_id;
    s.create_session_with_id(sid, workspace, p.worktree_path);
  });
  host.app->sessions.with([&](Store& s) { s.add_message(sid, "user", p.task, {}); });
  host.app->sessions.with([&](Store& s) {
    // The empty assistant message is created ahead of the turn, so its id can go into the request
    // and the answer can be read back from it afterwards.
    message_id = s.add_message(sid, "assistant", "", {}).id;
    s.update_message(sid, message_id, {{"mode", Json("build")}, {"agent", Json(p.agent)}});
  });

  // Until record_outcome runs, a status other than Running means cancel_running_for_session
  // stepped in. It is asked before the turn and again after it, so that cancelled work is not
  // committed.
  auto cancelled = [&] {
    auto now = host.registry->get(p.id);
    return now && now->status != ProposalStatus::Running;
  };
  // A cancellation that came before the turn registered its abort flag would not stop it.
  if (!cancelled() && host.run_turn) host.run_turn(TurnRequest{sid, message_id, p.task, p.worktree_path, p.agent});

  std::string answer = host.app->sessions.with([&](Store& s) {
    auto m = s.get_message(sid, message_id);
    return m ? m->content : std::string();
  });
  if (cancelled()) {
    // The cancellation removed the worktree; files the turn wrote afterwards would have
    // made its folder again. The folder is this proposal's own.
    std::error_code ec;
    // A folder that still has its ".git" is left alone: the cancelling thread marks the proposal
    // Failed first and removes the worktree afterwards, so that removal may still be to come.
    if (!fs::exists(fs::path(p.worktree_path) / ".git", ec)) fs::remove_all(fs::path(p.worktree_path), ec);
    return core::fail("cancelled");
  }

  auto commit = agent_core::worktree::commit_worktree(fs::path(p.worktree_path), p.worktree_id, p.branch,
                                                      "subagent: " + p.task);
  if (!commit.ok()) return core::fail("failed to commit subagent work: " + commit.error().message);
  auto summary = diff_summary(fs::path(p.worktree_path), p.worktree_id, p.branch);
  // A summary that fails does not fail the run; the work is committed and can be reviewed, so the
  // summary is just left empty.
  return RunOutcome{*commit, std::move(answer), summary.ok() ? *summary : std::string()};
}

bool wait_runs_idle(app_state::AppState& app, std::chrono::milliseconds limit) {
  return runs().wait_idle(&app, limit);
}

// ---- review

core::Result<std::string> diff_summary(const fs::path& worktree, const std::string& worktree_id,
                                       const std::string& branch) {
  auto repo = agent_core::worktree::open_worktree_repo(worktree);
  if (!repo.ok()) return core::fail(repo.error().message);
  auto tip = agent_core::commit::direct_target(*repo, agent_core::types::worktree_branch_ref(worktree_id, branch));
  if (!tip) return core::fail("no subagent branch");
  auto commit = repo->read_commit(agent_core::git::hex(*tip));
  // The summary compares the branch tip with its first parent, so a commit without one has nothing
  // to be compared with and is an error.
  if (!commit.ok() || commit->parents.empty()) return core::fail("no parent");
  git_oid parent;
  if (!agent_core::git::parse_full_hex(commit->parents.front(), parent))
    return core::fail("invalid parent id: " + commit->parents.front());
  auto old_tree = agent_core::ext::commit_tree_id(*repo, parent);
  // When the parent's tree cannot be read, the comparison runs against the empty tree and every
  // file of the tip counts as new.
  git_oid older = old_tree.ok() ? *old_tree : agent_core::git::empty_tree_oid();
  auto new_tree = agent_core::ext::commit_tree_id(*repo, *tip);
  if (!new_tree.ok()) return core::fail(new_tree.error().message);
  auto changes = agent_core::diff::changes_between_trees(*repo, older, *new_tree);
  if (!changes.ok()) return core::fail(changes.error().message);
  if (changes->empty()) return std::string("(no file changes)");
  std::string out;
  // One line per change, with no line break at the end: letter M and path a.txt give "M  a.txt".
  for (const auto& c : *changes) {
    if (!out.empty()) out += '\n';
    out += c.letter();
    out += "  ";
    out += core::text::repair_utf8(c.path);
  }
  return out;
}

core::Result<std::string> accept_proposal(const Host& host, const std::string& id) {
  auto claimed = host.registry->claim_ready(id);
  if (!claimed.ok()) return core::fail(claimed.error().message);
  const SubagentProposal p = *claimed;
  // Every return after the claim goes through done, which gives the claim back; a plain return
  // would leave the proposal claimed until the process ends.
  auto done = [&](core::Result<std::string> r) {
    host.registry->release(id);
    return r;
  };
  auto opened = open_repo(p.working_dir);
  if (!opened.ok()) return done(core::fail(opened.error().message));
  const AgentRepo& repo = opened->repo;

  // The merge is written first without moving anything, so the work tree can be judged
  // against exactly what the checkout will write.
  const std::string target = repo.default_branch();
  auto merged = agent_core::worktree::prepare_worktree_merge(repo, p.worktree_id, p.branch, target,
                                                             "merge subagent " + p.id + " (" + p.task + ")");
  if (!merged.ok()) return done(core::fail("merge failed: " + merged.error().message));
  auto merged_tree = agent_core::ext::commit_tree_id(repo, merged->commit);
  if (!merged_tree.ok()) return done(core::fail("merge failed: " + merged_tree.error().message));

  // Work in the main directory that no commit holds is never written over: the tip the
  // agent commits to (and HEAD) count as committed, anything else refuses the accept.
  auto risk = agent_core::snapshot::checkout_overwrites(repo, *merged_tree,
                                                        agent_core::snapshot::committed_trees(repo, target));
  if (!risk.ok()) return done(core::fail(risk.error().message));
  if (!risk->empty()) {
    std::string why;
    if (!risk->changed.empty()) {
      // Each kind is described on its own by filling only its list, and the two texts are joined
      // with "; " when both occur.
      agent_core::snapshot::Overwrites only{risk->changed, {}};
      std::string names = agent_core::snapshot::describe(only);
      // Keeps what follows the first ": ", so "x: a, b" becomes "a, b" and fits the sentence
      // below. This relies on describe putting ": " before the names.
      names = names.substr(names.find(": ") + 2);
      why = "the working directory has uncommitted changes to tracked files (" + names +
            "); commit or discard them before accepting";
    }
    if (!risk->untracked.empty()) {
      agent_core::snapshot::Overwrites only{{}, risk->untracked};
      why += (why.empty() ? "" : "; ") + agent_core::snapshot::describe(only);
    }
    return done(core::fail(why));
  }

  // The subagent's own commit stays reachable when some of its changes lose to ours.
  if (!merged->dropped.empty())
    (void)agent_core::commit::set_reference(repo, "refs/agent/dropped/" + p.id, merged->worktree_tip);

  // From here the accept is recorded: a process killed before the end finishes it at its
  // next start (recover_at_start).
  const fs::path journal = journal_dir(host.app->data_dir()) / (p.id + ".json");
  // The merge commit exists but the target branch does not point to it yet, so the record holds
  // what is needed to repeat the rest. It must be on disk before the reference moves, or a kill in
  // between could leave a moved branch with an old work tree and nothing to say so. If it cannot
  // be written, the accept is refused while the branch is still unmoved.
  Json record = Json::object();
  record["repo"] = opened->workdir.string();
  record["target"] = target;
  record["commit"] = agent_core::git::hex(merged->commit);
  record["worktree_id"] = p.worktree_id;
  if (auto st = stores::write_text_atomically(journal, record.dump()); !st.ok())
    return done(core::fail("cannot record the accept: " + st.error().message));
  if (std::getenv("TOLVANE_TEST_ACCEPT_PAUSE")) agent_core::snapshot::set_placed_hook(&pause_for_tests);
  std::error_code ec;
  if (auto st = agent_core::commit::set_reference(repo, "refs/agent/branches/" + target, merged->commit); !st.ok()) {
    // The journal has to go as well, or the next start would carry out an accept that the caller
    // was told had failed.
    fs::remove(journal, ec);
    return done(core::fail("merge failed: " + st.error().message));
  }
  // The merge stands; what follows is clean-up that cannot fail the accept.
  if (auto st = finish_merge(repo, target); !st.ok())
    std::fprintf(stderr, "[subagent] accept of %s: checkout failed: %s\n", p.id.c_str(), st.error().message.c_str());
  // Removed once the checkout has been tried and before the worktree goes. A kill between the two
  // leaves only the worktree, which the second pass of recover_at_start takes away because its
  // owner has ended.
  fs::remove(journal, ec);
  (void)agent_core::worktree::remove_worktree(repo, p.worktree_id);
  // The status changes before done releases the claim, so the next claim finds "accepted" and not
  // a Ready proposal.
  host.registry->update(id, [&](SubagentProposal& q) {
    q.status = ProposalStatus::Accepted;
    q.dropped = merged->dropped;
  });
  return done(agent_core::git::hex(merged->commit));
}

core::Result<SubagentProposal> reject_proposal(const Host& host, const std::string& id, const std::string& feedback) {
  auto claimed = host.registry->claim_ready(id);
  if (!claimed.ok()) return core::fail(claimed.error().message);
  const SubagentProposal p = *claimed;
  auto opened = open_repo(p.working_dir);
  if (!opened.ok()) {
    // Nothing has changed yet; the proposal stays Ready and can be reviewed again.
    host.registry->release(id);
    return core::fail(opened.error().message);
  }
  remove_worktree_and_branch(opened->repo, p);
  const std::string trimmed(core::text::trim(feedback));
  host.registry->update(id, [&](SubagentProposal& q) {
    q.status = ProposalStatus::Rejected;
    q.feedback = trimmed;
  });
  // The status is already Rejected, so giving up the claim before the retry lets nobody review it
  // again. If the spawn below fails, the proposal stays Rejected and the caller gets that error.
  host.registry->release(id);
  // Feedback adds up over retries, since a retry's own task already holds the earlier text: task T
  // rejected with "a" and then with "b" runs as T, separator, a, separator, b.
  const std::string task = trimmed.empty() ? p.task : p.task + kFeedbackSeparator + trimmed;
  return spawn_subagent_retry(host, p.parent_session, p.working_dir, task, p.agent, p.id);
}

size_t cancel_running_for_session(const Host& host, const std::string& session_id) {
  size_t count = 0;
  for (const auto& p : host.registry->list()) {
    if (p.status != ProposalStatus::Running || p.parent_session != session_id) continue;
    if (!p.subagent_session.empty()) {
      if (host.interrupt) host.interrupt(p.subagent_session);
      if (host.dismiss_questions) host.dismiss_questions(p.subagent_session);
    }
    // Set before the worktree is removed, so that a run whose turn has just ended sees the
    // cancellation instead of committing in a folder that is going away.
    host.registry->update(p.id, [](SubagentProposal& q) {
      q.status = ProposalStatus::Failed;
      q.error = "Cancelled by user";
    });
    if (auto opened = open_repo(p.working_dir); opened.ok()) remove_worktree_and_branch(opened->repo, p);
    // Counted even when the repository could not be opened and nothing was removed.
    ++count;
  }
  return count;
}

namespace {

// The entries of a folder, listed before any of them is removed; none when it cannot be read.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error part way ends the walk and keeps the paths read so far.
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

void recover_at_start(const fs::path& data_dir) {
  // Accepts cut short: finished as they would have ended.
  for (const fs::path& file : listing(journal_dir(data_dir))) {
    if (file.extension() != ".json") continue;
    auto text = agent_core::fsutil::read_file(file);
    std::optional<Json> record;
    if (text)
      if (auto parsed = core::json::parse(*text); parsed.ok()) record = std::move(*parsed);
    std::error_code rm;
    // A record that cannot be parsed or lacks one of these texts cannot be finished, so it is
    // dropped. The worktree id is not required here and is tested on its own further down.
    if (!record || !record->is_object() || !(*record)["repo"].is_string() || !(*record)["target"].is_string() ||
        !(*record)["commit"].is_string()) {
      fs::remove(file, rm);
      continue;
    }
    git_oid merged;
    auto repo = AgentRepo::discover(fs::path((*record)["repo"].get<std::string>()));
    if (repo.ok() && agent_core::git::parse_full_hex((*record)["commit"].get<std::string>(), merged)) {
      const std::string target = (*record)["target"].get<std::string>();
      // The process may have died before or after accept_proposal moved the branch; setting it to
      // the same commit again changes nothing.
      auto st = agent_core::commit::set_reference(*repo, "refs/agent/branches/" + target, merged);
      if (st.ok()) st = finish_merge(*repo, target);
      if (!st.ok())
        std::fprintf(stderr, "[subagent] finishing an interrupted accept in %s: %s\n",
                     (*record)["repo"].get<std::string>().c_str(), st.error().message.c_str());
      // Files staged for a rename that never happened.
      for (const fs::path& left : listing(repo->git_dir() / "agent" / "staging"))
        if (left.filename().native().rfind("tolvane-tmp-", 0) == 0) fs::remove(left, rm);
      if (record->contains("worktree_id") && (*record)["worktree_id"].is_string())
        (void)agent_core::worktree::remove_worktree(*repo, (*record)["worktree_id"].get<std::string>());
    }
    // Removed whether or not the steps above succeeded, so a failure is reported once and not
    // tried at each start. A kill during the recovery leaves the record for the next one.
    fs::remove(file, rm);
  }
  // Worktrees of processes that ended: their proposals lived in that process's memory only.
  for (const fs::path& folder : listing(subagents_dir(data_dir))) {
    const std::string id = folder.filename().native();
    std::error_code e2;
    // The prefix also passes over the "accepts" folder, which sits beside the worktrees. The
    // status is taken without following links, so a link to a folder is skipped.
    if (id.rfind("sub-", 0) != 0 || !fs::is_directory(fs::symlink_status(folder, e2))) continue;
    auto admin = admin_dir_of(folder);
    if (admin) {
      auto owner = agent_core::fsutil::read_file(*admin / "tolvane-owner");
      // Another live process may share this data folder, and its worktrees must stay. A missing
      // owner file counts as an ended owner.
      if (owner && owner_alive(*owner)) continue;
      // The admin folder sits in <git folder>/worktrees/<id>.
      if (auto repo = AgentRepo::discover(admin->parent_path().parent_path()); repo.ok()) {
        (void)agent_core::worktree::remove_worktree(*repo, id);
        git_reference_iterator* it = nullptr;
        // Names are copied because each one belongs to its reference, which is freed at once; the
        // deletions wait until the iterator is gone, so the references do not change under the
        // walk.
        std::vector<std::string> refs;
        if (git_reference_iterator_glob_new(&it, repo->raw(), ("refs/agent/worktrees/" + id + "/*").c_str()) == 0) {
          git_reference* ref = nullptr;
          while (git_reference_next(&ref, it) == 0) {
            refs.push_back(git_reference_name(ref));
            git_reference_free(ref);
          }
          git_reference_iterator_free(it);
        }
        for (const auto& name : refs) (void)agent_core::commit::delete_reference(*repo, name);
      }
    }
    // Also takes folders with no readable admin folder or repository, such as a worktree that was
    // only partly created. When remove_worktree has already deleted the folder, this does nothing.
    fs::remove_all(folder, e2);
  }
}

}  // namespace subagent
