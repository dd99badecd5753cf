// What the Zaderurud's endpoint files share: the request's company in the store's form, the
// company status object, the reading of request bodies (objects, or arrays in field order),
// and the answers built from operation results.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace secretary::manager { class SecretaryManager; }

namespace api::secretary {

// The request's company (api::request_company), normalised for the Zaderurud store.
std::string company_of(const ApiState& st, const Request& req);
// The Zaderurud store of the process; null in a state without one (a bare test state).
std::shared_ptr<::secretary::manager::SecretaryManager> store(const ApiState& st);
// secretary::daemon::status_json_for for the company.
core::json::Json status_object(const ApiState& st, std::string_view company_id);
// {"ok": true, "secretary": status object}.
Response ok_with_status(const ApiState& st, std::string_view company_id);

// Reads the required JSON body; an array is taken as the values of `array_keys` in order
// (an empty array is refused). Returns the refusal to answer, or nothing when `out` holds
// the body as an object.
std::optional<Response> read_object_body(const Request& req, core::json::Json& out, std::string_view record,
                                         std::initializer_list<std::string_view> array_keys = {});
// The 422 refusal of a body that `reader` could not read.
std::optional<Response> refuse_unless(const core::Status& read);

// The body `api::SecretaryCodeRequest` ({"code", "language"} or [code, language]).
std::optional<Response> read_code_body(const Request& req, std::string& code, std::optional<std::string>& language);

// The first login or learning chat session registered under the app's scope key (the
// registry is copied under its lock and searched after), or nothing.
std::optional<std::string> registered_session(app_state::AppState& app, const std::string& scope_key);
// Asks the session's run to stop (its abort flag), dismisses its pending questions, marks it
// idle and emits "session.idle" on its stream.
void stop_session(const ApiState& st, const std::string& session_id);

// The result object's member, or null.
core::json::Json member_or_null(const core::json::Json& o, std::string_view key);
// {"ok": true, "status", "session_id", "workspace_id"} copied from the operation's result.
Response connect_answer(const core::json::Json& result);
// The result with `ok` true added after its own keys.
Response result_answer(core::json::Json result);
// 200 with the object, or 400 with the failure text.
Response answer(const core::Result<core::json::Json>& r);

}  // namespace api::secretary
