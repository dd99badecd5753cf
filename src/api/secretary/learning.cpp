// The two learning starts of a connected application: re-analysis and the improvement of one
// feature. Both answer at once with the new pipeline chat session; the learning itself runs
// in the background.
#include "api/secretary/internal.hpp"
#include "api/secretary/secretary.hpp"
#include "secretary/pipeline/improve.hpp"
#include "secretary/pipeline/run.hpp"

namespace api::secretary {

using core::json::Json;
namespace sec = ::secretary;

namespace {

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
  return learning_answer(sec::pipeline::run::reanalyze(st, company_of(st, req), id, body.language, body.force));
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
  return learning_answer(sec::pipeline::improve::improve(st, company_of(st, req), id, feature, language));
}

}  // namespace api::secretary
