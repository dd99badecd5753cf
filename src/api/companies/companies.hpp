// The companies endpoints (list, read, create, rename, delete) and the API's rule for the
// company a request works for.
#pragma once

#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api {

// The trimmed `x-company-id` header when it names a stored company, else "default".
std::string request_company(const Request& req, const ApiState& st);
// The same choice with a fallback taken when the header is absent or blank; the query
// parameters `company_id`, then `company`, take part when `params` holds them.
std::string request_company_with(const ApiState& st, const Request& req,
                                  const std::map<std::string, std::string>& params, const std::string& fallback);

// {"ok": false, "error": message}.
Response refusal(int status, const std::string& message);

}  // namespace api

namespace api::companies {

Response list_companies(const ApiState& st, Request& req);
Response create_company(const ApiState& st, Request& req);
Response get_company(const ApiState& st, Request& req);
Response rename_company(const ApiState& st, Request& req);
Response delete_company(const ApiState& st, Request& req);

}  // namespace api::companies
