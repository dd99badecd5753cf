/*
 * Turns failures from the provider, the transport or the stream into an LlmError with a code, a
 * message for display, a longer detail and a retry decision. Provider text passes through
 * classify_error first, and only what it does not recognise is judged by HTTP status or kept as a
 * parse error. Transport text has the request address stripped before it is shown or stored. The
 * stream helpers form a pair: error_event_message writes the code in parentheses at the end, and
 * error_event_code reads it back from there. The functions keep no state between calls.
 */
#include "llm/errors.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/unicode.hpp"

namespace llm::errors {

namespace {
using core::json::Json;
}

namespace {

bool contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

std::optional<Json> parse_json(const std::string& text) {
  auto r = core::json::parse(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The string at /error/<key>, when there is one.
std::optional<std::string> error_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto e = v.find("error");
  if (e == v.end() || !e->is_object()) return std::nullopt;
  auto m = e->find(key);
  if (m == e->end() || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Matches on a lower-case copy but returns the original text, trimmed, as the message. Every match
// has the code "rate_limited".
std::optional<std::pair<std::string, std::string>> plain_text_rule(const std::string& text) {
  std::string lower = core::text::to_lower(text);
  for (const char* needle : {"rate increased too quickly", "rate limit", "too many requests", "too many pending",
                             "service is too busy"}) {
    if (contains(lower, needle)) return std::make_pair(std::string("rate_limited"), std::string(core::text::trim(text)));
  }
  return std::nullopt;
}

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// False for empty input, so that empty text or a trailing "()" is not taken for a code.
bool all_code_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_code_char(c)) return false;
  return true;
}

// A header value usable as text: visible ASCII, blanks and tabs.
bool is_text_value(const std::string& v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// The whole trimmed text has to be a number, so "1.5" passes and "1.5s" does not. "inf" and "nan"
// do get through, which is why the callers test for a finite value.
std::optional<double> parse_float(std::string_view s) {
  std::string t(core::text::trim(s));
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c == 'x' || c == 'X') return std::nullopt;  // no hexadecimal floats
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// The input must be positive or zero and not NaN. Converting a double beyond the range of uint64_t
// is undefined behaviour, so large values are capped first; the bound itself rounds to 2^64 as a
// double. Fractions are cut off.
uint64_t saturate(double d) {
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

const char* reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue"; case 101: return "Switching Protocols"; case 102: return "Processing";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non Authoritative Information"; case 204: return "No Content"; case 205: return "Reset Content";
    case 206: return "Partial Content"; case 207: return "Multi-Status"; case 208: return "Already Reported";
    case 226: return "IM Used"; case 300: return "Multiple Choices"; case 301: return "Moved Permanently";
    case 302: return "Found"; case 303: return "See Other"; case 304: return "Not Modified"; case 305: return "Use Proxy";
    case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect"; case 400: return "Bad Request";
    case 401: return "Unauthorized"; case 402: return "Payment Required"; case 403: return "Forbidden";
    case 404: return "Not Found"; case 405: return "Method Not Allowed"; case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required"; case 408: return "Request Timeout"; case 409: return "Conflict";
    case 410: return "Gone"; case 411: return "Length Required"; case 412: return "Precondition Failed";
    case 413: return "Payload Too Large"; case 414: return "URI Too Long"; case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable"; case 417: return "Expectation Failed"; case 418: return "I'm a teapot";
    case 421: return "Misdirected Request"; case 422: return "Unprocessable Entity"; case 423: return "Locked";
    case 424: return "Failed Dependency"; case 426: return "Upgrade Required"; case 428: return "Precondition Required";
    case 429: return "Too Many Requests"; case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons"; case 500: return "Internal Server Error";
    case 501: return "Not Implemented"; case 502: return "Bad Gateway"; case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout"; case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates"; case 507: return "Insufficient Storage"; case 508: return "Loop Detected";
    case 510: return "Not Extended"; case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

const char* status_reason(uint16_t status) { return reason_phrase(status); }

// Returns a code and a message, or nothing when no rule fits. The rules run from specific to broad
// and the first hit wins, so their order is part of the result.
std::optional<std::pair<std::string, std::string>> classify_error(const std::string& text) {
  auto v = parse_json(text);
  if (!v) return plain_text_rule(text);
  std::optional<std::string> provider_message = error_member(*v, "message");
  // A missing or non-string code becomes empty text, which contains none of the needles, so the
  // code rules are passed over and the message text decides.
  std::string code = error_member(*v, "code").value_or("");
  std::optional<std::string> type = error_member(*v, "type");
  std::string error_text = provider_message.value_or("");
  // The fallback is used only when the body has no error.message string; one that is present but
  // empty is kept.
  auto pick = [&](const char* fallback) { return provider_message.value_or(fallback); };
  using P = std::pair<std::string, std::string>;
  if (type && *type == "too_many_requests") return P{"rate_limited", pick("Too Many Requests")};
  if (contains(code, "free_usage_limit")) return P{"free_usage_limit", pick("Free plan limit reached")};
  if (contains(code, "too_many_pending"))
    return P{"too_many_pending", pick("Too many pending requests, please retry later.")};
  if (contains(code, "insufficient_credit") || contains(code, "insufficient_balance"))
    return P{"insufficient_credit", pick("Insufficient credit")};
  // Has to stay ahead of the broad "unavailable" test below. Otherwise "upstream_unavailable"
  // would be classed as overloaded, and LlmError::http would mark it as retryable.
  if (contains(code, "upstream_unavailable"))
    return P{"upstream_unavailable", pick("Model temporarily unavailable on the provider side")};
  if (contains(code, "rate_limit")) return P{"rate_limited", pick("Rate Limited")};
  if (contains(code, "unavailable") || contains(code, "exhausted") || contains(code, "overloaded"))
    return P{"overloaded", "Provider is overloaded"};
  std::string lower = core::text::to_lower(error_text);
  for (const char* needle : {"rate increased too quickly", "rate limit", "too many requests", "too busy"})
    if (contains(lower, needle)) return P{"rate_limited", provider_message.value_or("")};
  // The last try searches the raw text, which also covers JSON with another layout:
  // {"detail":"Rate limit reached"} gives "rate_limited" with the whole JSON text as message.
  return plain_text_rule(text);
}

LlmError LlmError::interrupted() {
  LlmError e;
  e.code = "interrupted";
  e.message = e.detail = "Agent interrupted.";
  return e;
}

LlmError LlmError::network(std::string text) {
  LlmError e;
  e.code = "network";
  e.detail = strip_url(text);
  e.message = e.detail;
  e.retryable = true;
  return e;
}

LlmError LlmError::parse(std::string text) {
  LlmError e;
  if (auto c = classify_error(text)) {
    e.code = c->first;
    e.message = c->second;
    e.retryable = true;
  } else {
    // Text that no rule recognises keeps the code "parse" and is shown in full.
    e.code = "parse";
    e.message = text;
  }
  // Moved only now, because the classification and the message above still read text.
  e.detail = std::move(text);
  return e;
}

// A classified body outranks the status: a 500 whose error.code is "insufficient_credit" is not
// retried, although a bare 500 would be.
LlmError LlmError::http(uint16_t status, std::optional<uint64_t> retry_after_ms, std::string body) {
  LlmError e;
  std::string message;
  if (auto c = classify_error(body)) {
    e.code = c->first;
    message = c->second;
    // These three are left out because repeating the same request soon is not expected to help;
    // every other classified code may be retried.
    e.retryable = !(e.code == "free_usage_limit" || e.code == "insufficient_credit" || e.code == "upstream_unavailable");
  } else {
    // Without a classification the status decides: 404 gives "http" and no retry, while 429 gives
    // "rate_limited" and 503 gives "overloaded", both with a retry.
    e.code = status == 429 ? "rate_limited" : status < 500 ? "http" : "overloaded";
    std::optional<std::string> m;
    if (auto v = parse_json(body)) m = error_member(*v, "message");
    if (m)
      message = contains(core::text::to_lower(*m), "overloaded") ? std::string("Provider is overloaded") : *m;
    else
      message = body;
    e.retryable = status == 429 || status >= 500;
  }
  // The short text is for display. The detail is built separately from the full body and keeps the
  // status and the code, which is_reasoning_effort_rejection relies on.
  e.message = truncate_text(message, 300);
  e.detail = llm::http_error_message(status, body);
  e.status = status;
  e.retry_after_ms = retry_after_ms;
  return e;
}

// Returns the wait in milliseconds, or nothing when the headers give no usable positive wait. The
// current time is a parameter, so the result depends on the arguments alone.
std::optional<uint64_t> parse_retry_after_at(const net::Headers& headers, int64_t now_ms) {
  // The millisecond header has priority, but an unusable or non-positive value in it does not end
  // the search; "retry-after" is then tried.
  if (auto ms = net::header_value(headers, "retry-after-ms"); ms && is_text_value(*ms)) {
    if (auto d = parse_float(*ms); d && std::isfinite(*d) && *d > 0) return saturate(*d);
  }
  auto ra = net::header_value(headers, "retry-after");
  if (!ra || !is_text_value(*ra)) return std::nullopt;
  std::string value(core::text::trim(*ra));
  if (auto d = parse_float(value)) {
    // Seconds are rounded up so that the wait is not cut short: "1.5" gives 1500 and "0.0001"
    // gives 1 rather than 0. A product too large for a double becomes infinity, which saturate
    // caps.
    if (std::isfinite(*d) && *d > 0) return saturate(std::ceil(*d * 1000.0));
    // A value that reads as a number is not tried as a date, so "0" ends here with no wait.
    return std::nullopt;
  }
  if (auto when = net::parse_http_date(value)) {
    // The parsed date is in seconds and is scaled to match now_ms. A date 30 seconds ahead gives
    // 30000, and one that has passed gives nothing.
    int64_t wait = *when * 1000 - now_ms;
    if (wait > 0) return static_cast<uint64_t>(wait);
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_retry_after(const net::Headers& headers) {
  // Needs the wall clock, not a steady one, because the header may hold a calendar date.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  return parse_retry_after_at(headers, now);
}

// Builds "message (code)" when both parts exist, and otherwise uses the one it has. "type" stands
// in only when "code" is missing or not a string, as with a numeric code.
std::string error_event_message(const Json& value) {
  std::optional<std::string> message, code;
  // Ollama-style providers write the error as a bare string.
  if (value.is_string() && !core::text::is_blank(value.get<std::string>())) return value.get<std::string>();
  if (value.is_object()) {
    if (auto m = value.find("message"); m != value.end() && m->is_string()) message = m->get<std::string>();
    if (auto c = value.find("code"); c != value.end() && c->is_string())
      code = c->get<std::string>();
    else if (auto t = value.find("type"); t != value.end() && t->is_string())
      code = t->get<std::string>();
  }
  if (message && code) return *message + " (" + *code + ")";
  if (message) return *message;
  if (code) return *code;
  return "Provider error";
}

std::optional<std::string> error_event_code(const std::string& text) {
  // Covers an event that had only a code. A message of one plain word, such as "Overloaded", is
  // also taken as a code.
  if (all_code_chars(text)) return text;
  if (!text.empty() && text.back() == ')') {
    // Searching from the end picks the last group: "Busy (try later) (rate_limited)" gives
    // "rate_limited". A group with a blank or a hyphen inside is refused.
    auto open = text.rfind('(', text.size() - 1);
    if (open != std::string::npos) {
      // The length leaves out both parentheses. Since the text ends in ')', open is at most size -
      // 2, so the subtraction cannot wrap below zero.
      std::string inner = text.substr(open + 1, text.size() - open - 2);
      if (all_code_chars(inner)) return inner;
    }
  }
  return std::nullopt;
}

// Normalises the code to snake case before comparing, so "RateLimited" and "rate_limited" are
// treated alike.
bool is_transient_stream_code(const std::string& code) {
  std::string snake;
  char prev = 0;
  for (char c : code) {
    if (c >= 'A' && c <= 'Z') {
      // An underscore is added only after a lower-case letter or a digit. This avoids a leading
      // one, and a run of capitals stays together: "HTTPError" becomes "httperror".
      if ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')) snake += '_';
      snake += static_cast<char>(c - 'A' + 'a');
    } else {
      snake += c;
    }
    prev = c;
  }
  // Numeric codes are read like HTTP statuses: "429" and "503" are transient, "404" is not. The
  // limit of five digits keeps the conversion from overflowing.
  if (!snake.empty() && snake.size() <= 5 && std::all_of(snake.begin(), snake.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long n = std::strtoul(snake.c_str(), nullptr, 10);
    if (n <= 65535) return n == 429 || n >= 500;
  }
  static const char* kTransient[] = {"overloaded", "bad_gateway", "rate_limited", "server_error", "network_error",
                                     "upstream_empty", "gateway_timeout", "upstream_timeout", "too_many_pending",
                                     "overloaded_error", "engine_core_error", "service_unavailable",
                                     "internal_server_error"};
  // The whole code has to match, unlike in classify_error, where a part is enough;
  // "rate_limited_by_plan" is therefore not transient.
  for (const char* t : kTransient)
    if (snake == t) return true;
  return false;
}

// Cuts the address out of "<what> for url (<address>): <cause>" and keeps the cause, or the part
// in front of the marker when no cause follows. Text without the marker or its closing parenthesis
// comes back unchanged.
std::string strip_url(const std::string& text) {
  static const std::string kMarker = " for url (";
  auto at = text.find(kMarker);
  if (at == std::string::npos) return text;
  auto close = text.find(')', at + kMarker.size());
  if (close == std::string::npos) return text;
  std::string_view rest = std::string_view(text).substr(close + 1);
  if (rest.rfind(": ", 0) == 0) rest.remove_prefix(2);
  rest = core::text::trim(rest);
  if (!rest.empty()) return std::string(rest);
  return text.substr(0, at);
}

// Puts a readable sentence in front and keeps the trimmed original in parentheses, so the
// technical cause stays visible. Text that fits no row is returned trimmed, and blank text becomes
// "Network error".
std::string humanize_transport_error(const std::string& text) {
  std::string trimmed(core::text::trim(text));
  if (trimmed.empty()) return "Network error";
  std::string lower = core::text::to_lower(trimmed);
  struct Row {
    std::initializer_list<const char*> needles;
    const char* sentence;
  };
  // The first row with a match wins, so the order matters: "tls handshake timed out" gets the
  // secure connection sentence, not the timeout one. A new row with a short needle can take over
  // texts meant for the rows below it.
  static const Row kRows[] = {
      {{"tls handshake eof", "tls", "handshake"},
       "Could not establish a secure connection to the AI provider (TLS handshake failed)."},
      {{"connection refused"},
       "Connection to the AI provider was refused. The provider may be down, or your network is blocking it."},
      {{"connection reset", "reset by peer"},
       "The connection to the AI provider was reset. Check your network and try again."},
      {{"connection closed", "broken pipe", "unexpected eof", "eof while"},
       "The connection to the AI provider was closed unexpectedly. Check your network and try again."},
      {{"network is unreachable", "network unreachable", "no route to host"},
       "The network is unreachable. Check your internet connection."},
      {{"failed to lookup", "name or service not known", "nodename nor servname", "cannot resolve", "dns"},
       "Could not reach the AI provider (the server address could not be resolved). Check your internet connection."},
      {{"timed out", "timeout"}, "The AI provider did not respond in time. Check your network and try again."},
      {{"certificate", "cert"}, "The AI provider's security certificate could not be verified."},
      {{"proxy"}, "Could not connect through your network proxy. Check your proxy settings."},
      {{"aborted", "canceled", "cancelled"}, "The connection was aborted."},
  };
  for (const auto& row : kRows)
    for (const char* n : row.needles)
      if (contains(lower, n)) return std::string(row.sentence) + " (" + trimmed + ")";
  return trimmed;
}

// Prefers the innermost cause, because the outer layers tend to say only that the request failed.
// It is cut to 200 characters before the sentence is added, so the result can be longer than that.
// The full message is used when the cause is blank.
std::string transport_error_message(const net::TransportError& error) {
  std::string inner = strip_url(error.innermost());
  if (!core::text::is_blank(inner)) return humanize_transport_error(truncate_text(inner, 200));
  return humanize_transport_error(strip_url(error.message()));
}

std::string truncate_text(const std::string& text, size_t max_chars) {
  return std::string(core::text::take_chars(text, max_chars));
}

}  // namespace llm::errors

namespace llm {

// Gives the detail text of LlmError::http. A body with both parts yields "HTTP 429: Slow down
// (rate_limit)".
std::string http_error_message(uint16_t status, const std::string& body) {
  std::optional<std::string> message, code;
  if (auto v = errors::parse_json(body)) {
    message = errors::error_member(*v, "message");
    code = errors::error_member(*v, "code");
    if (!code) code = errors::error_member(*v, "type");
  }
  std::string prefix = "HTTP " + std::to_string(status) + ": ";
  if (message && code) return prefix + *message + " (" + *code + ")";
  if (message && !message->empty()) return prefix + *message;
  if (code && !code->empty()) return prefix + *code;
  // Reached when the body offers no usable message or code, for example an HTML page from a proxy:
  // "HTTP 502 Bad Gateway: " followed by at most 500 characters of the body.
  return "HTTP " + std::to_string(status) + " " + errors::reason_phrase(status) + ": " + errors::truncate_text(body, 500);
}

}  // namespace llm
