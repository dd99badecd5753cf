#include "dererir_ude/cdp/base64.hpp"

namespace dererir_ude::cdp {

static int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

core::Result<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return core::fail("invalid length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value_of(c)) < 0)
        return core::fail("invalid byte " + std::to_string(static_cast<unsigned char>(c)) +
                          ", offset " + std::to_string(i + k));
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits below the last encoded byte must be zero in canonical text.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff)))
      return core::fail("invalid last symbol, offset " + std::to_string(i + 3 - pad));
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace dererir_ude::cdp

