#include "api/secretary/login.hpp"

#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "questions/pending_questions.hpp"
#include "core/unicode.hpp"
#include "secretary/login/flow/agent.hpp"
#include "secretary/login/flow/app_texts.hpp"
#include "secretary/login/flow/confirm.hpp"
#include "secretary/login/flow/connect.hpp"
#include "secretary/login/start_login.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace api::secretary {

namespace {

using core::json::Json;
namespace login = ::secretary::login;

// The optional body's `language`: nothing for an empty body; a body that is not a JSON
// object, or a `language` that is not a text, is refused.
std::optional<Response> read_language(const Request& req, std::optional<std::string>& language) {
  if (core::text::trim(req.body).empty()) return std::nullopt;
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  if (!body.is_object()) return unfit_body("the body must be a JSON object");
  if (auto it = body.find("language"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return unfit_body("`language` must be a text");
    language = it->get<std::string>();
  }
  return std::nullopt;
}

Response result_form(Json result) {
  result["ok"] = true;
  return Response::json(200, result);
}

Response connect_form(const Json& result) {
  Json out = Json::object();
  out["ok"] = true;
  for (const char* key : {"status", "session_id", "workspace_id"}) {
    auto it = result.find(key);
    out[key] = it == result.end() ? Json(nullptr) : *it;
  }
  return Response::json(200, out);
}

}  // namespace

Response secretary_login(const ApiState& st, Request& req) {
  std::optional<std::string> language;
  if (auto refused = read_language(req, language)) return *refused;
  const std::string company = ::companies::normalize_company_id(request_company(req, st));
  const std::string id = req.param("name");
  auto m = ::secretary::manager_of(*st.app);
  auto app = m ? m->webapp_for(company, id) : std::nullopt;
  if (!app) return refusal(404, login::unknown_app_text(id));
  if (app->auth == "public") {
    auto r = login::connect_public(language, *st.app, company, id);
    return r ? result_form(std::move(*r)) : refusal(400, r.error().message);
  }
  if (app->login_mode == "user" && st.app->surface.get() == app_state::Surface::Desktop) {
    m->update_webapp(company, id, [](::secretary::webapp::WebApp& a) {
      a.status = "logging_in";
      a.error.clear();
      a.updated_at = stores::now_iso();
    });
    ::secretary::browser_pool::manager_close_browser(*m, company, id);
    auto opened = login::open_login_window(st.app, company, id, app->url, app->title, language.value_or("en"));
    if (!opened) return refusal(400, opened.error().message);
    return result_form(Json{{"status", "logging_in"}});
  }
  auto r = login::start_login_agent(login::LoginEnv{st.app, st.questions, {}}, company, id, language);
  return r ? result_form(std::move(*r)) : refusal(400, r.error().message);
}

Response secretary_login_confirm(const ApiState& st, Request& req) {
  std::optional<std::string> language;
  if (auto refused = read_language(req, language)) return *refused;
  const std::string company = ::companies::normalize_company_id(request_company(req, st));
  const std::string id = req.param("name");
  auto m = ::secretary::manager_of(*st.app);
  if (!m || !m->webapp_for(company, id)) return refusal(404, login::unknown_app_text(id));
  auto r = login::confirm_login(language, st.app, company, id);
  return r ? connect_form(*r) : refusal(400, r.error().message);
}

}  // namespace api::secretary
