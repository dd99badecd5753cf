/*
 * JSON endpoints are guarded here: the declared content type is checked first, then the body is
 * parsed, and a step that fails yields a ready plain-text refusal.
 */
#include "api/http/json_body.hpp"

#include <cctype>
#include <string>

#include "core/unicode.hpp"

namespace api {

bool is_json_content_type(std::string_view content_type) {
  // "Application/Problem+JSON; charset=utf-8" is cut, trimmed and lower-cased to
  // "application/problem+json", which the suffix test accepts. Without a ';' the whole value is
  // kept.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  media = core::text::trim(media);
  std::string lower(media);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "application/json") return true;
  return lower.starts_with("application/") && lower.ends_with("+json");
}

std::optional<Response> read_json_body(const Request& req, Json& out) {
  auto ct = req.header("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  auto parsed = core::json::parse_strict(req.body);
  if (!parsed.ok()) {
    return Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().message);
  }
  // Written only on success, so a refusal leaves the caller's value untouched.
  out = std::move(parsed.value());
  return std::nullopt;
}

Response unfit_body(std::string_view detail) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

}  // namespace api
