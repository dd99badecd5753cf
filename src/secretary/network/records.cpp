/*
 * Turns DevTools event data into request records and distils a list of them into a reusable
 * request template. request_from_params opens a Pending, the capture's listener completes it,
 * finalize cuts its bodies and push_record adds it to a bounded list. distill_fingerprint later
 * picks one successful request as the carrier of the action, replaces argument values in its URL
 * and body by "{name}" slots and keeps the headers a replay may send. push_record locks the shared
 * list itself; the other functions work on what they are handed and take no lock.
 */
#include "secretary/network/records.hpp"

#include <algorithm>
#include <cmath>

#include "core/base64.hpp"
#include "core/unicode.hpp"

namespace secretary::network {

namespace {

// Resource types whose requests can be an application's API call.
bool api_type(const std::string& t) { return t.empty() || t == "XHR" || t == "Fetch" || t == "Other"; }

// Keeps the order in which names are first seen and holds each name once.
void add_slot(std::vector<std::string>& slots, const std::string& name) {
  if (std::find(slots.begin(), slots.end(), name) == slots.end()) slots.push_back(name);
}

// A request header that a replay from the page must not carry over.
bool dropped_header(const std::string& name) {
  // Entries must be lower case, because the name is lowered before the comparison. Several of
  // them, such as cookie and host, are set by the browser and cannot be set through fetch.
  static const char* const kNames[] = {"te",
                                       "host",
                                       "origin",
                                       "cookie",
                                       "pragma",
                                       "referer",
                                       "trailer",
                                       "upgrade",
                                       "referrer",
                                       "user-agent",
                                       "connection",
                                       "content-length",
                                       "accept-encoding",
                                       "accept-language",
                                       "proxy-connection",
                                       "transfer-encoding"};
  const std::string lower = core::text::ascii_lower(name);
  // Covers the whole family of browser-made headers, such as sec-fetch-mode and sec-ch-ua.
  if (lower.starts_with("sec-")) return true;
  for (const char* n : kNames)
    if (lower == n) return true;
  return false;
}

// At most eight keys, in the object's own iteration order.
std::vector<std::string> first_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) {
    if (keys.size() == 8) break;
    keys.push_back(k);
  }
  return keys;
}

// An array is described by its first element, so [{"id":1}] gives "id". A body that does not
// parse, an empty array or a plain value gives an empty shape, and fingerprint_matches then goes
// by the status alone.
std::vector<std::string> response_shape(const std::string& body) {
  auto doc = core::json::parse(body);
  if (!doc) return {};
  if (doc->is_object()) return first_keys(*doc);
  if (doc->is_array() && !doc->empty() && (*doc)[0].is_object()) return first_keys((*doc)[0]);
  return {};
}

}  // namespace

// Moves the texts out, so the Pending is spent afterwards. session_id and has_post_data are left
// behind: they serve only the listener's follow-up commands.
NetworkRecord Pending::finalize() && {
  NetworkRecord r;
  r.request_id = std::move(request_id);
  r.method = std::move(method);
  r.url = std::move(url);
  r.request_body = truncate(std::move(request_body));
  r.response_body = truncate(std::move(response_body));
  r.resource_type = std::move(resource_type);
  r.request_headers = std::move(request_headers);
  r.response_headers = std::move(response_headers);
  r.started = started;
  r.finished = finished;
  r.status = status;
  return r;
}

std::optional<std::pair<std::string, Pending>> request_from_params(const Json& params,
                                                                  const std::optional<std::string>& session_id) {
  if (!params.is_object()) return std::nullopt;
  auto id = params.find("requestId");
  auto req = params.find("request");
  if (id == params.end() || !id->is_string() || req == params.end()) return std::nullopt;
  Pending p;
  p.request_id = id->get<std::string>();
  // Falls back when `request` is no object or the member is missing or not a string, so a bare
  // entry reads as a GET with an empty URL.
  auto text = [&](const char* key, const char* fallback) {
    if (!req->is_object()) return std::string(fallback);
    auto it = req->find(key);
    return it != req->end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  p.method = text("method", "GET");
  p.url = text("url", "");
  p.request_body = text("postData", "");
  p.request_headers = object_of(*req, "headers");
  if (req->is_object())
    if (auto it = req->find("hasPostData"); it != req->end() && it->is_boolean()) p.has_post_data = it->get<bool>();
  if (auto ts = params.find("timestamp"); ts != params.end() && ts->is_number()) p.started = ts->get<double>();
  // Holds until loadingFinished supplies the real end time.
  p.finished = p.started;
  p.session_id = session_id;
  // The pair builds its first member before its second, so the id is copied before `p` is moved
  // from.
  return std::make_pair(p.request_id, std::move(p));
}

std::map<std::string, std::string> object_of(const Json& v, const std::string& key) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) out[name] = value.is_string() ? value.get<std::string>() : "";
  return out;
}

