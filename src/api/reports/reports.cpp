/*
 * Checks that a request is a multipart form, moves its parts into the report module's own type and
 * relays that module's status and body as the answer.
 */
#include "api/reports/reports.hpp"

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "report_issue/report.hpp"

namespace api {

Response report_issue_post(const ApiState& st, Request& req) {
  auto ct = core::text::ascii_lower(req.header("content-type").value_or(""));
  if (ct.find("multipart/form-data") == std::string::npos || ct.find("boundary=") == std::string::npos)
    return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  std::vector<report_issue::Part> parts;
  parts.reserve(req.form_parts.size());
  // The parts are moved, so req.form_parts must not be read after this loop.
  for (FormPart& p : req.form_parts)
    parts.push_back({std::move(p.name), std::move(p.filename), std::move(p.content_type), std::move(p.content)});
  // A form parsing error is passed along for report_issue to judge.
  auto answer = report_issue::report_issue(st.app->data_dir(), parts, req.form_error);
  return Response::json(answer.status, answer.body);
}

}  // namespace api
