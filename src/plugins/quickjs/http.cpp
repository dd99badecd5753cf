/*
 * Carries out one HTTP exchange for a plugin script and reports it as JSON text. `tv_http` turns
 * the options and the shared limits into a `net::Request`, opens it, then copies status, headers
 * and body into the result record. A stage that fails returns at once through `failure`, so a
 * record holds either an error or a whole answer. The limits are shared by all callers behind a
 * mutex and copied once per exchange, so a change reaches later exchanges and not one under way.
 */
#include "plugins/quickjs/http.hpp"

#include <mutex>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "skills/embedded/helpers.hpp"

namespace plugins::quickjs {

using core::json::Json;
namespace se = skills::embedded;

namespace {

std::mutex limits_mu;
PluginHttpLimits limits_value;

std::string failure(const std::string& error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = error;
  return core::json::dump_compact(j);
}

// Touches ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool visible_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

// A body is binary when one of its first 2,000 characters (after UTF-8 repair) is a control
// character other than tab, line feed and carriage return.
bool looks_binary(const std::string& text) {
  size_t i = 0;
  for (int n = 0; n < 2000 && i < text.size(); ++n) {
    // The call moves `i` past the character: `n` counts characters and `i` bytes, so 2,000
    // three-byte characters cover 6,000 bytes.
    char32_t cp = core::text::next_code_point(text, i);
    if (cp == U'\t' || cp == U'\n' || cp == U'\r') continue;
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

}  // namespace

void set_plugin_http_limits(PluginHttpLimits limits) {
  std::lock_guard g(limits_mu);
  limits_value = limits;
}

PluginHttpLimits plugin_http_limits() {
  std::lock_guard g(limits_mu);
  return limits_value;
}

std::string tv_http(std::string_view url, std::string_view init_json, std::stop_token stop) {
  auto parsed = core::json::parse(init_json);
  if (!parsed.ok()) return failure("bad init: " + parsed.error().message);
  // Valid JSON that is no object, such as `[]`, counts as no options and gives a plain GET.
  Json init = parsed.value().is_object() ? std::move(parsed.value()) : Json::object();
  auto get = [&](const char* key) -> const Json* {
    auto it = init.find(key);
    return it == init.end() ? nullptr : &*it;
  };
  // Empty for a missing member and for one of another type, so the next name in line is asked.
  auto boolean = [&](const char* key) -> std::optional<bool> {
    const Json* v = get(key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
  };
  // The first name holding a boolean decides: {"insecure":false,"rejectUnauthorized":false} keeps
  // certificate checks on.
  bool insecure;
  if (auto a = boolean("insecure")) insecure = *a;
  else if (auto b = boolean("dangerAcceptInvalidCerts")) insecure = *b;
  else insecure = boolean("rejectUnauthorized") == std::optional<bool>(false);

  PluginHttpLimits lim = plugin_http_limits();
  net::Request req;
  req.url = std::string(url);
  const Json* m = get("method");
  req.method = core::text::to_upper(m && m->is_string() ? m->get<std::string>() : "GET");
  if (!se::is_token(req.method)) return failure("bad method '" + req.method + "'");
  req.verify_tls = !insecure;
  req.timeout = lim.time;
  req.connect_timeout = lim.time;
  req.max_redirects = lim.max_redirects;
  req.only_given_headers = true;

  const Json* headers = get("headers");
  bool given_content_type = false;  // a member named content-type, used or not
  bool sent_content_type = false;
  if (headers && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (lower(it.key()) == "content-type") given_content_type = true;
      if (!it.value().is_string()) continue;
      std::string v = it.value().get<std::string>();
      if (!se::is_token(it.key()) || !se::header_value_ok(v)) continue;
      if (lower(it.key()) == "content-type") sent_content_type = true;
      req.headers.push_back({it.key(), v});
    }
  }
  if (const Json* body = get("body")) {
    if (body->is_string()) {
      req.body = body->get<std::string>();
      // With {"headers":{"Content-Type":5}} a string body gets no default type, as the script
      // named one; a JSON body below still gets it, as none was sent.
      if (!given_content_type) req.headers.push_back({"Content-Type", "application/json"});
    } else {
      // A null body is a member too and is sent as the text `null`.
      req.body = core::json::dump_compact(*body);
      if (!sent_content_type) req.headers.push_back({"Content-Type", "application/json"});
    }
    req.send_body = true;
  }

  auto opened = net::open(req, net::Cancel{std::move(stop), {}});
  if (!opened.ok()) return failure(opened.error().innermost());
  auto& stream = *opened.value();
  Json hdrs = Json::object();
  for (const auto& [name, value] : stream.headers()) {
    if (!visible_or_tab(value)) continue;
    hdrs[lower(name)] = value;  // a repeated name keeps its first place and its last value
  }
  std::string body;
  if (auto err = se::read_body_bounded(stream, lim.max_body, body)) return failure("body: " + *err);

  Json rec = Json::object();
  // `ok` tells that the exchange was completed; the status is not judged here.
  rec["ok"] = true;
  rec["status"] = stream.status();
  rec["headers"] = std::move(hdrs);
  std::string text = core::text::repair_utf8(body);
  // The repaired text decides, but base64 takes the raw bytes, so a binary body reaches the script
  // exactly. Invalid UTF-8 without control characters goes out as text, repairs included.
  if (looks_binary(text)) rec["b64"] = core::base64_encode(body);
  else rec["text"] = std::move(text);
  return core::json::dump_compact(rec);
}

}  // namespace plugins::quickjs
