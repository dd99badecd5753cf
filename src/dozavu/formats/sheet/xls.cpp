// Legacy binary workbooks (BIFF8 in an OLE compound file): the globals substream's sheet list
// (BOUNDSHEET), date system, shared strings (SST with its CONTINUE records), number formats
// (FORMAT) and cell formats (XF), and each sheet substream's cells and MERGEDCELLS. Every read
// is bounds-checked; no count from the file sizes a buffer in advance.
#include "core/unicode.hpp"
#include <cstring>
#include <map>
#include <stdexcept>

#include "dozavu/formats/sheet/workbook.hpp"
#include "dozavu/shared/binary.hpp"

namespace dozavu::formats::sheet::workbook {

namespace {
enum : uint16_t {
  kFormula = 0x0006, kEof = 0x000A, kDateMode = 0x0022, kFilePass = 0x002F, kContinue = 0x003C,
  kBoundSheet = 0x0085, kMulRk = 0x00BD, kXf = 0x00E0, kMergedCells = 0x00E5, kSst = 0x00FC,
  kLabelSst = 0x00FD, kNumber = 0x0203, kLabel = 0x0204, kBoolErr = 0x0205, kString = 0x0207,
  kRk = 0x027E, kFormat = 0x041E, kBof = 0x0809,
};

struct Record {
  uint16_t type;
  size_t offset;  // of the data in the stream
  std::string_view data;
};

// Records of the stream from an offset on.
class Records {
 public:
  Records(std::string_view stream, size_t at) : s_(stream), at_(at) {}
  bool next(Record& r) {
    if (at_ + 4 > s_.size()) return false;
    uint16_t type, len;
    std::memcpy(&type, s_.data() + at_, 2);
    std::memcpy(&len, s_.data() + at_ + 2, 2);
    if (at_ + 4 + len > s_.size()) return false;
    r = {type, at_ + 4, s_.substr(at_ + 4, len)};
    at_ += 4 + size_t(len);
    return true;
  }
  // The next record when it is a CONTINUE, consumed.
  bool next_continue(Record& r) {
    Records peek = *this;
    Record c;
    if (!peek.next(c) || c.type != kContinue) return false;
    *this = peek;
    r = c;
    return true;
  }

 private:
  std::string_view s_;
  size_t at_;
};

uint16_t u16(std::string_view d, size_t at) {
  if (at + 2 > d.size()) throw std::out_of_range("record too short");
  uint16_t v;
  std::memcpy(&v, d.data() + at, 2);
  return v;
}
uint32_t u32(std::string_view d, size_t at) {
  if (at + 4 > d.size()) throw std::out_of_range("record too short");
  uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}
double f64(std::string_view d, size_t at) {
  if (at + 8 > d.size()) throw std::out_of_range("record too short");
  double v;
  std::memcpy(&v, d.data() + at, 8);
  return v;
}

void put_utf8(std::string& out, uint32_t cp) { core::text::append_utf8(out, static_cast<char32_t>(cp)); }

// Reads bytes across a record and its CONTINUE records. Characters of a string that cross
// into a CONTINUE record are preceded there by a new option byte (compressed or not).
class Cursor {
 public:
  Cursor(std::vector<std::string_view> segments) : segs_(std::move(segments)) {}
  bool at_end() {
    skip_empty();
    return seg_ >= segs_.size();
  }
  uint8_t byte() {
    skip_empty();
    if (seg_ >= segs_.size()) throw std::out_of_range("string runs past its records");
    return static_cast<uint8_t>(segs_[seg_][pos_++]);
  }
  uint16_t u16v() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32v() { return static_cast<uint32_t>(u16v()) | static_cast<uint32_t>(u16v()) << 16; }
  void skip(uint64_t n) {
    while (n > 0) {
      skip_empty();
      if (seg_ >= segs_.size()) throw std::out_of_range("string runs past its records");
      const uint64_t here = std::min<uint64_t>(n, segs_[seg_].size() - pos_);
      pos_ += here;
      n -= here;
    }
  }
  // An XLUnicodeRichExtendedString (or, with `extended` false, an XLUnicodeString).
  std::string string(bool extended) {
    const uint16_t cch = u16v();
    uint8_t flags = byte();
    uint16_t runs = 0;
    uint32_t ext = 0;
    if (extended && (flags & 0x08)) runs = u16v();
    if (extended && (flags & 0x04)) ext = u32v();
    std::string out;
    uint32_t pending_high = 0;
    for (uint16_t i = 0; i < cch; ++i) {
      skip_empty_chars(flags);
      uint32_t unit = (flags & 0x01) ? u16v() : byte();
      if (unit >= 0xD800 && unit < 0xDC00) {
        pending_high = unit;
        continue;
      }
      if (unit >= 0xDC00 && unit < 0xE000 && pending_high) {
        put_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
      } else {
        put_utf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
      }
      pending_high = 0;
    }
    skip(uint64_t(runs) * 4);
    skip(ext);
    return out;
  }

