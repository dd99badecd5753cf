// datetime, time_now, codec_sha256 and codec_base64_decode.
#include "tools/time_codec.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

#include <openssl/evp.h>

#include "core/unicode.hpp"
#include "jalali/persian.hpp"
#include "tools/tools.hpp"

namespace tools::time_codec {
namespace {

using namespace std::chrono;

std::tm local_tm(const LocalInstant& t) {
  // The fields come from the process's time zone, not from offset_secs, so the two agree when the
  // instant was made by local_at under the same zone.
  std::time_t tt = system_clock::to_time_t(floor<seconds>(t.utc));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

uint32_t nanos_of(const LocalInstant& t) {
  // floor rounds towards the past, so the remainder stays within 0 to 999,999,999 even before
  // 1970: -0.25 s floors to -1 s and leaves 750,000,000.
  auto ns = duration_cast<nanoseconds>(t.utc.time_since_epoch()) - duration_cast<nanoseconds>(floor<seconds>(t.utc).time_since_epoch());
  return static_cast<uint32_t>(ns.count());
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string bits(int value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += (value >> i) & 1 ? '1' : '0';
  return out;
}

}  // namespace

LocalInstant local_at(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalInstant{t, static_cast<int32_t>(tm.tm_gmtoff)};
}

LocalInstant local_now() { return local_at(system_clock::now()); }

std::string format_offset(int32_t off) {
  std::string out = off < 0 ? "-" : "+";
  // The sign is split off first, so the parts come from a positive number: -1800 gives "-00:30",
  // where zero hours alone would lose the sign.
  int a = off < 0 ? -off : off;
  out += two(a / 3600) + ":" + two(a / 60 % 60);
  if (a % 60) out += ":" + two(a % 60);
  return out;
}

std::string rfc3339(const LocalInstant& t) {
  std::tm tm = local_tm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  uint32_t ns = nanos_of(t);
  if (ns != 0) {
    char frac[16];
    // The shortest group that loses nothing is used: 120,000,000 ns gives ".120", 250,000 gives
    // ".000250" and 1,500 gives ".000001500".
    if (ns % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03u", ns / 1000000);
    else if (ns % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06u", ns / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09u", ns);
    out += frac;
  }
  return out + format_offset(t.offset_secs);
}

// An empty result fails at each size and ends as nullopt, so an empty format does too. A short
// format is tried with 256, 1024, 4096, 16384 and 65536 bytes; a long one raises the bound.
std::optional<std::string> strftime_local(const LocalInstant& t, const std::string& format) {
  std::tm tm = local_tm(t);
  // strftime answers 0 both for "too small" and for an empty result; grow a few times.
  for (size_t size = 256; size <= (64u << 10) + format.size() * 64; size *= 4) {
    std::vector<char> buf(size);
    size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &tm);
    if (n > 0) return std::string(buf.data(), n);
  }
  return std::nullopt;
}

std::string datetime_text(const LocalInstant& t) {
  std::tm tm = local_tm(t);
  char first[128], weekday[32];
  std::strftime(first, sizeof first, "%Y-%m-%d %H:%M:%S (%A, %B %d)", &tm);
  std::strftime(weekday, sizeof weekday, "%A", &tm);
  // from_local takes wall-clock time, so the offset is added to the UTC instant first; near
  // midnight the Jalali date could otherwise be a day off.
  auto local = local_time<nanoseconds>(duration_cast<nanoseconds>(t.utc.time_since_epoch()) + seconds(t.offset_secs));
  std::string jalali = persian::jalali_from_datetime(jalali::datetime::NaiveDateTime::from_local(local));
  return std::string("Current date and time: ") + first + "\nISO 8601: " + rfc3339(t) + "\nDay of week: " + weekday +
         "\nTimezone: " + format_offset(t.offset_secs) + "\n" + jalali;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Symbols are checked first, then the length, then the padding, and the first check that fails
// decides the message. Empty input passes them all and gives an empty string.
core::Result<std::string> base64_decode_strict(std::string_view in) {
  size_t pad_at = in.find('=');
  size_t data_len = pad_at == std::string_view::npos ? in.size() : pad_at;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool ok = i < data_len ? symbol_value(c) >= 0 : c == '=';
    if (!ok) return core::fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  }
  size_t rem = data_len % 4;
  // One leftover symbol carries 6 bits, too few for a byte.
  if (rem == 1) return core::fail("Invalid input length: " + std::to_string(data_len));
  // Two leftover symbols need "==" and three need "="; the outer % 4 turns the 4 of a complete
  // group into 0.
  size_t want_pad = (4 - rem) % 4;
  if (in.size() - data_len != want_pad) return core::fail("Invalid padding");

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int nbits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = symbol_value(static_cast<unsigned char>(in[i]));
    // Bits already written shift out of the top of acc; only the low nbits, at most 12 at this
    // point, still matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((acc >> nbits) & 0xFF);
    }
    // The bits left after the last byte must be zero, so that the same bytes have one spelling:
    // "Zg==" decodes to "f", while "Zh==" leaves 0001 and is refused with decoded bits 100001.
    if (i + 1 == data_len && nbits > 0 && (acc & ((1u << nbits) - 1)) != 0) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      return core::fail(std::string("Invalid last symbol ") + hex + " ('" + static_cast<char>(c) + "'), offset " +
                        std::to_string(i) + ", decoded bits " + bits(v, 6) + ".");
    }
  }
  return out;
}

}  // namespace tools::time_codec

namespace tools {

std::string Tools::datetime() const { return time_codec::datetime_text(time_codec::local_now()); }

std::string Tools::time_now(const std::optional<std::string>& format) const {
  auto now = time_codec::local_now();
  // A blank format counts as none and gives the Unix time in whole seconds.
  if (format && !core::text::is_blank(*format)) {
    if (auto text = time_codec::strftime_local(now, *format)) return *text;
    return "Error: the time format `" + *format + "` gives no text";
  }
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.utc.time_since_epoch()).count());
}

std::string Tools::codec_sha256(const std::string& text) const { return time_codec::sha256_hex(text); }

std::string Tools::codec_base64_decode(const std::string& text) const {
  // Trimmed first because the strict decoder refuses whitespace as an invalid symbol.
  auto decoded = time_codec::base64_decode_strict(core::text::trim(text));
  if (!decoded) return "Error: " + decoded.error().message;
  // Base64 can carry any bytes, so the result is repaired to UTF-8 before it is returned as text.
  return core::text::repair_utf8(*decoded);
}

}  // namespace tools