std::string body_from_result(const std::optional<Json>& result) {
  // A failed follow-up command arrives here as nothing and gives an empty body, so the record
  // itself is kept.
  if (!result || !result->is_object()) return {};
  auto b = result->find("body");
  std::string body = b != result->end() && b->is_string() ? b->get<std::string>() : "";
  auto enc = result->find("base64Encoded");
  if (enc != result->end() && enc->is_boolean() && enc->get<bool>()) {
    // For example "eyJhIjoxfQ==" becomes {"a":1}. The bytes may be no valid UTF-8, hence the
    // repair before they are kept as text.
    auto bytes = core::base64_decode_strict(body);
    return bytes ? core::text::repair_utf8(*bytes) : std::string();
  }
  return body;
}

std::string truncate(std::string text) {
  if (text.size() <= kMaxBodyChars) return text;  // a text of N bytes has at most N characters
  // The limit counts characters, not bytes: 200,000 two-byte characters are 400,000 bytes and pass
  // the first test, yet they are returned whole.
  const std::string_view cut = core::text::take_chars(text, kMaxBodyChars);
  if (cut.size() == text.size()) return text;
  return std::string(cut);
}

void push_record(RecordList& list, NetworkRecord record) {
  std::lock_guard g(list.mu);
  // The first entry is the one that was pushed first, that is, finished first, which need not be
  // the one that started first. Removing before adding keeps the size at 256 at most.
  if (list.records.size() >= kMaxRecords) list.records.erase(list.records.begin());
  list.records.push_back(std::move(record));
}

bool is_noise_url(const std::string& url) {
  // Matched anywhere in the lowered URL, path and query included, so entries must be lower case
  // and a short one reaches far: "beacon" also drops a path such as /beacons/list.
  static const char* const kNoise[] = {"google-analytics", "googletagmanager", "mixpanel",   "sentry",
                                       "segment.",         "amplitude",        "hotjar",     "doubleclick",
                                       "connect.facebook.net", "cloudflareinsights", "analytics.", "/telemetry",
                                       "beacon"};
  const std::string lower = core::text::to_lower(url);
  if (lower.starts_with("data:") || lower.starts_with("blob:") || lower.starts_with("about:")) return true;
  for (const char* n : kNoise)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

void sort_by_started(std::vector<NetworkRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const NetworkRecord& a, const NetworkRecord& b) {
    // strong_order ranks every double, NaN included. A plain < would break the ordering that the
    // sort requires as soon as a NaN appeared.
    return std::strong_order(a.started, b.started) < 0;
  });
}

std::string summarize_network(const std::vector<NetworkRecord>& records) {
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (!api_type(r.resource_type) || r.status < 200 || r.status > 299) continue;
    std::string line = "  " + r.method + " " + r.url + " \u2192 " + std::to_string(r.status);
    // Compared only with the last line kept, so A, A, B, A becomes A, B, A. Records skipped above
    // do not separate neighbours.
    if (!lines.empty() && lines.back() == line) continue;
    lines.push_back(std::move(line));
  }
  // Cut after the deduplication, so repeated lines do not use up the 12 places; the first ones in
  // the given order stay.
  if (lines.size() > 12) lines.resize(12);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The counterpart of substitute_template_value: with the pair ("query", "shoes"), {"q":"shoes"}
// becomes {"q":"{query}"}. Only whole strings are compared; numbers and object keys stay
// untouched.
void substitute_in_value(Json& value, const ArgPairs& pairs, std::vector<std::string>& slots) {
  if (value.is_array()) {
    for (auto& e : value) substitute_in_value(e, pairs, slots);
  } else if (value.is_object()) {
    for (auto& [k, member] : value.items()) substitute_in_value(member, pairs, slots);
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // The first matching pair wins. `s` refers into `value`, so the loop must end once `value` has
    // been overwritten.
    for (const auto& [name, v] : pairs)
      if (v.size() >= 2 && v == s) {
        add_slot(slots, name);
        value = "{" + name + "}";
        return;
      }
  }
}

