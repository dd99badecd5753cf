// Endpoints of long-term memory.
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::memory {

// GET /api/memory/reports: {"reports": [...]}, the change journal newest first.
Response memory_change_reports(const ApiState& st, Request& req);

}  // namespace api::memory
