// Binary workbooks (XLSB): BIFF12 records in the parts of an Office Open XML package. The
// workbook part gives the sheet list and date system, the shared-strings part the strings,
// the styles part the cell formats that mark dates and durations, and each worksheet part its
// cells. Merged areas are not read: their cells stay separate.
#include "core/unicode.hpp"
#include <cstring>
#include <map>
#include <stdexcept>

#include "dozavu/formats/sheet/workbook.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/path.hpp"
#include "dozavu/package/relationships.hpp"

namespace dozavu::formats::sheet::workbook {

namespace {
constexpr std::string_view kOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kSharedStrings =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
constexpr std::string_view kStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";

enum : uint32_t {
  kRowHdr = 0, kCellRk = 2, kCellError = 3, kCellBool = 4, kCellReal = 5, kCellSt = 6, kCellIsst = 7,
  kFmlaString = 8, kFmlaNum = 9, kFmlaBool = 10, kFmlaError = 11, kSstItem = 19, kFmt = 44, kXf = 47,
  kWbProp = 153, kBundleSh = 156, kBeginCellXfs = 617, kEndCellXfs = 618,
};

// One record's reader: little-endian fields, bounds-checked.
class Fields {
 public:
  explicit Fields(std::string_view d) : d_(d) {}
  uint8_t u8() {
    need(1);
    return static_cast<uint8_t>(d_[at_++]);
  }
  uint16_t u16() {
    need(2);
    uint16_t v;
    std::memcpy(&v, d_.data() + at_, 2);
    at_ += 2;
    return v;
  }
  uint32_t u32() {
    need(4);
    uint32_t v;
    std::memcpy(&v, d_.data() + at_, 4);
    at_ += 4;
    return v;
  }
  double f64() {
    need(8);
    double v;
    std::memcpy(&v, d_.data() + at_, 8);
    at_ += 8;
    return v;
  }
  // XLWideString: a 32-bit count of UTF-16 units; 0xFFFFFFFF is a null string.
  std::string wide() {
    const uint32_t n = u32();
    if (n == 0xFFFFFFFFu) return {};
    if (n > (d_.size() - at_) / 2) throw std::out_of_range("string runs past its record");
    std::string out;
    uint32_t high = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t u = u16();
      if (u >= 0xD800 && u < 0xDC00) {
        high = u;
        continue;
      }
      uint32_t cp = u;
      if (u >= 0xDC00 && u < 0xE000) cp = high ? 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD;
      high = 0;
      core::text::append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
  }

 private:
  void need(size_t n) {
    if (at_ + n > d_.size()) throw std::out_of_range("record too short");
  }
  std::string_view d_;
  size_t at_ = 0;
};

// Records of a part: a type of one or two 7-bit groups and a size of up to four.
class Records {
 public:
  explicit Records(std::string_view s) : s_(s) {}
  bool next(uint32_t& type, std::string_view& data) {
    uint32_t t = 0, size = 0;
    if (!varint(t, 2) || !varint(size, 4)) return false;
    if (size > s_.size() - at_) return false;
    type = t;
    data = s_.substr(at_, size);
    at_ += size;
    return true;
  }

