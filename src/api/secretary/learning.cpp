// The two learning starts of a connected application: re-analysis and the improvement of one
// feature. Both answer at once with the new pipeline chat session; the learning itself runs
// in the background.
#include "api/secretary/internal.hpp"
#include "api/secretary/secretary.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"

namespace api::secretary {

using core::json::Json;
namespace sec = ::secretary;

namespace {

// What both learning operations refuse before anything starts.
core::Status learnable(const ApiState& st, const std::string& company, const std::string& app_id) {
  auto m = store(st);
  auto record = m ? m->webapp_for(::companies::normalize_company_id(company), app_id) : std::nullopt;
  if (!record) return core::fail("unknown web app '" + app_id + "'");
  if (record->status != "connected")
    return core::fail("app '" + app_id + "' is not connected (status: " + record->status +
                      ") \u2014 connect it first");
  return {};
}

// The learning run (re-analysis and improvement) is not part of this build yet: after the
// checks every request is refused, and nothing is started or stored.
constexpr const char* kLearningUnavailable = "re-analysis and improvement are not available in this build";

core::Result<Json> reanalyze(const ApiState& st, const std::string& company, const std::string& app_id,
                             const std::optional<std::string>& /*language*/, bool /*fresh*/) {
  TV_CHECK(learnable(st, company, app_id));
  return core::fail(kLearningUnavailable);
}

core::Result<Json> improve(const ApiState& st, const std::string& company, const std::string& app_id,
                           const std::string& feature, const std::optional<std::string>& /*language*/) {
  TV_CHECK(learnable(st, company, app_id));
  if (core::text::trim(feature).empty()) return core::fail("improve requires a feature description");
  auto record = store(st)->webapp_for(::companies::normalize_company_id(company), app_id);
  if (record && (record->pipeline == "training" || record->pipeline == "analyzing"))
    return core::fail("app '" + app_id + "' is already being analyzed or trained");
  return core::fail(kLearningUnavailable);
}

Response learning_answer(const core::Result<Json>& r) {
  if (!r.ok()) return failure(r.error().message);
  return connect_answer(r.value());
}

}  // namespace

Response secretary_reanalyze_app(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  LangRequest body;
  if (auto refused = read_lang_body(req, body)) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  return learning_answer(reanalyze(st, company_of(st, req), id, body.language, body.force));
}

Response secretary_improve_app(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  Json raw;
  if (auto refused = read_object_body(req, raw, "SecretaryImproveRequest", {"feature", "language"})) return *refused;
  std::string feature;
  std::optional<std::string> language;
  core::json::RecordReader r("SecretaryImproveRequest");
  r.field("feature", feature, core::json::Need::Required).field("language", language);
  if (auto refused = refuse_unless(r.read(raw))) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  return learning_answer(improve(st, company_of(st, req), id, feature, language));
}

}  // namespace api::secretary
