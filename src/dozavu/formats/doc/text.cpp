#include "dozavu/formats/doc/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/shared/encoding.hpp"

namespace dozavu::formats::doc {

std::optional<uint16_t> read_u16(std::string_view s, size_t offset) {
  if (offset > s.size() || s.size() - offset < 2) return std::nullopt;
  auto b = [&](size_t k) { return static_cast<uint16_t>(static_cast<unsigned char>(s[offset + k])); };
  return static_cast<uint16_t>(b(0) | (b(1) << 8));
}

std::optional<uint32_t> read_u32(std::string_view s, size_t offset) {
  if (offset > s.size() || s.size() - offset < 4) return std::nullopt;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[offset + k])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

Fib read_fib(std::string_view w) {
  Fib f;
  f.stream_size = w.size();
  auto u16 = [&](size_t off) { return read_u16(w, off).value_or(0); };
  auto u32 = [&](size_t off) { return read_u32(w, off).value_or(0); };
  auto pair = [&](size_t off) { return FcLcb{u32(off), u32(off + 4)}; };
  f.lid = u16(6);
  f.flags = w.size() >= 12 ? u16(10) : 0;
  f.lid_fe = w.size() > 61 ? u16(60) : 0;
  f.fc_min = u32(24);
  f.fc_mac = u32(28);
  if (w.size() >= 80) f.ccp_text = u32(76);
  if (w.size() >= 84) f.ccp_ftn = u32(80);
  if (w.size() >= 88) f.ccp_hdd = u32(84);
  if (w.size() >= 92) f.ccp_mcr = u32(88);
  if (w.size() >= 96) f.ccp_atn = u32(92);
  if (w.size() >= 100) f.ccp_edn = u32(96);
  f.stshf = pair(162);
  f.plcffnd_ref = pair(170);
  f.plcffnd_txt = pair(178);
  f.plcf_bte_chpx = pair(250);
  f.plcf_bte_papx = pair(258);
  f.clx = pair(418);
  f.plcfend_ref = pair(522);
  f.plcfend_txt = pair(530);
  f.plf_lst = pair(738);
  f.plf_lfo = pair(746);
  return f;
}

Result<OpenedDoc> open_document(std::string_view bytes) {
  std::string reason;
  auto ole = shared::binary::OleFile::open(bytes, &reason);
  if (!ole) return ConvertError::malformed("not an OLE2 compound file: " + reason);
  auto word = shared::binary::read_ole_stream(*ole, "WordDocument");
  if (!word) return std::move(word).error();
  if (read_u16(*word, 0) != uint16_t{0xA5EC}) return ConvertError::malformed_part("WordDocument", "invalid FIB magic");
  Fib fib = read_fib(*word);
  if (fib.flags & kFibEncrypted) return ConvertError::encrypted();
  return OpenedDoc{std::move(*ole), std::move(*word), fib};
}

std::string read_table_stream(shared::binary::OleFile& ole, const Fib& fib) {
  const bool one = fib.flags & kFibWhichTblStm;
  for (std::string_view name : {one ? "1Table" : "0Table", one ? "0Table" : "1Table"})
    if (auto s = shared::binary::read_ole_stream(ole, name)) return std::move(*s);
  return {};
}

std::string read_data_stream(shared::binary::OleFile& ole) {
  auto s = shared::binary::read_ole_stream(ole, "Data");
  return s ? std::move(*s) : std::string();
}

namespace {

std::optional<uint16_t> prm0_sprm(uint32_t isprm) {
  switch (isprm) {
    case 12: return 0x260A;
    case 24: return 0x2416;
    case 25: return 0x2417;
    case 85: return 0x0835;
    case 86: return 0x0836;
    case 87: return 0x0837;
    case 120: return 0x2640;
    default: return std::nullopt;
  }
}

Status read_plcpcd(std::string_view plc, PieceTable& out) {
  const size_t lcb = plc.size();
  const size_t n = (lcb - 4) / 12;
  for (size_t i = 0; i < n; ++i) {
    auto cp_start = read_u32(plc, 4 * i);
    auto cp_end = read_u32(plc, 4 * (i + 1));
    if (!cp_start || !cp_end) return ConvertError::malformed("bad cp");
    const size_t pcd = 4 * (n + 1) + 8 * i;
    auto fc = read_u32(plc, pcd + 2);
    if (!fc) return ConvertError::malformed("bad pcd");
    const uint16_t prm = read_u16(plc, pcd + 6).value_or(0);
    TextPiece p;
    p.cp_start = *cp_start;
    p.cp_end = *cp_end;
    p.eight_bit = (*fc & 0x40000000u) != 0;
    p.byte_offset = *fc & 0x3FFFFFFFu;
    if (p.eight_bit) p.byte_offset /= 2;
    if (prm & 1) {
      uint32_t idx = prm >> 1;
      if (idx < out.grpprls.size()) {
        p.has_grpprl = true;
        p.grpprl_index = idx;
      }
    } else if (prm != 0) {
      if (auto sprm = prm0_sprm((prm >> 1) & 0x7F)) {
        out.grpprls.push_back(std::string{static_cast<char>(*sprm & 0xFF), static_cast<char>(*sprm >> 8),
                                          static_cast<char>(prm >> 8)});
        p.has_grpprl = true;
        p.grpprl_index = static_cast<uint32_t>(out.grpprls.size() - 1);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", prm);
        core::log::debug(kLogTarget, std::string("Prm0 sprm outside the converted model: 0x") + hex);
      }
    }
    out.pieces.push_back(p);
  }
  return {};
}

Status read_clx(std::string_view clx, PieceTable& out) {
  const size_t lcb = clx.size();
  size_t p = 0;
  while (p < lcb) {
    const auto type = static_cast<unsigned char>(clx[p]);
    if (type == 1) {
      if (p + 3 > lcb) return ConvertError::malformed("bad Prc");
      const size_t cb = *read_u16(clx, p + 1);
      if (p + 3 + cb > lcb) break;  // a Prc running past the Clx ends the walk
      out.grpprls.emplace_back(clx.substr(p + 3, cb));
      p += 3 + cb;
    } else if (type == 2) {
      if (p + 5 > lcb) return ConvertError::malformed("bad Pcdt");
      const uint64_t plc_lcb = *read_u32(clx, p + 1);
      if (p + 5 + plc_lcb > lcb) return ConvertError::malformed("PlcPcd out of bounds");
      if (plc_lcb < 16) return ConvertError::malformed("empty piece table");
      return read_plcpcd(clx.substr(p + 5, plc_lcb), out);
    } else {
      return ConvertError::malformed("malformed Clx");
    }
  }
  return ConvertError::malformed("malformed Clx");
}

}  // namespace

Result<PieceTable> read_piece_table(const Fib& fib, std::string_view word, std::string_view table) {
  PieceTable out;
  if (word.size() < 32) return out;
  if (word.size() >= 426 && fib.clx.lcb != 0) {
    if (uint64_t(fib.clx.fc) + fib.clx.lcb > table.size()) return ConvertError::malformed("Clx out of bounds");
    if (Status s = read_clx(table.substr(fib.clx.fc, fib.clx.lcb), out); !s) return std::move(s).error();
    return out;
  }
  if (fib.fc_min < fib.fc_mac) out.pieces.push_back(TextPiece{false, 0, 0, fib.fc_mac - fib.fc_min, fib.fc_min, true});
  return out;
}

std::string_view code_page(const Fib& fib) {
  if (fib.stream_size <= 7) return "windows-1252";
  uint16_t id = fib.lid;
  if ((fib.flags & kFibFarEast) && fib.stream_size > 61 && fib.lid_fe != 0) id = fib.lid_fe;
  switch (id & 0x3FF) {
    case 1: case 32: case 41: return "windows-1256";
    case 2: case 25: case 34: case 35: return "windows-1251";
    case 4: return (id == 0x0404 || id == 0x0C04 || id == 0x1404 || id == 0x7C04) ? "big5" : "gbk";
    case 5: case 14: case 21: case 24: case 26: case 27: case 36: return "windows-1250";
    case 8: return "windows-1253";
    case 13: return "windows-1255";
    case 17: return "shift_jis";
    case 18: return "euc-kr";
    case 30: return "windows-874";
    case 31: case 44: return "windows-1254";
    case 42: return "windows-1258";
    case 37: case 38: case 39: return "windows-1257";
    default: return "windows-1252";
  }
}

size_t TextStream::index_of_cp(uint32_t cp) const {
  return static_cast<size_t>(std::lower_bound(cps.begin(), cps.end(), cp) - cps.begin());
}

namespace {

// Decodes one- and two-byte sequences of one code page, each sequence once.
class ByteDecoder {
 public:
  explicit ByteDecoder(std::string_view encoding) : encoding_(encoding) {
    if (encoding == "shift_jis") lead_ = [](unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); };
    else if (encoding == "gbk" || encoding == "big5" || encoding == "euc-kr") lead_ = [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
  }
  bool is_lead(unsigned char b) const { return lead_ && lead_(b); }
  const std::u32string& decode(std::string_view seq) {
    uint32_t key = seq.size() == 1 ? static_cast<unsigned char>(seq[0])
                                   : 0x10000u | (uint32_t(static_cast<unsigned char>(seq[0])) << 8) |
                                         static_cast<unsigned char>(seq[1]);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    std::u32string out;
    std::string utf8 = shared::encoding::decode(seq, encoding_).value_or("\xEF\xBF\xBD");
    for (size_t i = 0; i < utf8.size();) out.push_back(core::text::next_code_point(utf8, i));
    return cache_.emplace(key, std::move(out)).first->second;
  }