 private:
  bool varint(uint32_t& v, int max_bytes) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (at_ >= s_.size()) return false;
      const uint8_t b = static_cast<uint8_t>(s_[at_++]);
      v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return true;
  }
  std::string_view s_;
  size_t at_ = 0;
};

Value rk(uint32_t v) {
  double d;
  if (v & 0x02) {
    d = static_cast<double>(static_cast<int32_t>(v) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(v & 0xFFFFFFFCu) << 32;
    std::memcpy(&d, &bits, 8);
  }
  if (v & 0x01) d /= 100;
  return d;
}

class XlsbWorkbook final : public Workbook {
 public:
  explicit XlsbWorkbook(package::archive::Package pkg) : pkg_(std::move(pkg)) {}

  std::string load() {
    std::string wb_part = "xl/workbook.bin";
    if (auto root = package::relationships::read_rels(pkg_, "_rels/.rels"))
      if (auto t = root->first_of_type(kOfficeDocument))
        if (auto r = package::path::resolve("", *t); r && r->path.ends_with(".bin")) wb_part = r->path;
    auto bytes = pkg_.part(wb_part);
    if (!bytes) return bytes.error().display();
    if (!*bytes) return "no workbook part";
    auto rels = package::relationships::read_rels(pkg_, package::relationships::rels_part_for(wb_part));
    if (!rels) return rels.error().display();
    Records recs(***bytes);
    uint32_t type;
    std::string_view data;
    while (recs.next(type, data)) {
      if (type == kWbProp) {
        Fields f(data);
        date1904_ = f.u32() & 1;
      } else if (type == kBundleSh) {
        Fields f(data);
        f.u32();
        f.u32();
        std::string rel = f.wide();
        std::string name = f.wide();
        std::string part;
        if (auto target = rels->internal_target(rel))
          if (auto r = package::path::resolve(wb_part, *target)) part = r->path;
        sheets_.push_back({std::move(name), std::move(part)});
      }
    }
    if (auto t = rels->first_of_type(kSharedStrings))
      if (auto r = package::path::resolve(wb_part, *t)) {
        auto sst = pkg_.optional_part(r->path);
        if (!sst) return sst.error().display();
        if (*sst) {
          Records s(***sst);
          while (s.next(type, data))
            if (type == kSstItem) {
              Fields f(data);
              f.u8();
              strings_.push_back(std::make_shared<const std::string>(f.wide()));
            }
        }
      }
    if (auto t = rels->first_of_type(kStyles))
      if (auto r = package::path::resolve(wb_part, *t)) {
        auto st = pkg_.optional_part(r->path);
        if (!st) return st.error().display();
        if (*st) read_styles(***st);
      }
    return {};
  }

  Kind kind() const override { return Kind::Xlsb; }
  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> out;
    for (const auto& s : sheets_) out.push_back(s.name);
    return out;
  }
  Got<std::vector<Region>> merged_regions(std::string_view) override { return Got<std::vector<Region>>{std::vector<Region>{}, {}}; }

  Got<Range> range(std::string_view name) override {
    const SheetRef* sheet = nullptr;
    for (const auto& s : sheets_)
      if (s.name == name) sheet = &s;
    if (!sheet) return Got<Range>::fail("no sheet named " + std::string(name));
    if (sheet->part.empty()) return Got<Range>::fail("the sheet has no worksheet part");
    auto bytes = pkg_.part(sheet->part);
    if (!bytes) return Got<Range>::fail(bytes.error().display());
    if (!*bytes) return Got<Range>::fail("the sheet has no worksheet part");
    Range out;
    CitationBudget budget(strings_.size());
    Records recs(***bytes);
    uint32_t type, row = 0;
    std::string_view data;
    while (recs.next(type, data)) {
      if (type == kRowHdr) {
        row = Fields(data).u32();
        continue;
      }
      if (type < kCellRk || type > kFmlaError) continue;
      Fields f(data);
      const uint32_t col = f.u32();
      const uint32_t style = f.u32() & 0xFFFFFF;
      Value v;
      switch (type) {
        case kCellRk: v = number(style, std::get<double>(rk(f.u32()))); break;
        case kCellReal: case kFmlaNum: v = number(style, f.f64()); break;
        case kCellBool: case kFmlaBool: v = f.u8() != 0; break;
        case kCellError: case kFmlaError:
          if (auto e = error_from_code(f.u8())) v = *e;
          break;
        case kCellSt: case kFmlaString: {
          std::string s = f.wide();
          if (!s.empty()) v = std::make_shared<const std::string>(std::move(s));
          break;
        }
        case kCellIsst: {
          const uint32_t idx = f.u32();
          if (idx >= strings_.size()) break;
          if (!budget.cite(idx, strings_[idx]->size())) {
            out.text_budget_exceeded = true;
            return Got<Range>{std::move(out), {}};
          }
          if (!strings_[idx]->empty()) v = strings_[idx];
          break;
        }
      }
      if (row >= 1'048'576 || col >= 16'384) continue;
      if (!std::holds_alternative<std::monostate>(v)) out.cells.push_back({row, col, std::move(v)});
    }
    finish_range(out);
    return Got<Range>{std::move(out), {}};
  }

 private:
  struct SheetRef {
    std::string name, part;
  };

  void read_styles(std::string_view bytes) {
    std::map<uint32_t, std::string> codes;
    bool in_cell_xfs = false;
    Records recs(bytes);
    uint32_t type;
    std::string_view data;
    while (recs.next(type, data)) {
      if (type == kFmt) {
        Fields f(data);
        const uint16_t id = f.u16();
        codes[id] = f.wide();
      } else if (type == kBeginCellXfs) {
        in_cell_xfs = true;
      } else if (type == kEndCellXfs) {
        in_cell_xfs = false;
      } else if (type == kXf && in_cell_xfs) {
        Fields f(data);
        f.u16();
        const uint16_t id = f.u16();
        auto it = codes.find(id);
        xf_class_.push_back(classify_format(id, it == codes.end() ? std::string_view() : std::string_view(it->second)));
      }
    }
  }

  Value number(uint32_t style, double v) const {
    const FormatClass fc = style < xf_class_.size() ? xf_class_[style] : FormatClass::Number;
    if (fc == FormatClass::Number) return v;
    return DateTime{v, fc == FormatClass::Duration, date1904_};
  }

  package::archive::Package pkg_;
  bool date1904_ = false;
  std::vector<SheetRef> sheets_;
  std::vector<SharedText> strings_;
  std::vector<FormatClass> xf_class_;
};
}  // namespace

Got<std::unique_ptr<Workbook>> open_xlsb(std::string_view bytes) {
  auto pkg = package::archive::Package::open(bytes);
  if (!pkg) return Got<std::unique_ptr<Workbook>>::fail(pkg.error().display());
  auto wb = std::make_unique<XlsbWorkbook>(std::move(*pkg));
  if (std::string err = wb->load(); !err.empty()) return Got<std::unique_ptr<Workbook>>::fail(err);
  return Got<std::unique_ptr<Workbook>>{std::move(wb), {}};
}

}  // namespace dozavu::formats::sheet::workbook
