// Routine runs, the routine planner and the eight /api/routines endpoints. Runs and planner
// turns are ordinary agent turns of the chat turn runner, with fixed settings: mode and
// agent "build", guard policy "allow" (nobody is there to confirm), no attachments,
// long-term memory on.
#pragma once

#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"
#include "routines/routine.hpp"

namespace api::routines {

// Starts one run of the routine in its own chat session and answers the session id, or
// the reason the turn did not start ("session is busy" skips the run; any other reason
// records a panic).
core::Result<std::string> spawn_routine_run(const ApiState& st, const ::routines::Routine& routine, bool initial);
// The same for the routine with this id; "routine '{id}' not found" when there is none.
core::Result<std::string> run_by_id(const ApiState& st, const std::string& id, bool initial);

// Records "error" for each routine whose run the last process left unfinished: a routine
// whose session had its reply completed at load as a turn cut short, when the user message
// that started that turn is one of the routine's run headings. Called once at start.
void settle_cut_short_runs(const ApiState& st);

// The error answer {"error": message}.
Response err(int status, const std::string& message);
// The company a request works for: the x-company-id header when usable, else `fallback`,
// resolved against the company store ("default" when not stored).
std::string request_company(const ApiState& st, const Request& req, const std::string& fallback);

Response list_routines(const ApiState& st, Request& req);
Response create_routine(const ApiState& st, Request& req);
Response plan_routine(const ApiState& st, Request& req);
Response update_routine(const ApiState& st, Request& req);
Response delete_routine(const ApiState& st, Request& req);
Response set_routine_enabled(const ApiState& st, Request& req);
Response run_routine_now(const ApiState& st, Request& req);
Response rerun_routine(const ApiState& st, Request& req);

}  // namespace api::routines
