// The stream-capture endpoints: download, append a front-end line, clear and measure the
// capture file of the data directory.
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::settings {

Response debug_stream_get(const ApiState& st, Request& req);
Response debug_stream_post(const ApiState& st, Request& req);
Response debug_stream_clear(const ApiState& st, Request& req);
Response debug_stream_stats(const ApiState& st, Request& req);

}  // namespace api::settings
