/*
 * Answers the HTTP calls that list, create, read, rename and delete companies, and works out which
 * company a request acts for. Each handler takes its input from the request, does its lookup or
 * change inside a `with` callback on the store held by the app state, and turns the outcome into
 * JSON. Creation and renaming share one body reader and one success shape, and a failed store call
 * is answered through `refusal`. Deletion counts workspaces first, because the store takes that
 * number as an argument.
 */
#include "api/companies/companies.hpp"

#include "api/http/json_body.hpp"
#include "app_state/app_state.hpp"
#include "stores/companies.hpp"

namespace api {

std::string request_company_with(const ApiState& st, const Request& req,
                                  const std::map<std::string, std::string>& params, const std::string& fallback) {
  auto header = req.header("x-company-id");
  auto explicit_id =
      ::companies::explicit_company_from_header(header ? std::optional<std::string_view>(*header) : std::nullopt);
  // The view passed on points into `explicit_id`, a local that outlives the callback.
  return st.app->companies.with([&](const ::companies::CompanyStore& store) {
    return ::companies::active_company(
        store, explicit_id ? std::optional<std::string_view>(*explicit_id) : std::nullopt, params, fallback);
  });
}

// With no query parameters and an empty fallback, the header is the one part of the request that
// can pick the company.
std::string request_company(const Request& req, const ApiState& st) { return request_company_with(st, req, {}, ""); }

Response refusal(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return Response::json(status, body);
}

}  // namespace api

namespace api::companies {

namespace {

// The body of a creation and a rename: an object whose `name`, when given, is a string.
std::optional<Response> read_name(const Request& req, std::string& name) {
  // A returned value is the finished refusal to send; callers may use `name` only when nullopt
  // comes back.
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  if (!body.is_object()) return unfit_body("invalid type: expected struct CompanyWriteRequest");
  core::json::RecordReader r("CompanyWriteRequest");
  r.field("name", name);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  return std::nullopt;
}

Response with_company(int status, const ::companies::Company& c) {
  Json out = Json::object();
  out["ok"] = true;
  out["company"] = c.to_json();
  return Response::json(status, out);
}

}  // namespace

Response list_companies(const ApiState& st, Request&) {
  app_state::AppState& app = *st.app;
  Json out = Json::object();
  app.companies.with([&](const ::companies::CompanyStore& store) {
    // The settings are read from inside the companies callback, so the nesting order is companies,
    // then settings.
    const bool multi = app.settings.with([](const auto& s) { return s.settings().modules.companies_enabled; });
    Json list = Json::array();
    for (const auto& c : store.list()) list.push_back(c.to_json());
    out["companies"] = std::move(list);
    out["multi"] = multi;
  });
  return Response::json(200, out);
}

Response create_company(const ApiState& st, Request& req) {
  std::string name;
  if (auto refused = read_name(req, name)) return *refused;
  auto made = st.app->companies.with([&](::companies::CompanyStore& s) { return s.create(name); });
  if (!made) return refusal(400, made.error().message);
  return with_company(201, *made);
}

Response get_company(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  auto c = st.app->companies.with([&](const ::companies::CompanyStore& s) { return s.get(id); });
  if (!c) return refusal(404, "company '" + id + "' not found");
  Json out = Json::object();
  out["company"] = c->to_json();
  return Response::json(200, out);
}

Response rename_company(const ApiState& st, Request& req) {
  std::string name;
  if (auto refused = read_name(req, name)) return *refused;
  const std::string id = req.param("id");
  auto renamed = st.app->companies.with([&](::companies::CompanyStore& s) { return s.rename(id, name); });
  // Whatever error the store gives becomes a 400 with the store's own message.
  if (!renamed) return refusal(400, renamed.error().message);
  return with_company(200, *renamed);
}

Response delete_company(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  // Workspaces of the company and those without a company, built-in ones not counted.
  const uint64_t owned = st.app->workspaces.with([&](const auto& ws) {
    // With two workspaces of this company, one without a company and one built-in in the list, the
    // count is 3. A workspace without a company counts whichever company is being deleted.
    uint64_t n = 0;
    for (const auto& w : ws.list_workspaces_for(std::optional<std::string_view>(id)))
      if (!w.builtin && (w.company_id == id || w.company_id.empty())) ++n;
    return n;
  });
  // The store gets the count and decides whether the deletion goes ahead.
  auto done = st.app->companies.with([&](::companies::CompanyStore& s) { return s.delete_company(id, owned); });
  if (!done.ok()) return refusal(400, done.error().message);
  Json out = Json::object();
  out["ok"] = true;
  return Response::json(200, out);
}

}  // namespace api::companies
