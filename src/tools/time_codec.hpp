// The pieces of the time and codec tools that do not need the tool handle: the date lines
// for one instant, strict Base64 and SHA-256.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tools::time_codec {

// A local instant: the UTC time and the zone's offset from UTC in seconds at that time.
struct LocalInstant {
  std::chrono::system_clock::time_point utc;
  int32_t offset_secs = 0;
};
LocalInstant local_now();
LocalInstant local_at(std::chrono::system_clock::time_point t);

// "+03:30" (seconds added only when the offset has them).
std::string format_offset(int32_t offset_secs);
// RFC 3339 with the local offset; fractional seconds in groups of three digits, none when 0.
std::string rfc3339(const LocalInstant& t);
// The local time through strftime; nothing when the format cannot be applied.
std::optional<std::string> strftime_local(const LocalInstant& t, const std::string& format);
// The five lines of the datetime tool.
std::string datetime_text(const LocalInstant& t);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Standard Base64 (RFC 4648, "+" and "/"), padding required and canonical, spare bits zero.
core::Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace tools::time_codec
