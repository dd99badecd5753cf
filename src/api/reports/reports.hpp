// POST /api/reports: the issue-report form handed to the report_issue module.
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api {

Response report_issue_post(const ApiState& st, Request& req);

}  // namespace api
