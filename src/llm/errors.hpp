// Every failure of a model call as one record with a code, a readable message, the
// technical detail, a retry decision and the wait the server asked for; plus the helpers
// that classify provider error bodies, stream errors and transport failures.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "llm/types.hpp"
#include "net/http.hpp"

namespace llm::errors {

struct LlmError {
  std::optional<uint16_t> status;
  std::string code;     // interrupted, network, parse, http, rate_limited, overloaded, ...
  std::string message;  // for the user; at most 300 characters for HTTP errors
  std::string detail;   // the technical text; what the error displays as
  bool retryable = false;
  std::optional<uint64_t> retry_after_ms;

  static LlmError interrupted();
  static LlmError network(std::string text);
  static LlmError parse(std::string text);
  static LlmError http(uint16_t status, std::optional<uint64_t> retry_after_ms, std::string body);

  const std::string& to_string() const { return detail; }
};

inline std::ostream& operator<<(std::ostream& os, const LlmError& e) { return os << e.detail; }

// Code and message of a provider error text, or nothing when it is not recognised.
std::optional<std::pair<std::string, std::string>> classify_error(const std::string& text);

// Milliseconds to wait from "retry-after-ms" / "retry-after" (seconds or a date).
std::optional<uint64_t> parse_retry_after(const net::Headers& headers);
// Same, with an explicit "now" in milliseconds since the epoch (for tests).
std::optional<uint64_t> parse_retry_after_at(const net::Headers& headers, int64_t now_ms);

// "message (code)", one of the two, or "Provider error".
std::string error_event_message(const Json& value);
// The code a stream error text names ("overloaded_error" or "Overloaded (overloaded_error)").
std::optional<std::string> error_event_code(const std::string& text);
bool is_transient_stream_code(const std::string& code);

// The standard reason phrase of an HTTP status ("Unauthorized" for 401).
const char* status_reason(uint16_t status);
std::string transport_error_message(const net::TransportError& error);
std::string humanize_transport_error(const std::string& text);
std::string strip_url(const std::string& text);
// The first `max_chars` characters (code points).
std::string truncate_text(const std::string& text, size_t max_chars);

}  // namespace llm::errors

namespace llm {

// "HTTP 429: message (code)" and the like.
std::string http_error_message(uint16_t status, const std::string& body);

// A value or an LlmError.
template <class T>
class LlmResult {
 public:
  LlmResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  LlmResult(errors::LlmError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const errors::LlmError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, errors::LlmError> v_;
};

}  // namespace llm
