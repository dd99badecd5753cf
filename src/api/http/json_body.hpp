// Reading a JSON request body the way every JSON endpoint refuses bad ones, before the
// handler's own work: 415 without a JSON content type, 400 for text that is not JSON, 422
// for JSON that does not fit the request record (plain-text reasons, no JSON body).
#pragma once

#include <optional>
#include <string_view>

#include "api/http/http.hpp"

namespace api {

// True for "application/json" and "application/<anything>+json" (parameters ignored).
bool is_json_content_type(std::string_view content_type);

// Parses the body into `out` (repeated keys kept, so record readers can refuse them).
// Returns the refusal to answer, or nullopt when `out` holds the body.
std::optional<Response> read_json_body(const Request& req, Json& out);

// The 422 refusal of a body that does not fit its record; `detail` says why.
Response unfit_body(std::string_view detail);

}  // namespace api