 private:
  void skip_empty() {
    while (seg_ < segs_.size() && pos_ >= segs_[seg_].size()) ++seg_, pos_ = 0;
  }
  // At a record boundary inside a string's characters the option byte is repeated.
  void skip_empty_chars(uint8_t& flags) {
    if (seg_ < segs_.size() && pos_ >= segs_[seg_].size()) {
      skip_empty();
      flags = byte();
    }
  }
  std::vector<std::string_view> segs_;
  size_t seg_ = 0, pos_ = 0;
};

Value rk_value(uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  if (rk & 0x01) v /= 100;
  return v;
}

class XlsWorkbook final : public Workbook {
 public:
  explicit XlsWorkbook(std::string stream) : stream_(std::move(stream)) {}

  std::string load() {
    Records recs(stream_, 0);
    Record r;
    if (!recs.next(r) || r.type != kBof) return "the workbook stream does not begin with a BOF record";
    if (u16(r.data, 0) != 0x0600) return "only BIFF8 workbooks are readable (Excel 97 and later)";
    std::map<uint16_t, std::string> formats;
    std::vector<uint16_t> xf_formats;
    while (recs.next(r)) {
      switch (r.type) {
        case kEof: goto done;
        case kFilePass: return "the workbook is protected with a password";
        case kDateMode: date1904_ = u16(r.data, 0) == 1; break;
        case kBoundSheet: {
          Sheet s;
          s.offset = u32(r.data, 0);
          s.kind = static_cast<uint8_t>(r.data.at(5));
          std::vector<std::string_view> seg = {r.data.substr(6)};
          Cursor c(seg);
          // ShortXLUnicodeString: an 8-bit count.
          const uint8_t cch = c.byte();
          const uint8_t flags = c.byte();
          for (uint8_t i = 0; i < cch; ++i) put_utf8(s.name, (flags & 1) ? c.u16v() : c.byte());
          sheets_.push_back(std::move(s));
          break;
        }
        case kFormat: {
          std::vector<std::string_view> seg = {r.data.substr(2)};
          Cursor c(seg);
          formats[u16(r.data, 0)] = c.string(false);
          break;
        }
        case kXf: xf_formats.push_back(u16(r.data, 2)); break;
        case kSst: {
          std::vector<std::string_view> segs = {r.data.substr(std::min<size_t>(8, r.data.size()))};
          Record c;
          while (recs.next_continue(c)) segs.push_back(c.data);
          Cursor cur(std::move(segs));
          const uint32_t unique = u32(r.data, 4);
          for (uint32_t i = 0; i < unique && !cur.at_end(); ++i)
            strings_.push_back(std::make_shared<const std::string>(cur.string(true)));
          break;
        }
        default: break;
      }
    }
  done:
    for (uint16_t f : xf_formats) {
      auto it = formats.find(f);
      xf_class_.push_back(classify_format(f, it == formats.end() ? std::string_view() : std::string_view(it->second)));
    }
    return {};
  }

  Kind kind() const override { return Kind::Xls; }
  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> out;
    for (const auto& s : sheets_) out.push_back(s.name);
    return out;
  }
  Got<std::vector<Region>> merged_regions(std::string_view sheet) override {
    auto& e = read_sheet(sheet);
    if (!e.error.empty()) return Got<std::vector<Region>>::fail(e.error);
    return Got<std::vector<Region>>{e.regions, {}};
  }
  Got<Range> range(std::string_view sheet) override {
    auto& e = read_sheet(sheet);
    if (!e.error.empty()) return Got<Range>::fail(e.error);
    Got<Range> out{std::move(e.range), {}};
    e.range = Range{};
    return out;
  }

 private:
  struct Sheet {
    std::string name;
    uint32_t offset = 0;
    uint8_t kind = 0;
  };
  struct Read {
    bool done = false;
    std::string error;
    std::vector<Region> regions;
    Range range;
  };

  Value number(uint16_t xf, double v) const {
    const FormatClass fc = xf < xf_class_.size() ? xf_class_[xf] : FormatClass::Number;
    if (fc == FormatClass::Number) return v;
    return DateTime{v, fc == FormatClass::Duration, date1904_};
  }

