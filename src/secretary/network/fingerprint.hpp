// The learnt request template of a web application's action (NetworkFingerprint), its JSON
// form, the request rendered from it with new argument values (HttpRequest) and the check of
// a replayed answer against what the learnt answer looked like. Pure computations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace secretary::network {

using core::json::Json;
// (name, value) texts in the caller's order; the first pair of a name is the one used.
using ArgPairs = std::vector<std::pair<std::string, std::string>>;

struct NetworkFingerprint {
  std::string method;
  std::string url_template;
  std::map<std::string, std::string> request_headers;
  std::string body_template;
  uint16_t expected_status = 0;  // 0: any status
  std::vector<std::string> response_shape;
  std::vector<std::string> arg_placeholders;

  // All seven keys required, a repeated key refused, other keys skipped.
  static core::Result<NetworkFingerprint> from_json(const Json& v);
  // The seven keys in field order, headers by name.
  Json to_json() const;
  bool operator==(const NetworkFingerprint&) const = default;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
};

// The value of the first pair named `name`, or nothing.
const std::string* pair_value(const ArgPairs& pairs, const std::string& name);

// Fills a JSON body template in place: a string "{slot}" naming one of `slots` becomes that
// argument's value as a JSON string; false when such a slot has no non-empty value.
bool substitute_template_value(Json& value, const std::vector<std::string>& slots, const ArgPairs& pairs);

// The request with every slot filled (URL slots percent-encoded), or nothing when the method
// or URL template is empty, an argument of the template is missing or empty, braces remain
// in the URL, or a JSON body template does not parse.
std::optional<HttpRequest> render_request(const NetworkFingerprint& fp, const ArgPairs& pairs);

// Whether a replayed answer fits: status 0 never; the expected status (any 2xx for an
// expected 200; anything for 0), and every key of the response shape quoted in the text.
bool fingerprint_matches(const NetworkFingerprint& fp, uint16_t status, const std::string& text);

}  // namespace secretary::network
