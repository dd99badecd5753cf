/*
 * Draws bytes from the kernel and formats them; random_u64, random_hex and uuid_v4 go through
 * random_bytes, so a failed draw reaches their callers as its exception.
 */
#include "core/random.hpp"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace core {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // May give fewer bytes than asked, so the loop continues from got; an interrupted call is
    // repeated.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system gave no random bytes");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

uint64_t random_u64() {
  std::string b = random_bytes(8);
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_hex(size_t n) { return to_hex(random_bytes(n)); }

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Overwrites the version and variant bits: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace core
