// Office Open XML workbooks: the workbook part's sheet list and date system, shared strings,
// the number formats that mark dates and durations, and each worksheet's cells and merged
// areas, read over the package and XML layers.
#include <charconv>
#include <map>

#include "dozavu/formats/sheet/scan.hpp"
#include "dozavu/formats/sheet/workbook.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/path.hpp"
#include "dozavu/package/relationships.hpp"

namespace dozavu::formats::sheet::workbook {

namespace {
namespace xml = package::xml;
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kSharedStrings =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
constexpr std::string_view kStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "BC12" → zero-based (row 11, column 54); absent when malformed or outside the sheet.
struct Ref {
  uint32_t row = 0, col = 0;
  bool has_row = false;
};
std::optional<Ref> parse_ref(std::string_view s) {
  while (s.starts_with('$')) s.remove_prefix(1);
  uint64_t col = 0;
  size_t i = 0;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) {
    col = col * 26 + static_cast<uint64_t>((s[i] | 0x20) - 'a' + 1);
    if (col > 16384) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  if (i < s.size() && s[i] == '$') ++i;
  Ref r;
  r.col = static_cast<uint32_t>(col - 1);
  if (i == s.size()) return r;
  auto row = parse_u32(s.substr(i));
  if (!row || *row == 0 || *row > 1'048'576) return std::nullopt;
  r.row = *row - 1;
  r.has_row = true;
  return r;
}

class XlsxWorkbook final : public Workbook {
 public:
  explicit XlsxWorkbook(package::archive::Package pkg) : pkg_(std::move(pkg)) {}

  std::string load(std::string_view) {
    auto root_rels = package::relationships::read_rels(pkg_, "_rels/.rels");
    std::string wb_part = "xl/workbook.xml";
    if (root_rels)
      if (auto t = root_rels->first_of_type(kOfficeDocument))
        if (auto r = package::path::resolve("", *t)) wb_part = r->path;
    if (wb_part.ends_with(".bin") || !pkg_.has_part(wb_part)) return "no workbook part";
    auto wb = pkg_.required_xml_part(wb_part);
    if (!wb) return wb.error().display();
    auto rels = package::relationships::read_rels(pkg_, package::relationships::rels_part_for(wb_part));
    if (!rels) return rels.error().display();
    if (const xml::Element* pr = wb->first_descendant(kMain, "workbookPr")) {
      auto v = pr->attr_any("date1904");
      date1904_ = v && (*v == "1" || *v == "true");
    }
    for (const xml::Element* s : wb->descendants(kMain, "sheet")) {
      auto name = s->attr_any("name");
      auto id = s->attr(kRel, "id");
      if (!name) continue;
      std::string part;
      if (id)
        if (auto target = rels->internal_target(*id))
          if (auto r = package::path::resolve(wb_part, *target)) part = r->path;
      sheets_.push_back({std::string(*name), std::move(part)});
    }
    if (auto t = rels->first_of_type(kSharedStrings))
      if (auto r = package::path::resolve(wb_part, *t)) {
        auto sst = pkg_.optional_part(r->path);
        if (!sst) return sst.error().display();
        if (*sst) {
          scan::Scanner sc(***sst);
          scan::Tag tag;
          while (sc.next(tag))
            if (!tag.closing && tag.local == "si")
              strings_.push_back(std::make_shared<const std::string>(tag.self_closing ? std::string()
                                                                                      : sc.text_until_close("t", "rPh")));
        }
      }
    if (auto t = rels->first_of_type(kStyles))
      if (auto r = package::path::resolve(wb_part, *t)) {
        auto styles = pkg_.optional_xml_part(r->path);
        if (!styles) return styles.error().display();
        if (*styles) read_styles(**styles);
      }
    return {};
  }

  Kind kind() const override { return Kind::Xlsx; }
  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> out;
    for (const auto& s : sheets_) out.push_back(s.name);
    return out;
  }

  Got<std::vector<Region>> merged_regions(std::string_view sheet) override {
    auto& entry = read_sheet(sheet);
    if (!entry.error.empty()) return Got<std::vector<Region>>::fail(entry.error);
    return Got<std::vector<Region>>{entry.regions, {}};
  }

