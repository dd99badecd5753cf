// The global host object `tv` of an endpoint's script context: ten raw host functions and
// the prelude script that builds the members scripts call on top of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "js/engine.hpp"
#include "net/http.hpp"
#include "skills/embedded/context.hpp"
#include "skills/types.hpp"

namespace skills::embedded {

// Installs `tv` with its raw functions on the context's global object.
core::Status register_helpers(js::Context& cx, std::vector<std::string> allowed_origins,
                              types::Skill skill, EndpointCtx ctx);

// The prelude script, evaluated right after register_helpers.
std::string_view prelude();

// Bounds of one tv.http exchange: the time for the whole exchange and the largest body
// read. The defaults are 60 seconds and 128 MiB; tests lower them.
struct HttpLimits {
  std::chrono::milliseconds time{60000};
  uint64_t max_body = 128ull << 20;
};
void set_http_limits(HttpLimits limits);
HttpLimits http_limits();

// One request for tv.__http: the response record (or failure record) as compact JSON. A
// stop requested on `stop` gives the exchange up.
std::string tv_http(const std::vector<std::string>& allowed_origins, std::string_view url,
                    std::string_view options_json, std::stop_token stop = {});

// The WHATWG origin of an absolute URL in its ASCII serialization ("null" for an opaque
// origin); none when the text is not an absolute URL.
std::optional<std::string> url_origin(std::string_view url);

// An HTTP token (a method or a header name), and a header value without control bytes
// other than tab.
bool is_token(std::string_view s);
bool header_value_ok(std::string_view v);

// Reads a response body whole, up to `max_body` bytes; the failure's description ("response
// larger than 128 MiB", or the transport's) when it cannot.
std::optional<std::string> read_body_bounded(net::Stream& stream, uint64_t max_body, std::string& body);

// None for anything but canonical padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace skills::embedded
