/*
 * Reads and writes learnt request templates as JSON, fills their slots with argument values and
 * judges whether a replayed answer fits. Reading and writing share one field table, so both follow
 * the same definition. render_request fills the URL as text and the body either as a JSON tree,
 * through substitute_template_value, or as text. A missing or empty argument ends the rendering
 * without a request, so a half-filled one is not returned.
 */
#include "secretary/network/fingerprint.hpp"

#include "core/record.hpp"
#include "core/unicode.hpp"

namespace secretary::network {

namespace rec = core::record;
using rec::field;

namespace {

core::Status read_status(const Json& v, NetworkFingerprint& fp) {
  if (!v.is_number_integer() && !v.is_number_unsigned())
    return core::Error("invalid type: expected an integer for `expected_status`");
  // The range is tested before the cast to uint16_t, which would otherwise wrap 65736 to 200.
  if (v.is_number_integer() && (v.get<int64_t>() < 0 || v.get<int64_t>() > 65535))
    return core::Error("invalid value: `expected_status` must lie from 0 to 65535");
  if (v.is_number_unsigned() && v.get<uint64_t>() > 65535)
    return core::Error("invalid value: `expected_status` must lie from 0 to 65535");
  fp.expected_status = static_cast<uint16_t>(v.get<int64_t>());
  return {};
}
bool write_status(const NetworkFingerprint& fp, Json& out) {
  out = fp.expected_status;
  return true;
}

// Built once, on the first call. expected_status goes through its own reader, which checks the
// range and words the errors.
const auto& table() {
  static const auto t = rec::table<NetworkFingerprint>(
      "NetworkFingerprint", field<&NetworkFingerprint::method>("method", rec::Required),
      field<&NetworkFingerprint::url_template>("url_template", rec::Required),
      field<&NetworkFingerprint::request_headers>("request_headers", rec::Required),
      field<&NetworkFingerprint::body_template>("body_template", rec::Required),
      rec::custom<NetworkFingerprint>("expected_status", read_status, write_status, rec::Required),
      field<&NetworkFingerprint::response_shape>("response_shape", rec::Required),
      field<&NetworkFingerprint::arg_placeholders>("arg_placeholders", rec::Required));
  return t;
}

bool has_slot_name(const std::vector<std::string>& slots, std::string_view name) {
  for (const auto& s : slots)
    if (s == name) return true;
  return false;
}

// The non-empty value of the first pair named `name`, or nothing.
const std::string* filled(const ArgPairs& pairs, const std::string& name) {
  // An empty value counts as missing. Only the first pair of a name is looked at, so ("q", "")
  // followed by ("q", "x") gives nothing.
  const std::string* v = pair_value(pairs, name);
  return v && !v->empty() ? v : nullptr;
}

}  // namespace

core::Result<NetworkFingerprint> NetworkFingerprint::from_json(const Json& v) { return table().read(v); }
Json NetworkFingerprint::to_json() const { return table().write(*this); }

// The pointer leads into `pairs` and is valid only while that list lives unchanged.
const std::string* pair_value(const ArgPairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return &v;
  return nullptr;
}

// Walks the tree depth first and changes string values only, not object keys. It stops at the
// first slot without a value, leaving the tree partly filled, so the caller must discard it on
// false, as render_request does.
bool substitute_template_value(Json& value, const std::vector<std::string>& slots, const ArgPairs& pairs) {
  if (value.is_object()) {
    for (auto& [k, member] : value.items())
      if (!substitute_template_value(member, slots, pairs)) return false;
    return true;
  }
  if (value.is_array()) {
    for (auto& element : value)
      if (!substitute_template_value(element, slots, pairs)) return false;
    return true;
  }
  if (!value.is_string()) return true;
  const std::string& s = value.get_ref<const std::string&>();
  // Only a string that is a slot as a whole counts: "{q}" is considered, "{q} now" stays as it is.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return true;
  if (!has_slot_name(slots, std::string_view(s).substr(1, s.size() - 2))) return true;
  const size_t a = s.find_first_not_of("{}"), b = s.find_last_not_of("{}");
  // Copied out because `s` refers to the string inside `value`, which the assignment below
  // replaces.
  const std::string name = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  const std::string* v = filled(pairs, name);
  if (!v) return false;
  value = *v;
  return true;
}

std::optional<HttpRequest> render_request(const NetworkFingerprint& fp, const ArgPairs& pairs) {
  if (fp.method.empty() || fp.url_template.empty()) return std::nullopt;
  std::string url = fp.url_template, body = fp.body_template;
  // A view, read only before `body` is changed below; the JSON test is therefore made here, on the
  // template as stored.
  const std::string_view trimmed = core::text::trim(body);
  const bool json_body = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
  // Each placeholder needs a value, even one that occurs only in the body. Encoding keeps a value
  // inside its place: for "a&b", "?q={q}" becomes "?q=a%26b" and gains no second parameter.
  for (const auto& p : fp.arg_placeholders) {
    const std::string* v = filled(pairs, p);
    if (!v) return std::nullopt;
    core::text::replace_all(url, "{" + p + "}", core::text::percent_encode(*v));
  }
  // A brace still here belongs to a slot that arg_placeholders does not list, or stood in the
  // template as plain text.
  if (url.find_first_of("{}") != std::string::npos) return std::nullopt;
  if (!trimmed.empty()) {
    if (json_body) {
      // Values are set in the parsed tree and written out again, so quotes in them are escaped and
      // the body stays valid JSON.
      auto doc = core::json::parse(body);
      if (!doc) return std::nullopt;
      if (!substitute_template_value(*doc, fp.arg_placeholders, pairs)) return std::nullopt;
      body = core::json::dump_compact(*doc);
    } else {
      for (const auto& p : fp.arg_placeholders) {
        const std::string* v = filled(pairs, p);
        if (!v) return std::nullopt;
        core::text::replace_all(body, "{" + p + "}", core::text::percent_encode(*v));
      }
    }
  }
  HttpRequest req;
  req.method = fp.method;
  req.url = std::move(url);
  req.headers = fp.request_headers;
  // The recorded length belongs to the old body. The map tells upper from lower case, hence both
  // spellings.
  req.headers.erase("Content-Length");
  req.headers.erase("content-length");
  // fetch throws when a GET or HEAD request has a body.
  if (fp.method != "GET" && fp.method != "HEAD" && !core::text::is_blank(body)) req.body = std::move(body);
  return req;
}

bool fingerprint_matches(const NetworkFingerprint& fp, uint16_t status, const std::string& text) {
  if (status == 0) return false;
  const uint16_t e = fp.expected_status;
  // An expected 200 accepts 204, while an expected 201 accepts 201 alone.
  if (!(e == 0 || status == e || (e == 200 && status >= 200 && status <= 299))) return false;
  // A text search rather than a parse, so a key is found at any depth and a text cut at the length
  // limit can still match. An empty shape leaves the decision to the status.
  for (const auto& key : fp.response_shape)
    if (text.find("\"" + key + "\"") == std::string::npos) return false;
  return true;
}

}  // namespace secretary::network
