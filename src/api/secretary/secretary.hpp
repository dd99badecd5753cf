// The Zaderurud's HTTP endpoints under /api/secretary: the company's status, set-up and
// configuration, its web applications (registration, removal, check, logout, pairing, login,
// connection, learning) and the network-level login of skill-served applications. Every
// endpoint works for the company of the request's `x-company-id`; the guarded ones first make
// sure the path's application belongs to that company, before any record or file is touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"

namespace api::secretary {

// Nothing when the company of the request holds the application; else the complete 404
// answer {"ok": false, "error": "unknown web app '<id>' in this company — add it first"}.
std::optional<Response> check_app_company(const ApiState& st, const Request& req, const std::string& app_id);

// {"ok": false, "error": message} with status 400.
Response failure(const std::string& message);

// The application record as an answer may show it: no password reference, no session
// material and no learnt request templates (those hold cookies and tokens), only whether a
// password is stored (`has_password`) and whether templates exist.
core::json::Json public_app_json(const ::secretary::webapp::WebApp& app);

// The optional language body of six routes: no Content-Type means no body; a JSON content
// type must carry a readable body; any other content type is refused with 415.
struct LangRequest {
  std::optional<std::string> language;
  bool force = false;
};
std::optional<Response> read_lang_body(const Request& req, LangRequest& out);

Response secretary_status(const ApiState& st, Request& req);
Response secretary_setup(const ApiState& st, Request& req);
Response secretary_config_patch(const ApiState& st, Request& req);

Response secretary_add_app(const ApiState& st, Request& req);
Response secretary_remove_app(const ApiState& st, Request& req);
Response secretary_remove_app_action(const ApiState& st, Request& req);
Response secretary_remove_app_input(const ApiState& st, Request& req);

Response secretary_connect_app(const ApiState& st, Request& req);
Response secretary_reanalyze_app(const ApiState& st, Request& req);
Response secretary_improve_app(const ApiState& st, Request& req);

Response secretary_pair_manager_start(const ApiState& st, Request& req);
Response secretary_pair_manager_cancel(const ApiState& st, Request& req);
Response secretary_heal_session(const ApiState& st, Request& req);

Response secretary_login(const ApiState& st, Request& req);
Response secretary_login_code(const ApiState& st, Request& req);
Response secretary_login_confirm(const ApiState& st, Request& req);
Response secretary_login_restart(const ApiState& st, Request& req);
Response secretary_login_cancel(const ApiState& st, Request& req);
Response secretary_logout(const ApiState& st, Request& req);
Response secretary_check(const ApiState& st, Request& req);

Response secretary_network_login_start(const ApiState& st, Request& req);
Response secretary_network_login_submit(const ApiState& st, Request& req);

}  // namespace api::secretary

namespace secretary::daemon {
// Takes every browser of the company's applications out of the pool and closes them all at
// once, waiting at most 10 seconds; records and channels stay.
void shutdown_company(app_state::AppState& app, std::string_view company_id);
}  // namespace secretary::daemon

namespace secretary::login {

// Everything the system built around the application, undone in order: its login slot and
// running login or learning session, its channels and their chat sessions, its browser, its
// stored password's value, its record, its skill (unless another company holds the same id),
// its memories, and 800 ms later its browser profile. "unknown web app '{}' in this company —
// add it first (POST /api/secretary/apps)" when the record is gone.
core::Status remove_app(const api::ApiState& st, std::string_view company_id, const std::string& app_id);

// {"ok": true, "inputs": left} / {"ok": true, "actions": left}, or the refusal; the record
// changes under the store's write lock, then the channel and the skill follow the record.
core::Result<core::json::Json> remove_app_input(const api::ApiState& st, std::string_view company_id,
                                                const std::string& app_id, const std::string& input_id);
core::Result<core::json::Json> remove_app_action(const api::ApiState& st, std::string_view company_id,
                                                 const std::string& app_id, const std::string& action_name);

// The check of a connected application: {"ok": true, "status": state after the check}.
core::Result<core::json::Json> check(const api::ApiState& st, std::string_view company_id, const std::string& app_id);
// Channel gone, browser closed, record back to "none".
core::Status logout(const api::ApiState& st, std::string_view company_id, const std::string& app_id);

// Types the code into the app's visible login page and watches for the sign-in:
// {"status": "connected", "session_id", "workspace_id"} or {"status": "error"}.
core::Result<core::json::Json> submit_code(const api::ApiState& st, std::string_view company_id,
                                           const std::string& app_id, const std::string& code,
                                           const std::optional<std::string>& language);

// Stops a login: slot freed, login session idled, browser closed, record "none" with the
// cancellation note, "secretary.updated" emitted; answers the company status object.
core::Result<core::json::Json> cancel_login(const api::ApiState& st, std::string_view company_id,
                                            const std::string& app_id, const std::string& language);

}  // namespace secretary::login

namespace connectors::network_skill {
// The network-level login of a skill-served application by number and code.
core::Result<core::json::Json> login_start(app_state::AppState& app, const std::string& company_id,
                                           const std::string& app_id, const std::string& phone);
core::Result<core::json::Json> login_submit(app_state::AppState& app, const std::string& company_id,
                                            const std::string& app_id, const std::string& code);
}  // namespace connectors::network_skill
