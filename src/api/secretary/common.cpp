/*
 * Turns requests into store lookups and wraps operation results as JSON answers for the endpoint
 * handlers. A handler reads its body, checks the application id against the request's company,
 * runs an operation and passes the result to one of the answer builders. Helpers that return
 * std::optional<Response> share one convention: a value is a refusal to send at once, nullopt
 * means carry on. No state is kept here; it is reached through ApiState, whose app pointer must be
 * set, while the abort flags and pending questions may be absent.
 */
#include <utility>

#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "api/secretary/internal.hpp"
#include "api/secretary/secretary.hpp"
#include "app_state/app_state.hpp"
#include "questions/pending_questions.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/watch/status.hpp"
#include "stores/companies.hpp"
#include "stores/sessions.hpp"

namespace api::secretary {

using core::json::Json;

std::string company_of(const ApiState& st, const Request& req) {
  return ::companies::normalize_company_id(request_company(req, st));
}

std::shared_ptr<::secretary::manager::SecretaryManager> store(const ApiState& st) {
  return ::secretary::manager_of(*st.app);
}

Json status_object(const ApiState& st, std::string_view company_id) {
  return ::secretary::daemon::status_json_for(*st.app, company_id);
}

Response ok_with_status(const ApiState& st, std::string_view company_id) {
  Json o = Json::object();
  o["ok"] = true;
  o["secretary"] = status_object(st, company_id);
  return Response::json(200, o);
}

Response failure(const std::string& message) { return refusal(400, message); }

// A missing store is answered like an unknown application, so a handler that got past this check
// may dereference store(st) without testing it again.
std::optional<Response> check_app_company(const ApiState& st, const Request& req, const std::string& app_id) {
  auto m = store(st);
  if (m && m->webapp_for(company_of(st, req), app_id)) return std::nullopt;
  return refusal(404, "unknown web app '" + app_id + "' in this company \u2014 add it first");
}

Json public_app_json(const ::secretary::webapp::WebApp& app) {
  Json o = app.to_json();
  const bool has_password = !app.password_ref.empty();
  // The password reference names the secret; session material and learnt request templates
  // carry cookies and tokens. None of it leaves the process in an answer.
  o.erase("password_ref");
  o.erase("session_auth");
  // Reduced to a flag: null and the JSON value false give false, anything else gives true, even an
  // empty object.
  o["network_replay"] = !app.network_replay.is_null() && app.network_replay != Json(false);
  if (auto it = o.find("actions"); it != o.end() && it->is_array())
    for (auto& a : *it)
      if (a.is_object() && a.contains("network")) a["network"] = !a["network"].is_null();
  o["has_password"] = has_password;
  return o;
}

// `out` is assigned only on success, so a refused body leaves the caller's value as it was.
std::optional<Response> read_object_body(const Request& req, Json& out, std::string_view record,
                                         std::initializer_list<std::string_view> array_keys) {
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  // With the keys {code, language}, ["1234"] becomes {"code": "1234"}, and the absent language is
  // left for the record reader to judge; three values are refused. Without array keys an array
  // fails the object check below.
  if (body.is_array() && array_keys.size() > 0) {
    if (body.empty()) return unfit_body("invalid length 0, expected struct " + std::string(record));
    if (body.size() > array_keys.size())
      return unfit_body("invalid length " + std::to_string(body.size()) + ", expected struct " + std::string(record));
    Json o = Json::object();
    size_t i = 0;
    for (auto key : array_keys) {
      if (i >= body.size()) break;
      o[std::string(key)] = body[i++];
    }
    body = std::move(o);
  }
  if (!body.is_object()) return unfit_body("invalid type: expected struct " + std::string(record));
  out = std::move(body);
  return std::nullopt;
}

std::optional<Response> refuse_unless(const core::Status& read) {
  if (read.ok()) return std::nullopt;
  return unfit_body(read.error().message);
}

// The body is optional: with no content-type header the defaults set here stand and the call
// succeeds. No array keys are passed on, so only an object is accepted.
std::optional<Response> read_lang_body(const Request& req, LangRequest& out) {
  out = {};
  if (!req.header("content-type")) return std::nullopt;  // no body
  Json body;  // any other content type than JSON is refused here with 415
  if (auto refused = read_object_body(req, body, "SecretaryLangRequest")) return refused;
  core::json::RecordReader r("SecretaryLangRequest");
  r.field("language", out.language).field("force", out.force);
  return refuse_unless(r.read(body));
}

std::optional<Response> read_code_body(const Request& req, std::string& code, std::optional<std::string>& language) {
  Json raw;
  if (auto refused = read_object_body(req, raw, "SecretaryCodeRequest", {"code", "language"})) return refused;
  core::json::RecordReader r("SecretaryCodeRequest");
  r.field("code", code, core::json::Need::Required).field("language", language);
  return refuse_unless(r.read(raw));
}

// The map is walked in session id order, so if several sessions carry the same key the smallest id
// is returned.
std::optional<std::string> registered_session(app_state::AppState& app, const std::string& scope_key) {
  auto copy = app.secretary_job_sessions.with([](const std::map<std::string, std::string>& m) { return m; });
  for (const auto& [sid, key] : copy)
    if (key == scope_key) return sid;
  return std::nullopt;
}

void stop_session(const ApiState& st, const std::string& session_id) {
  if (st.aborts) {
    // Held for the flag lookup only and released before the questions, the session store and the
    // bus are used. A session without a flag is still marked idle and announced.
    std::lock_guard g(st.aborts->mu);
    if (auto it = st.aborts->flags.find(session_id); it != st.aborts->flags.end() && it->second) it->second->store(true);
  }
  if (st.questions) st.questions->reject_all_for_session(*st.app, session_id);
  st.app->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(session_id, {{"state", Json("idle")}}); });
  Json props = Json::object();
  props["id"] = session_id;
  st.app->bus().emit(session_id, "session.idle", props);
}

Json member_or_null(const Json& o, std::string_view key) {
  if (o.is_object())
    if (auto it = o.find(std::string(key)); it != o.end()) return *it;
  return Json(nullptr);
}

Response connect_answer(const Json& result) {
  Json o = Json::object();
  o["ok"] = true;
  o["status"] = member_or_null(result, "status");
  o["session_id"] = member_or_null(result, "session_id");
  o["workspace_id"] = member_or_null(result, "workspace_id");
  return Response::json(200, o);
}

// A result that is not an object is replaced, so null is answered as {"ok": true}. Erasing first
// drops an `ok` set by the operation, which could otherwise contradict the 200.
Response result_answer(Json result) {
  if (!result.is_object()) result = Json::object();
  result.erase("ok");
  result["ok"] = true;
  return Response::json(200, result);
}

Response answer(const core::Result<Json>& r) {
  if (!r.ok()) return failure(r.error().message);
  return Response::json(200, r.value());
}

}  // namespace api::secretary
