// Office Open XML workbooks: the workbook part's sheet list and date system, shared strings,
// the number formats that mark dates and durations, and each worksheet's cells and merged
// areas, read over the package and XML layers.
#include <charconv>
#include <map>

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

// Text of a shared or inline string: its t element, or the t elements of its runs (phonetic
// guides left out).
std::string rich_text(const xml::Element& si) {
  std::string out;
  for (const xml::Element* e : si.child_elems()) {
    if (e->is(kMain, "t")) out += e->text();
    if (e->is(kMain, "r"))
      if (const xml::Element* t = e->find(kMain, "t")) out += t->text();
  }
  return out;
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
        auto sst = pkg_.optional_xml_part(r->path);
        if (!sst) return sst.error().display();
        if (*sst)
          for (const xml::Element* si : (*sst)->descendants(kMain, "si"))
            strings_.push_back(std::make_shared<const std::string>(rich_text(*si)));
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
    auto tree = pkg_.required_xml_part(ref->part);
    if (!tree) {
      r.error = tree.error().display();
      return r;
    }
    const xml::Element* ws = tree->first_descendant(kMain, "worksheet");
    if (!ws) {
      r.error = "the part is not a worksheet";
      return r;
    }
    for (const xml::Element* m : ws->descendants(kMain, "mergeCell")) {
      std::string_view ref_text = m->attr_any("ref").value_or("");
      const size_t colon = ref_text.find(':');
      if (colon == std::string_view::npos) continue;
      auto a = parse_ref(ref_text.substr(0, colon));
      auto b = parse_ref(ref_text.substr(colon + 1));
      if (!a || !b || !a->has_row || !b->has_row) continue;
      r.regions.push_back({std::min(a->row, b->row), std::min(a->col, b->col), std::max(a->row, b->row),
                           std::max(a->col, b->col)});
    }
    const xml::Element* data = ws->find(kMain, "sheetData");
    CitationBudget budget(strings_.size());
    uint32_t next_row = 0;
    if (data)
      for (const xml::Element* row : data->find_all(kMain, "row")) {
        uint32_t row_index = next_row;
        if (auto n = parse_u32(row->attr_any("r").value_or("")); n && *n >= 1 && *n <= 1'048'576) row_index = *n - 1;
        next_row = row_index + 1;
        uint32_t next_col = 0;
        for (const xml::Element* c : row->find_all(kMain, "c")) {
          CellValue cell{row_index, next_col, {}};
          if (auto at = c->attr_any("r")) {
            auto p = parse_ref(*at);
            if (!p) continue;
            cell.col = p->col;
            if (p->has_row) cell.row = p->row;
          }
          next_col = cell.col + 1;
          if (!read_value(*c, cell.value, budget)) {
            r.range.text_budget_exceeded = true;
            return r;
          }
          if (!std::holds_alternative<std::monostate>(cell.value)) r.range.cells.push_back(std::move(cell));
        }
      }
    finish_range(r.range);
    return r;
  }

  // False when a shared-string citation passes the sheet's repeated-text budget.
  bool read_value(const xml::Element& c, Value& out, CitationBudget& budget) {
    const std::string_view t = c.attr_any("t").value_or("n");
    const xml::Element* v = c.find(kMain, "v");
    if (t == "inlineStr") {
      if (const xml::Element* is = c.find(kMain, "is")) {
        std::string s = rich_text(*is);
        if (!s.empty()) out = std::make_shared<const std::string>(std::move(s));
      }
      return true;
    }
    if (!v) return true;
    std::string text = v->text();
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
      if (auto s = parse_u32(c.attr_any("s").value_or("")); s && *s < xf_class_.size()) fc = xf_class_[*s];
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
