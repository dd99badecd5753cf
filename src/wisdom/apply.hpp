// Applying a proposal (a rule file, a skill folder or a memory preference is written,
// changed or removed) with a revision that keeps the content before and after, undoing a
// revision, and the automatic apply of a new proposal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "memory/service.hpp"
#include "wisdom/records.hpp"

namespace app_state { struct AppState; }

namespace wisdom::apply {

// The answer for skill proposals while this process has no skill manager.
inline constexpr const char* kSkillsUnavailable = "Skills are not available in this process.";

// Applies the proposal and answers the revision of the change. Touches no wisdom store.
core::Result<Revision> apply(app_state::AppState& app, const Proposal& proposal);

// Undoes a revision and answers the revision that records the undoing; `proposals` are the
// store's proposals as the caller holds them locked (they name the company of skill and
// memory revisions). Does not change `revision`.
core::Result<Revision> revert(app_state::AppState& app, const Revision& revision,
                              const std::vector<Proposal>& proposals);

// With the setting `auto_apply` on, applies the pending proposal `proposal_id`, marks it
// "approved", appends the revision and saves the store; answers the revision, or nothing
// when it applied nothing.
std::optional<Revision> try_auto_apply(app_state::AppState& app, const std::string& proposal_id);

// The name of the folder that holds the revision's target file; empty without one.
std::string skill_name_from_path(const Revision& revision);

// The memory of the company of proposal `proposal_id` (from the session of its first
// evidence; the default company without one).
memory::MemoryService memory_svc_for_revision(app_state::AppState& app, const std::vector<Proposal>& proposals,
                                              const std::string& proposal_id);

// Whether a rule or skill target is one plain name (not absolute, no separator, not "." or "..").
bool is_plain_name(const std::string& target);

}  // namespace wisdom::apply