std::optional<NetworkFingerprint> distill_fingerprint(const std::vector<NetworkRecord>& records,
                                                      const ArgPairs& pairs) {
  if (records.empty() || pairs.empty()) return std::nullopt;
  // Points into `records`, which stays unchanged during the call.
  std::vector<const NetworkRecord*> cand;
  for (const auto& r : records)
    if (r.status >= 200 && r.status <= 299 && !r.url.empty() && api_type(r.resource_type)) cand.push_back(&r);
  if (cand.empty()) return std::nullopt;
  // The caller's order is not relied on. Among equal start times the later entry counts as newer,
  // since the sort is stable and the search below runs from the back.
  std::stable_sort(cand.begin(), cand.end(), [](const NetworkRecord* a, const NetworkRecord* b) {
    return std::strong_order(a->started, b->started) < 0;
  });
  auto newest = [&](auto pred) -> const NetworkRecord* {
    for (auto it = cand.rbegin(); it != cand.rend(); ++it)
      if (pred(**it)) return *it;
    return nullptr;
  };
  // The choice falls in three steps: the newest writing request with a body, then the newest of
  // any method with a body, then the newest whose URL has something after the "?". An earlier POST
  // with a body therefore wins over a later GET with a query.
  const NetworkRecord* carrier = newest([](const NetworkRecord& r) {
    return (r.method == "PUT" || r.method == "POST" || r.method == "PATCH" || r.method == "DELETE") &&
           !r.request_body.empty();
  });
  if (!carrier) carrier = newest([](const NetworkRecord& r) { return !r.request_body.empty(); });
  if (!carrier) carrier = newest([](const NetworkRecord& r) {
    const size_t q = r.url.find('?');
    return q != std::string::npos && q + 1 < r.url.size();
  });
  if (!carrier) return std::nullopt;

  std::string url = carrier->url;
  std::vector<std::string> url_slots;
  // Pairs are applied in order and each one searches the URL as the previous ones left it, so
  // their order can change the result. Values under 2 bytes are skipped, as a lone character would
  // match all over the URL.
  for (const auto& [name, v] : pairs) {
    if (v.size() < 2) continue;
    std::string copy = url;
    bool hit = false;
    // The encoded form is looked for first, then the raw one. For the value "a&b", "?q=a%26b"
    // becomes "?q={q}", and render_request encodes the new value when it fills the slot.
    for (const std::string& needle : {core::text::percent_encode(v), v}) {
      if (needle.size() < 2 || copy.find(needle) == std::string::npos) continue;
      core::text::replace_all(copy, needle, "{" + name + "}");
      hit = true;
    }
    if (hit) {
      url = std::move(copy);
      add_slot(url_slots, name);
    }
  }

  std::string body = carrier->request_body;
  std::vector<std::string> body_slots;
  bool templated = false;
  if (!body.empty()) {
    // In a JSON body whole string values are replaced in the parsed tree. It is written out again
    // only if a slot was set; otherwise the recorded text is kept as it was.
    if (auto doc = core::json::parse(body)) {
      substitute_in_value(*doc, pairs, body_slots);
      if (!body_slots.empty()) {
        body = core::json::dump_compact(*doc);
        templated = true;
      }
    }
    // A body that is not JSON is searched as text: "q=shoes&n=1" becomes "q={q}&n=1". The flag
    // keeps a JSON body that already has its slots from being searched a second time.
    if (!templated)
      for (const auto& [name, v] : pairs) {
        if (v.size() < 2 || body.find(v) == std::string::npos) continue;
        core::text::replace_all(body, v, "{" + name + "}");
        add_slot(body_slots, name);
      }
  }
  // URL slots come first, then those found only in the body.
  std::vector<std::string> slots = url_slots;
  for (const auto& s : body_slots) add_slot(slots, s);
  // Without a slot the template could only repeat the recorded request, whatever the new arguments
  // are.
  if (slots.empty()) return std::nullopt;

  NetworkFingerprint fp;
  fp.method = carrier->method;
  fp.url_template = std::move(url);
  for (const auto& [k, v] : carrier->request_headers)
    if (!dropped_header(k)) fp.request_headers[k] = v;
  fp.body_template = std::move(body);
  // A 2xx code, since the candidates were filtered by it; a recorded 200 later accepts any 2xx
  // answer.
  fp.expected_status = carrier->status;
  fp.response_shape = response_shape(carrier->response_body);
  fp.arg_placeholders = std::move(slots);
  return fp;
}

}  // namespace secretary::network
