/*
 * Reads the bit-masked style exceptions of binary PowerPoint text while decoding very little of
 * them. Each exception parser tests mask bits to add up the sizes of the fields present, picks out
 * bullet, bold or italic, and returns the offset just past the exception. parse_style_runs and
 * master_styles chain these offsets, so a single wrong size would misplace what follows. Input
 * that ends too early makes the exception parsers return nullopt, and their callers keep what they
 * had gathered so far.
 */
#include "dozavu/formats/ppt/styletext.hpp"

#include "core/log.hpp"

namespace dozavu::formats::ppt::styletext {

namespace {
constexpr std::string_view kTarget = "dozavu::formats::ppt::styletext";

// Little-endian; the caller must already have checked that four bytes exist at `at`.
uint32_t u32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint16_t u16(std::string_view b, size_t at) {
  return uint16_t(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
bool bit(uint32_t m, int b) { return (m >> b) & 1; }

struct CfResult {
  Tri bold, italic;
  size_t end = 0;
};
// A TextCFException at `pos`; none when its masks, fontStyle or announced fields run past the end.
std::optional<CfResult> parse_cf_exception(std::string_view bytes, size_t pos) {
  const size_t n = bytes.size();
  if (pos + 4 > n) return std::nullopt;
  const uint32_t m = u32(bytes, pos);
  size_t p = pos + 4;
  CfResult r;
  // Any of the low 16 mask bits brings in the style word, but a flag is taken from it only where
  // its own mask bit is set. Mask 0x1 with style 0x2 gives bold off and italic unspecified.
  if (m & 0xFFFF) {
    if (p + 2 > n) return std::nullopt;
    const uint16_t style = u16(bytes, p);
    if (bit(m, 0)) r.bold = bit(style, 0);
    if (bit(m, 1)) r.italic = bit(style, 1);
    p += 2;
  }
  // Only the sum of the sizes matters, so one bounds check after the last addition covers them
  // all. Mask 0x60000 adds 2 for bit 17 and 4 for bit 18, which puts `end` at pos + 10.
  for (int b : {16, 21, 22, 23, 17, 19}) p += bit(m, b) ? 2 : 0;
  p += bit(m, 18) ? 4 : 0;
  if (p > n) return std::nullopt;
  r.end = p;
  return r;
}
}  // namespace

std::optional<PfResult> parse_pf_exception(std::string_view bytes, size_t pos) {
  const size_t n = bytes.size();
  if (pos + 4 > n) return std::nullopt;
  const uint32_t m = u32(bytes, pos);
  size_t p = pos + 4;
  PfResult r;
  if (m & 0xF) {
    if (p + 2 > n) return std::nullopt;
    if (bit(m, 0)) r.bullet = bit(u16(bytes, p), 0);
    p += 2;
  }
  for (int b : {7, 4, 6}) p += bit(m, b) ? 2 : 0;
  p += bit(m, 5) ? 4 : 0;
  for (int b : {11, 12, 13, 14, 8, 10, 15}) p += bit(m, b) ? 2 : 0;
  // The one field of variable length: a count, then four bytes for each item, so a count of 3 adds
  // 14. The count can be found only after all earlier fields are added, so this step must keep its
  // place.
  if (bit(m, 20)) {
    if (p + 2 > n) return std::nullopt;
    p += 2 + 4 * size_t(u16(bytes, p));
  }
  p += bit(m, 16) ? 2 : 0;
  p += (m & (7u << 17)) ? 2 : 0;
  p += bit(m, 21) ? 2 : 0;
  if (p > n) return std::nullopt;
  r.end = p;
  return r;
}

StyleRuns parse_style_runs(std::string_view body, uint64_t total) {
  StyleRuns out;
  size_t pos = 0;
  uint64_t sum = 0;
  while (body.size() - pos >= 6) {
    const uint32_t count = u32(body, pos);
    const uint16_t indent = u16(body, pos + 4);
    auto pf = parse_pf_exception(body, pos + 6);
    // The character runs start where the paragraph runs end, so a failure here gives up on both.
    if (!pf) {
      core::log::debug(kTarget, "unparseable paragraph style run; keeping styling parsed so far");
      return out;
    }
    out.paragraphs.push_back({count, indent, pf->bullet});
    pos = pf->end;
    if (count == 0) break;
    sum += count;
    // The sum must exceed `total`, not just reach it: for 5 units, runs of 2 and 4 stop here,
    // while 2 and 3 lead to another read.
    if (sum > total) break;
  }
  sum = 0;
  while (true) {
    if (body.size() - pos < 4) return out;
    const uint32_t count = u32(body, pos);
    auto cf = body.size() - pos < 8 ? std::nullopt : parse_cf_exception(body, pos + 4);
    if (!cf) {
      core::log::debug(kTarget, "unparseable character style run; dropping remaining styling");
      return out;
    }
    out.characters.push_back({count, cf->bold, cf->italic});
    pos = cf->end;
    if (count == 0) return out;
    sum += count;
    if (sum > total) return out;
  }
}

MasterStyles master_styles(std::string_view body) {
  MasterStyles out;
  size_t pos = 0;
  while (body.size() - pos >= 8) {
    const uint16_t vi = u16(body, pos);
    const uint16_t type = u16(body, pos + 2);
    const uint32_t len = u32(body, pos + 4);
    // Comparing with the bytes left, instead of adding to `pos`, keeps a huge length from
    // overflowing.
    if (len > body.size() - pos - 8) break;
    std::string_view atom = body.substr(pos + 8, len);
    pos += 8 + len;
    if (type != 0x0FA3) continue;
    // The upper twelve bits are the instance: 0x0050 gives 5.
    const uint16_t instance = vi >> 4;
    if (out.contains(instance)) continue;
    auto& levels = out[instance];
    if (atom.size() < 2) continue;
    const size_t count = std::min<size_t>(u16(atom, 0), 10);
    size_t p = 2;
    for (size_t l = 0; l < count; ++l) {
      // From instance 5 up, two extra bytes precede each level and must be skipped for the mask to
      // line up.
      if (instance >= 5) {
        if (p + 2 > atom.size()) break;
        p += 2;
      }
      auto pf = parse_pf_exception(atom, p);
      // Stops instead of skipping a level, because the position in the vector is the indent level.
      if (!pf) break;
      auto cf = parse_cf_exception(atom, pf->end);
      if (!cf) break;
      levels.push_back({pf->bullet, cf->bold, cf->italic});
      p = cf->end;
    }
  }
  return out;
}

}  // namespace dozavu::formats::ppt::styletext