  Read& read_sheet(std::string_view name) {
    Read& out = reads_[std::string(name)];
    if (out.done) return out;
    out.done = true;
    const Sheet* sheet = nullptr;
    for (const auto& s : sheets_)
      if (s.name == name) sheet = &s;
    if (!sheet) {
      out.error = "no sheet named " + std::string(name);
      return out;
    }
    if (sheet->kind != 0) {
      out.error = "not a worksheet (a chart or macro sheet)";
      return out;
    }
    Records recs(stream_, sheet->offset);
    Record r;
    if (!recs.next(r) || r.type != kBof) {
      out.error = "the sheet's substream does not begin with a BOF record";
      return out;
    }
    CitationBudget budget(strings_.size());
    auto add = [&](uint16_t row, uint16_t col, Value v) {
      if (!std::holds_alternative<std::monostate>(v)) out.range.cells.push_back({row, col, std::move(v)});
    };
    while (recs.next(r)) {
      const std::string_view d = r.data;
      switch (r.type) {
        case kEof: finish_range(out.range); return out;
        case kNumber: add(u16(d, 0), u16(d, 2), number(u16(d, 4), f64(d, 6))); break;
        case kRk: {
          Value v = rk_value(u32(d, 6));
          add(u16(d, 0), u16(d, 2), number(u16(d, 4), std::get<double>(v)));
          break;
        }
        case kMulRk: {
          const uint16_t row = u16(d, 0), first = u16(d, 2);
          for (size_t at = 4, col = first; at + 8 <= d.size(); at += 6, ++col)
            add(row, static_cast<uint16_t>(col), number(u16(d, at), std::get<double>(rk_value(u32(d, at + 2)))));
          break;
        }
        case kLabelSst: {
          const uint32_t idx = u32(d, 6);
          if (idx >= strings_.size()) break;
          if (!budget.cite(idx, strings_[idx]->size())) {
            out.range.text_budget_exceeded = true;
            return out;
          }
          if (!strings_[idx]->empty()) add(u16(d, 0), u16(d, 2), strings_[idx]);
          break;
        }
        case kLabel: {
          std::vector<std::string_view> seg = {d.substr(std::min<size_t>(6, d.size()))};
          Record c;
          while (recs.next_continue(c)) seg.push_back(c.data);
          std::string s = Cursor(std::move(seg)).string(false);
          if (!s.empty()) add(u16(d, 0), u16(d, 2), std::make_shared<const std::string>(std::move(s)));
          break;
        }
        case kBoolErr: {
          if (d.size() < 8) throw std::out_of_range("record too short");
          const uint8_t v = static_cast<uint8_t>(d[6]);
          if (d[7]) {
            if (auto e = error_from_code(v)) add(u16(d, 0), u16(d, 2), *e);
          } else {
            add(u16(d, 0), u16(d, 2), v != 0);
          }
          break;
        }
        case kFormula: {
          const uint16_t row = u16(d, 0), col = u16(d, 2);
          if (u16(d, 12) != 0xFFFF) {
            add(row, col, number(u16(d, 4), f64(d, 6)));
            break;
          }
          const uint8_t kind = static_cast<uint8_t>(d.at(6));
          if (kind == 1) add(row, col, d.at(8) != 0);
          if (kind == 2)
            if (auto e = error_from_code(static_cast<uint8_t>(d.at(8)))) add(row, col, *e);
          if (kind == 0) {
            // The text follows in a STRING record.
            Record s;
            Records peek = recs;
            while (peek.next(s) && s.type != kString && s.type != kEof && s.type != kFormula) {
            }
            if (s.type != kString) break;
            std::vector<std::string_view> seg = {s.data};
            recs = peek;
            Record c;
            while (recs.next_continue(c)) seg.push_back(c.data);
            std::string t = Cursor(std::move(seg)).string(false);
            if (!t.empty()) add(row, col, std::make_shared<const std::string>(std::move(t)));
          }
          break;
        }
        case kMergedCells: {
          const uint16_t n = u16(d, 0);
          for (size_t i = 0, at = 2; i < n && at + 8 <= d.size(); ++i, at += 8) {
            const uint16_t r1 = u16(d, at), r2 = u16(d, at + 2), c1 = u16(d, at + 4), c2 = u16(d, at + 6);
            out.regions.push_back({std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)});
          }
          break;
        }
        default: break;
      }
    }
    // A substream without EOF is read as far as it goes.
    finish_range(out.range);
    return out;
  }

  std::string stream_;
  bool date1904_ = false;
  std::vector<Sheet> sheets_;
  std::vector<SharedText> strings_;
  std::vector<FormatClass> xf_class_;
  std::map<std::string, Read, std::less<>> reads_;
};
}  // namespace

Got<std::unique_ptr<Workbook>> open_xls(std::string_view bytes) {
  std::string reason;
  auto ole = shared::binary::OleFile::open(bytes, &reason);
  if (!ole) return Got<std::unique_ptr<Workbook>>::fail("not a readable compound file: " + reason);
  if (!ole->has_stream("Workbook")) {
    if (ole->has_stream("Book")) return Got<std::unique_ptr<Workbook>>::fail("only BIFF8 workbooks are readable (Excel 97 and later)");
    return Got<std::unique_ptr<Workbook>>::fail("the compound file has no Workbook stream");
  }
  auto stream = shared::binary::read_ole_stream(*ole, "Workbook");
  if (!stream) return Got<std::unique_ptr<Workbook>>::fail(stream.error().display());
  auto wb = std::make_unique<XlsWorkbook>(std::move(*stream));
  if (std::string err = wb->load(); !err.empty()) return Got<std::unique_ptr<Workbook>>::fail(err);
  return Got<std::unique_ptr<Workbook>>{std::move(wb), {}};
}

}  // namespace dozavu::formats::sheet::workbook
