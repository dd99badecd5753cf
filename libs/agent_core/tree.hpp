// Trees that equal a base tree plus selected changes of the working tree.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "agent_core/repo.hpp"
#include "agent_core/types.hpp"

namespace agent_core::tree {

enum class RejectionReason { NothingChanged };

// A selection during a build: accepted, or rejected with its reason.
struct SelectionState {
  types::DiffSpec spec;
  std::optional<RejectionReason> rejected;
};

struct CreateTreeOutcome {
  std::vector<std::pair<RejectionReason, types::DiffSpec>> rejected_specs;
  std::optional<git_oid> new_tree;
};

core::Result<CreateTreeOutcome> create_tree(const repo::AgentRepo& r, const git_oid& base,
                                            const std::vector<types::DiffSpec>& specs);
core::Result<git_oid> apply_worktree_changes(const repo::AgentRepo& r, const git_oid& base,
                                             const std::vector<SelectionState>& states);
SelectionState into_err_spec(SelectionState state, RejectionReason reason);

namespace compute_hunks {
// Collects the zero-context hunks of a line diff.
struct HunkCollector {
  std::vector<types::HunkHeader> hunks;
  void collect(std::string_view old_text, std::string_view new_text);
};
}  // namespace compute_hunks

std::vector<types::HunkHeader> select_hunks(const std::vector<types::HunkHeader>& requested,
                                            const std::vector<types::HunkHeader>& computed);

}  // namespace agent_core::tree