 private:
  std::string encoding_;
  bool (*lead_)(unsigned char) = nullptr;
  std::unordered_map<uint32_t, std::u32string> cache_;
};

}  // namespace

TextStream extract_text(std::string_view word, const std::vector<TextPiece>& pieces, std::string_view encoding,
                        uint64_t text_end) {
  TextStream ts;
  const size_t max_chars = word.size();
  ByteDecoder decoder(encoding);
  uint64_t cp = 0;
  auto push = [&](char32_t c, uint64_t offset, uint32_t piece) {
    ts.chars.push_back(c);
    ts.offsets.push_back(static_cast<uint32_t>(offset));
    ts.cps.push_back(static_cast<uint32_t>(cp));
    ts.pieces.push_back(piece);
  };
  for (uint32_t pi = 0; pi < pieces.size() && cp < text_end && ts.size() < max_chars; ++pi) {
    const TextPiece& p = pieces[pi];
    uint64_t count = p.cp_end > p.cp_start ? p.cp_end - p.cp_start : 0;
    count = std::min(count, text_end - cp);
    const uint64_t need = p.eight_bit ? count : 2 * count;
    if (p.byte_offset > word.size() || need > word.size() - p.byte_offset) continue;
    std::string_view bytes = word.substr(p.byte_offset, need);
    if (!p.eight_bit) {
      for (size_t u = 0; u < count && ts.size() < max_chars; ++u) {
        const uint16_t unit = *read_u16(bytes, 2 * u);
        const uint64_t offset = uint64_t(p.byte_offset) + 2 * u;
        if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < count) {
          const uint16_t next = *read_u16(bytes, 2 * (u + 1));
          if (next >= 0xDC00 && next <= 0xDFFF) {
            push(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(next) - 0xDC00), offset, pi);
            cp += 2;
            ++u;
            continue;
          }
        }
        push((unit >= 0xD800 && unit <= 0xDFFF) ? U'\uFFFD' : char32_t(unit), offset, pi);
        cp += 1;
      }
    } else {
      for (size_t b = 0; b < bytes.size() && ts.size() < max_chars;) {
        size_t len = decoder.is_lead(static_cast<unsigned char>(bytes[b])) && b + 1 < bytes.size() ? 2 : 1;
        for (char32_t c : decoder.decode(bytes.substr(b, len))) push(c, uint64_t(p.byte_offset) + b, pi);
        cp += len;
        b += len;
      }
    }
  }
  return ts;
}

}  // namespace dozavu::formats::doc
