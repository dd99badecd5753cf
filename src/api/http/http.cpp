/*
 * Gives requests and responses their lookups and builds the responses the endpoints return. Header
 * lookups on both sides go through find_header and same_header_name, so they ignore ASCII case,
 * while query and path parameters must match exactly. The builders use set_header, which keeps one
 * value per name.
 */
#include "api/http/http.hpp"

#include <algorithm>

namespace api {

// Folds A-Z by hand, so the result doesn't depend on the locale; other bytes must be equal.
bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// With repeated headers the first one wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (same_header_name(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// A missing parameter and an empty one look the same to the caller.
std::string Request::param(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  return it == path_params.end() ? std::string() : it->second;
}

// Setting "content-type" also removes an earlier "Content-Type".
void Response::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return same_header_name(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

Response Response::json(int status, const Json& value) {
  Response r;
  r.status = status;
  r.body = core::json::dump_compact(value);
  r.set_header("content-type", "application/json");
  return r;
}

Response Response::error(int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return json(status, body);
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("content-type", std::move(content_type));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// The body stays empty; `open` is stored here, not called.
Response Response::event_stream(std::function<void(std::shared_ptr<StreamWriter>)> open) {
  Response r;
  r.status = 200;
  r.set_header("content-type", "text/event-stream");
  r.set_header("cache-control", "no-cache");
  r.stream = std::move(open);
  return r;
}

}  // namespace api
