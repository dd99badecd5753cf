// The staff endpoints (list, create, read, change, delete, switch, and the brief) and the
// staff runner through which an agent's turn delegates a task to a staff member.
#pragma once

#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "tools/tools.hpp"

namespace api::staff {

// The header `x-company-id` when not blank, else `fallback`; resolved to a stored company or "default".
std::string request_company(const ApiState& st, const Request& req, const std::string& fallback);

Response list_staff(const ApiState& st, Request& req);
Response create_staff(const ApiState& st, Request& req);
Response get_staff(const ApiState& st, Request& req);
Response update_staff(const ApiState& st, Request& req);
Response delete_staff(const ApiState& st, Request& req);
Response set_staff_enabled(const ApiState& st, Request& req);
Response get_staff_brief(const ApiState& st, Request& req);
Response update_staff_brief(const ApiState& st, Request& req);

// Runs one turn of the named member in the session of the given key and waits for it; the
// answer is the member's reply, or a text beginning "Error: " (never a failed result).
tools::StaffRunner staff_runner(const ApiState& st);

}  // namespace api::staff
