/*
 * Converts bytes to padded base64 and back, using the standard alphabet with + and /. The decoder
 * accepts just the one spelling the encoder gives for some bytes: whitespace, missing padding,
 * misplaced = signs and stray low bits all give nothing. Empty input gives an empty result in both
 * directions.
 */
#include "core/base64.hpp"

#include <optional>

#include <cstdint>

namespace core {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop a signed char of 0x80 or more from spreading its sign over the higher
    // bits. "Man" packs to 0x4D616E and comes out as "TWFu".
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An = anywhere else, as in "TQ=a",
    // reaches val and is refused.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = val(in[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2) {
      // One byte fills 8 of the 12 bits, so the low four must be zero: "TQ==" passes (Q is 16),
      // "TR==" is refused (17 & 15 is 1).
      if (v[1] & 15) return std::nullopt;
      out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    } else if (pad == 1) {
      // Two bytes fill 16 of the 18 bits: "TWE=" passes (E is 4), "TWF=" is refused (5 & 3 is 1).
      if (v[2] & 3) return std::nullopt;
      out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
      out += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
    } else {
      out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
      out += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
      out += static_cast<char>(((v[2] & 3) << 6) | v[3]);
    }
  }
  return out;
}

}  // namespace core
