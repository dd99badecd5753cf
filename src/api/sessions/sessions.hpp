// The session endpoints: list, read, create and delete; turn control and the queue of
// queued messages; rollback; question replies; compaction; the two event streams. Every
// handler takes the API state and the request and answers at once (the streams answer
// with a body that runs until the client leaves).
#pragma once

#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::sessions {

// GET /api/sessions, GET/DELETE /api/sessions/{sid}, POST /api/sessions.
Response list_sessions(const ApiState& st, Request& req);
Response get_session(const ApiState& st, Request& req);
Response create_session(const ApiState& st, Request& req);
Response delete_session(const ApiState& st, Request& req);

// Turn control: abort, queued-message cancel / send-now / force-push, to-do clearing.
Response abort_session(const ApiState& st, Request& req);
Response cancel_queued_message(const ApiState& st, Request& req);
Response send_now_message(const ApiState& st, Request& req);
Response force_push_message(const ApiState& st, Request& req);
Response clear_session_todos(const ApiState& st, Request& req);

// POST /api/sessions/{sid}/rollback.
Response rollback_session(const ApiState& st, Request& req);

// POST .../questions/{request_id}/reply and .../reject.
Response reply_question(const ApiState& st, Request& req);
Response reject_question(const ApiState& st, Request& req);

// POST /api/sessions/{sid}/compact.
Response compact_session(const ApiState& st, Request& req);

// GET /api/sessions/{sid}/events and GET /api/events.
Response stream_events(const ApiState& st, Request& req);
Response stream_all_events(const ApiState& st, Request& req);

// Raises the abort flag of the session's running turn; false when no turn runs.
bool raise_abort_flag(const ApiState& st, const std::string& session_id);
// Raises the flag and dismisses the session's pending questions, so a run that waits on a
// question is released too.
void interrupt_session(const ApiState& st, const std::string& session_id);

}  // namespace api::sessions
