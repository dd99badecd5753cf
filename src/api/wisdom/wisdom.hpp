// Endpoints of the wisdom review: proposals (list, approve, reject, dismiss, clear), the
// corrections (clear) and revisions (list, revert). Each handler holds the wisdom store's
// lock from its lookup to the end of its save.
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::wisdom {

Response wisdom_proposals(const ApiState& st, Request& req);
Response wisdom_clear_proposals(const ApiState& st, Request& req);
Response wisdom_proposal_approve(const ApiState& st, Request& req);
Response wisdom_proposal_reject(const ApiState& st, Request& req);
Response wisdom_proposal_dismiss(const ApiState& st, Request& req);
Response wisdom_clear_corrections(const ApiState& st, Request& req);
Response wisdom_revisions(const ApiState& st, Request& req);
Response wisdom_revision_revert(const ApiState& st, Request& req);

}  // namespace api::wisdom