  Got<Range> range(std::string_view sheet) override {
    auto& entry = read_sheet(sheet);
    if (!entry.error.empty()) return Got<Range>::fail(entry.error);
    Got<Range> out{std::move(entry.range), {}};
    entry.range = Range{};
    return out;
  }

 private:
  struct SheetRef {
    std::string name, part;
  };
  struct Read {
    bool done = false;
    std::string error;
    std::vector<Region> regions;
    Range range;
  };

  void read_styles(const xml::Element& styles) {
    std::map<uint32_t, std::string> codes;
    for (const xml::Element* f : styles.descendants(kMain, "numFmt")) {
      auto id = parse_u32(f->attr_any("numFmtId").value_or(""));
      if (id) codes[*id] = std::string(f->attr_any("formatCode").value_or(""));
    }
    const xml::Element* xfs = styles.first_descendant(kMain, "cellXfs");
    if (!xfs) return;
    for (const xml::Element* xf : xfs->find_all(kMain, "xf")) {
      uint32_t id = parse_u32(xf->attr_any("numFmtId").value_or("")).value_or(0);
      auto it = codes.find(id);
      xf_class_.push_back(classify_format(id, it == codes.end() ? std::string_view() : std::string_view(it->second)));
    }
  }

  Read& read_sheet(std::string_view name) {
    Read& r = reads_[std::string(name)];
    if (r.done) return r;
    r.done = true;
    const SheetRef* ref = nullptr;
    for (const auto& s : sheets_)
      if (s.name == name) ref = &s;
    if (!ref) {
      r.error = "no sheet named " + std::string(name);
      return r;
    }
    if (ref->part.empty() || !pkg_.has_part(ref->part)) {
      r.error = "the sheet has no worksheet part";
      return r;
    }
    auto bytes = pkg_.part(ref->part);
    if (!bytes) {
      r.error = bytes.error().display();
      return r;
    }
    if (!*bytes) {
      r.error = "the sheet has no worksheet part";
      return r;
    }
    scan::Scanner sc(***bytes);
    scan::Tag tag;
    CitationBudget budget(strings_.size());
    uint32_t next_row = 0, row_index = 0, next_col = 0;
    bool seen_worksheet = false;
    // The cell being read.
    bool in_cell = false;
    CellValue cell;
    std::string type;
    std::optional<std::string> style, v, inline_text;
    // A cell without a style of its own takes its row's (when the row says customFormat), else
    // its column's, as spreadsheet programs show it: a date format set on a whole column
    // applies to the column's cells.
    std::optional<std::string> row_style;
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> column_styles;  // 1-based min..max
    auto inherited_style = [&](uint32_t col) -> std::string {
      if (row_style) return *row_style;
      for (const auto& [span, s] : column_styles)
        if (col + 1 >= span.first && col + 1 <= span.second) return s;
      return {};
    };
    auto finish_cell = [&]() {
      in_cell = false;
      const std::string cell_style = style ? *style : inherited_style(cell.col);
      if (!read_value(type, cell_style, v, inline_text, cell.value, budget)) return false;
      if (!std::holds_alternative<std::monostate>(cell.value)) r.range.cells.push_back(std::move(cell));
      return true;
    };
    while (sc.next(tag)) {
      const std::string_view name = tag.local;
      if (tag.closing) {
        if (name == "c" && in_cell && !finish_cell()) {
          r.range.text_budget_exceeded = true;
          return r;
        }
        continue;
      }
      if (name == "worksheet") {
        seen_worksheet = true;
      } else if (name == "row") {
        row_index = next_row;
        if (auto n = parse_u32(scan::attr(tag.attrs, "r").value_or("")); n && *n >= 1 && *n <= 1'048'576)
          row_index = *n - 1;
        next_row = row_index + 1;
        next_col = 0;
        row_style.reset();
        if (auto custom = scan::attr(tag.attrs, "customFormat"); custom && (*custom == "1" || *custom == "true"))
          row_style = scan::attr(tag.attrs, "s");
      } else if (name == "col") {
        auto min = parse_u32(scan::attr(tag.attrs, "min").value_or(""));
        auto max = parse_u32(scan::attr(tag.attrs, "max").value_or(""));
        auto s = scan::attr(tag.attrs, "style");
        if (min && max && s) column_styles.push_back({{*min, *max}, *s});
      } else if (name == "c") {
        cell = CellValue{row_index, next_col, {}};
        type = scan::attr(tag.attrs, "t").value_or("n");
        style = scan::attr(tag.attrs, "s");
        v.reset();
        inline_text.reset();
        bool placed = true;
        if (auto at = scan::attr(tag.attrs, "r")) {
          auto p = parse_ref(*at);
          if (p) {
            cell.col = p->col;
            if (p->has_row) cell.row = p->row;
          } else {
            placed = false;
          }
        }
        next_col = cell.col + 1;
        in_cell = placed;
        if (tag.self_closing) in_cell = false;
      } else if (name == "v" && in_cell) {
        v = tag.self_closing ? std::string() : sc.text_until_close();
      } else if (name == "is" && in_cell) {
        inline_text = tag.self_closing ? std::string() : sc.text_until_close("t", "rPh");
      } else if (name == "mergeCell") {
        const std::optional<std::string> ref_text = scan::attr(tag.attrs, "ref");
        if (!ref_text) continue;
        const std::string_view ref_view = *ref_text;
        const size_t colon = ref_view.find(':');
        if (colon == std::string_view::npos) continue;
        auto a = parse_ref(ref_view.substr(0, colon));
        auto b = parse_ref(ref_view.substr(colon + 1));
        if (!a || !b || !a->has_row || !b->has_row) continue;
        r.regions.push_back({std::min(a->row, b->row), std::min(a->col, b->col), std::max(a->row, b->row),
                             std::max(a->col, b->col)});
      }
    }
    if (!seen_worksheet) {
      r.error = "the part is not a worksheet";
      return r;
    }
    finish_range(r.range);
    return r;
  }

