#include "dozavu/formats/doc/stsh.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/log.hpp"

namespace dozavu::formats::doc::stsh {

std::unordered_map<uint16_t, Std> read_stds(std::string_view word, std::string_view table) {
  std::unordered_map<uint16_t, Std> out;
  if (word.size() < 170) return out;
  const uint64_t fc = read_u32(word, 162).value_or(0);
  const uint64_t lcb = read_u32(word, 166).value_or(0);
  if (fc + lcb > table.size() || lcb <= 5) return out;
  std::string_view sh = table.substr(fc, lcb);
  const size_t cb_stshi = *read_u16(sh, 0);
  const size_t cstd = *read_u16(sh, 2);
  const size_t base = std::max<size_t>(*read_u16(sh, 4), 10);
  size_t q = cb_stshi + 2;
  for (size_t istd = 0; istd < cstd; ++istd) {
    auto cb = read_u16(sh, q);
    if (!cb) break;
    const size_t start = q + 2, next = q + 2 + *cb;
    if (next > sh.size()) break;
    q = next;
    if (*cb < 6 || *cb < base + 2) continue;
    std::string_view s = sh.substr(start, *cb);
    Std std;
    std.sti = *read_u16(s, 0) & 0xFFF;
    const uint16_t w2 = *read_u16(s, 2);
    const unsigned stk = w2 & 0xF;
    std.istd_base = w2 >> 4;
    std.paragraph = stk == 1;
    const size_t cupx = *read_u16(s, 4) & 0xF;
    const size_t cch = *read_u16(s, base);
    size_t pos = base + 4 + 2 * cch;
    std::vector<std::string_view> upx;
    bool broken = false;
    for (size_t k = 0; k < cupx; ++k) {
      pos += pos & 1;
      auto len = read_u16(s, pos);
      if (!len || pos + 2 + *len > s.size()) {
        broken = true;
        break;
      }
      upx.push_back(s.substr(pos + 2, *len));
      pos += 2 + *len;
    }
    if (broken) continue;
    if (std.paragraph) {
      if (!upx.empty()) std.pap_grpprl = std::string(upx[0]);
      if (upx.size() >= 2) std.chp_grpprl = std::string(upx[1]);
    } else if (!upx.empty()) {
      std.chp_grpprl = std::string(upx[0]);
    }
    out[static_cast<uint16_t>(istd)] = std::move(std);
  }
  return out;
}

Stylesheet resolve(const std::unordered_map<uint16_t, Std>& stds) {
  Stylesheet sheet;
  auto& cache = sheet.styles;
  for (const auto& [istd, unused] : stds) {
    if (cache.contains(istd)) continue;
    std::vector<uint16_t> chain;
    std::unordered_set<uint16_t> visited;
    ResolvedStyle state;
    uint16_t c = istd;
    while (true) {
      if (auto it = cache.find(c); it != cache.end()) {
        state = it->second;
        break;
      }
      if (!visited.insert(c).second) {
        core::log::warn("dozavu::formats::doc::stsh", "style istdBase cycle at istd " + std::to_string(c));
        break;
      }
      auto st = stds.find(c);
      if (st == stds.end()) break;
      chain.push_back(c);
      const uint16_t b = st->second.istd_base;
      if (b == 4095 || b == c) break;
      c = b;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Std& x = stds.at(*it);
      if (x.paragraph && x.pap_grpprl.size() > 1) {
        PapDelta d;
        sprm::apply_pap_sprms(std::string_view(x.pap_grpprl).substr(2), {}, d);
        state.pap = PapDelta::merge(state.pap, d);
      }
      state.flags = sprm::apply_chpx(x.chp_grpprl, state.flags, state.flags);
      if (x.sti >= 1 && x.sti <= 9) {
        state.heading = true;
        state.heading_level = static_cast<uint8_t>(x.sti);
      }
      cache[*it] = state;
    }
  }
  return sheet;
}

Stylesheet parse(std::string_view word, std::string_view table) { return resolve(read_stds(word, table)); }

namespace {
const std::string* piece_grpprl(const PropertySources& src, size_t index) {
  const TextPiece& p = src.pieces.pieces[src.text.pieces[index]];
  if (!p.has_grpprl || p.grpprl_index >= src.pieces.grpprls.size()) return nullptr;
  return &src.pieces.grpprls[p.grpprl_index];
}
}  // namespace

CharFlags char_style(const PropertySources& src, size_t index) {
  const uint32_t offset = src.text.offsets[index];
  uint16_t istd = 0;
  if (const Run* pr = find_run(src.pap_runs, offset)) istd = pr->istd;
  std::string_view chpx;
  if (const Run* cr = find_run(src.chp_runs, offset)) chpx = cr->grpprl;
  std::optional<uint16_t> char_istd;
  sprm::walk(chpx, [&](uint16_t code, std::string_view op) {
    if (code != 0x4A30) return;
    if (op.size() >= 2) char_istd = *read_u16(op, 0);
    else char_istd.reset();
  });
  if (char_istd) istd = *char_istd;
  const CharFlags base = src.styles.lookup(istd).flags;
  CharFlags flags = sprm::apply_chpx(chpx, base, base);
  if (const std::string* g = piece_grpprl(src, index)) flags = sprm::apply_chpx(*g, flags, base);
  return flags;
}

ParagraphProps paragraph_props(const PropertySources& src, size_t index) {
  ParagraphProps out;
  PapDelta run_delta;
  if (const Run* pr = find_run(src.pap_runs, src.text.offsets[index])) {
    run_delta = pr->pap;
    out.istd = pr->istd;
  }
  out.pap = PapDelta::merge(src.styles.lookup(out.istd).pap, run_delta);
  if (const std::string* g = piece_grpprl(src, index)) {
    PapDelta piece;
    sprm::apply_pap_sprms(*g, {}, piece);
    out.pap = PapDelta::merge(out.pap, piece);
  }
  return out;
}

}  // namespace dozavu::formats::doc::stsh
