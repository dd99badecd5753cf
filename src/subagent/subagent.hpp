// Parallel subagents: an agent hands a self-contained task to a subagent that works in a
// linked git worktree of its own (on the branch "work" of that worktree) and hands back a
// proposal: a commit, its final answer and a summary of the changed files. The orchestrator
// (or the user, over HTTP) accepts a ready proposal, which merges it into the agent branch
// named like the default branch and checks the result out, or rejects it, which discards the
// worktree and starts a retry with the feedback.
//
// The registry is process-wide and memory only. The HTTP layer supplies what a run needs
// from outside this area (the agent turn, the abort flags, the question service) as a Host.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_core/repo.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace app_state {
struct AppState;
}

namespace subagent {

using Json = core::json::Json;

enum class ProposalStatus { Running, Ready, Accepted, Rejected, Failed };
std::string status_name(ProposalStatus s);

struct SubagentProposal {
  std::string id;
  std::string task;
  std::string agent;
  std::string parent_session;
  std::string working_dir;
  std::string worktree_id;
  std::string worktree_path;
  std::string branch;
  std::optional<std::string> commit;
  std::optional<std::string> answer;
  std::optional<std::string> diff_summary;
  ProposalStatus status = ProposalStatus::Running;
  std::optional<std::string> error;
  std::optional<std::string> feedback;
  std::optional<std::string> retry_of;
  std::string created_at;
  std::string subagent_session;
  // Paths whose subagent change lost a conflict to the main line when it was accepted (its
  // commit stays under refs/agent/dropped/<id>).
  std::vector<std::string> dropped;

  // Every key in its fixed order; absent optional values are null.
  Json to_json() const;
};

// What a finished run hands back.
struct RunOutcome {
  std::string commit;
  std::string answer;
  std::string diff_summary;
};

class SubagentRegistry {
 public:
  std::optional<SubagentProposal> get(const std::string& id) const;
  // Copies of every proposal, greatest `created_at` first.
  std::vector<SubagentProposal> list() const;
  void insert(SubagentProposal p);
  // Applies `change` to the stored proposal under the lock; false when no proposal has the id.
  bool update(const std::string& id, const std::function<void(SubagentProposal&)>& change);
  // Records a run's outcome only while the proposal is still running (decided and applied
  // under one hold of the lock); false when it was dropped.
  bool record_outcome(const std::string& id, const core::Result<RunOutcome>& outcome);
  // Claims a "ready" proposal for one review under one hold of the lock. Fails with the
  // not-found or not-ready message otherwise, and while another review holds it, so two
  // reviews cannot both merge.
  core::Result<SubagentProposal> claim_ready(const std::string& id);
  // Ends the review that claim_ready began.
  void release(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, SubagentProposal> items_;
  std::set<std::string> claimed_;  // ids under review (accept or reject underway)
};

// The process's registry, held by the application state's services.
std::shared_ptr<SubagentRegistry> registry_of(app_state::AppState& app);

// One agent turn of a subagent, as the HTTP layer runs it.
struct TurnRequest {
  std::string session_id;    // the subagent session
  std::string message_id;    // the assistant message the turn fills
  std::string task;
  std::string working_dir;   // the worktree folder
  std::string agent;         // persona name
};

struct Host {
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<SubagentRegistry> registry;
  // Runs one agent turn to its end (blocking), in the worktree, with a guard scoped to it.
  std::function<void(const TurnRequest&)> run_turn;
  // Raises the abort flag of a session when it has one (the running turn stops).
  std::function<void(const std::string& session_id)> interrupt;
  // Dismisses every pending user question of a session, waiting until that is done.
  std::function<void(const std::string& session_id)> dismiss_questions;
};

struct OpenedRepo {
  agent_core::repo::AgentRepo repo;
  std::filesystem::path workdir;
};

bool parallel_enabled(app_state::AppState& app);
core::Result<OpenedRepo> open_repo(const std::string& dir);

// Checks the switch, creates the worktree, registers a running proposal and starts its run
// in the background; returns at once with the proposal.
core::Result<SubagentProposal> spawn_subagent_retry(const Host& host, const std::string& parent_session,
                                                    const std::string& working_dir, const std::string& task,
                                                    const std::string& agent, std::optional<std::string> retry_of);
// The body of a started run: session, turn, commit and summary.
core::Result<RunOutcome> run_subagent(const Host& host, const SubagentProposal& p);

// One line per changed file of the worktree branch's commit ("A  path"), or "(no file changes)".
core::Result<std::string> diff_summary(const std::filesystem::path& worktree, const std::string& worktree_id,
                                       const std::string& branch);
// Merges a ready proposal; gives the merge commit id.
core::Result<std::string> accept_proposal(const Host& host, const std::string& id);
// Rejects a ready proposal and spawns its retry; gives the retry.
core::Result<SubagentProposal> reject_proposal(const Host& host, const std::string& id, const std::string& feedback);
// Stops the running subagents of a session; gives how many were cancelled.
size_t cancel_running_for_session(const Host& host, const std::string& session_id);

// At the start of a process: finishes accepts that a killed process left half done (so the
// user's tree is as after them) and removes the worktrees, with their references, of
// processes that have ended.
void recover_at_start(const std::filesystem::path& data_dir);

// Waits until no subagent run of `app` is underway; false when `limit` passed first.
bool wait_runs_idle(app_state::AppState& app, std::chrono::milliseconds limit);

inline constexpr const char* kFeedbackSeparator =
    "\n\nFeedback from the orchestrator \xE2\x80\x94 revise your work accordingly:\n";
inline constexpr const char* kDisabled = "parallel development is disabled (Settings \xE2\x86\x92 Development mode)";

}  // namespace subagent