  // False when a shared-string citation passes the sheet's repeated-text budget.
  bool read_value(std::string_view t, std::string_view style, const std::optional<std::string>& v,
                  const std::optional<std::string>& inline_text, Value& out, CitationBudget& budget) {
    if (t == "inlineStr") {
      if (inline_text && !inline_text->empty()) out = std::make_shared<const std::string>(*inline_text);
      return true;
    }
    if (!v) return true;
    std::string text = *v;
    if (t == "s") {
      auto idx = parse_u32(text);
      if (!idx || *idx >= strings_.size()) return true;
      if (!budget.cite(*idx, strings_[*idx]->size())) return false;
      if (!strings_[*idx]->empty()) out = strings_[*idx];
    } else if (t == "str") {
      if (!text.empty()) out = std::make_shared<const std::string>(std::move(text));
    } else if (t == "b") {
      out = text == "1" || text == "true";
    } else if (t == "e") {
      out = error_from_text(text).value_or(ErrorKind::Value);
    } else if (t == "d") {
      if (!text.empty()) out = IsoDateTime{std::move(text)};
    } else {
      double d = 0;
      const char* b = text.data();
      while (b < text.data() + text.size() && (*b == ' ' || *b == '+')) ++b;
      auto [p, ec] = std::from_chars(b, text.data() + text.size(), d);
      if (ec != std::errc()) return true;
      FormatClass fc = FormatClass::Number;
      if (auto s = parse_u32(style); s && *s < xf_class_.size()) fc = xf_class_[*s];
      if (fc == FormatClass::Number)
        out = d;
      else
        out = DateTime{d, fc == FormatClass::Duration, date1904_};
    }
    return true;
  }

  package::archive::Package pkg_;
  bool date1904_ = false;
  std::vector<SheetRef> sheets_;
  std::vector<SharedText> strings_;
  std::vector<FormatClass> xf_class_;
  std::map<std::string, Read, std::less<>> reads_;
};
}  // namespace

Got<std::unique_ptr<Workbook>> open_xlsx(std::string_view bytes) {
  auto pkg = package::archive::Package::open(bytes);
  if (!pkg) return Got<std::unique_ptr<Workbook>>::fail(pkg.error().display());
  auto wb = std::make_unique<XlsxWorkbook>(std::move(*pkg));
  if (std::string err = wb->load(bytes); !err.empty()) return Got<std::unique_ptr<Workbook>>::fail(err);
  return Got<std::unique_ptr<Workbook>>{std::move(wb), {}};
}

}  // namespace dozavu::formats::sheet::workbook
