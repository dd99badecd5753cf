// Grid building under the span budget, header-row detection, edge-positioned rows, list nesting
// and number labels, and the CSV reader's own cases.
#include <gtest/gtest.h>

#include <functional>

#include "builders.hpp"
#include "dozavu/dozavu.hpp"
#include "dozavu/formats/csv.hpp"
#include "dozavu/shared/grid.hpp"
#include "dozavu/shared/header.hpp"
#include "dozavu/shared/list.hpp"

using namespace dozavu_test;
using MK = dozavu::model::list::MarkerKind;
namespace tb = dozavu::model::table;
namespace hd = dozavu::shared::header;

namespace {
// One letter per slot: c = 1×1 cell, C = spanning cell (with its spans), f = filler, v = covered (origin).
std::string shape(const tb::Table& t) {
  // Rows are bracketed and each slot ends with a space, so a row's slot count shows in the string.
  // Coordinates and origins are written without a separator: v10 is origin row 1, column 0, which
  // reads clearly only while both stay below ten.
  std::string out;
  for (const auto& row : t.rows) {
    out += '[';
    for (const auto& slot : row) {
      if (auto* cv = std::get_if<tb::Covered>(&slot)) {
        out += "v" + std::to_string(cv->row) + std::to_string(cv->col) + " ";
      } else {
        const auto& c = std::get<tb::Cell>(slot);
        // The filler test comes first, so a filler prints as f whatever spans it carries.
        if (c.is_filler()) out += "f ";
        else if (c.row_span == 1 && c.col_span == 1) out += "c ";
        else out += "C" + std::to_string(c.row_span) + "x" + std::to_string(c.col_span) + " ";
      }
    }
    out += ']';
  }
  return out;
}
// A builder script: digits are placements "RxC" separated by spaces, "/" starts a row, "v" is covered().
struct Script {
  std::string steps;
};
// Replays a script on a fresh builder and returns the finished table. When the caller passes
// covered_results, the return value of each covered() call is added to it in script order.
tb::Table build(const std::string& steps, std::vector<bool>* covered_results = nullptr) {
  tb::GridBuilder g;
  size_t i = 0;
  while (i < steps.size()) {
    char ch = steps[i];
    if (ch == ' ') { ++i; continue; }
    if (ch == '/') { g.next_row(); ++i; continue; }
    if (ch == 'v') {
      bool r = g.covered();
      if (covered_results) covered_results->push_back(r);
      ++i;
      continue;
    }
    // Reads the digits at i and i + 2 and steps over the character between them unchecked, so a
    // span in a script must be a single digit, as in 2x1.
    uint32_t r = steps[i] - '0', c = steps[i + 2] - '0';
    EXPECT_TRUE(g.place(cell({P("x")}, r, c)).ok());
    i += 3;
  }
  // finish() is called on an rvalue, so the builder is spent here and the table is moved out of
  // the result.
  return std::move(*std::move(g).finish());
}
}  // namespace

TEST(DozavuGrid, PlacementAndFinish) {
  struct Case { const char* name; std::string steps, shape; };
  // Declared spans are cut to what the grid can give. In the second case the 1x3 cell wants
  // columns 0 to 2 of row 1, but column 2 is held by the 2x1 cell of row 0, so it is stored as 1x2
  // and the third slot stays v02. Row spans are cut to the rows started: 5x1 in the last row
  // becomes a plain cell.
  const std::vector<Case> cases = {
      {"2x2 then a cell below", "/2x2 /1x1", "[C2x2 v00 ][v00 v00 c ]"},
      {"col span cut by a reservation from above", "/1x1 1x1 2x1 /1x3", "[c c C2x1 ][C1x2 v10 v02 ]"},
      {"row span cut at the table end", "/1x1/1x1/5x1", "[c ][c ][c ]"},
      {"zero spans stored as one", "/0x0 1x0", "[c c ]"},
      {"covered without a span writes a filler", "/1x1 v", "[c f ]"},
      {"covered under a span", "/2x1 /v 1x1", "[C2x1 ][v00 c ]"},
      {"span into a row never started", "/2x2", "[C1x2 v00 ]"},
      {"reservation past a short row filled at finish", "/1x1 1x1 2x1 /1x1", "[c c C2x1 ][c f v02 ]"},
      {"nothing", "", ""},
      {"placement without next_row", "1x1 1x1", "[c c ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(build(c.steps)), c.shape) << c.name;
  // The return value tells the two outcomes apart: true where a span from above holds the slot,
  // false where a filler had to be written.
  std::vector<bool> results;
  build("/2x1 /v v", &results);
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST(DozavuGrid, TrailingEmptyRowsAreTrimmedAndSpansFollow) {
  tb::GridBuilder g;
  g.next_row();
  (void)g.place(cell({P("a")}, 3, 1));
  (void)g.place(cell("b"));
  // Both added rows hold only the slot covered by "a" and a cell of whitespace, which counts as
  // empty. Trimming them must also cut the row span of "a" from 3 to 1, or it would point past the
  // table's end.
  for (int i = 0; i < 2; ++i) {
    g.next_row();
    (void)g.place(cell({P(" \t")}));
  }
  auto t = std::move(g).finish();
  EXPECT_EQ(shape(*t), "[c c ]");

  tb::GridBuilder kept;
  kept.next_row();
  (void)kept.place(cell("a"));
  kept.next_row();
  (void)kept.place(cell({table_block(tb::Table{})}));
  EXPECT_EQ(std::move(kept).finish()->rows.size(), 2u) << "a row holding a nested table stays";
  EXPECT_EQ(shape(text_table({{"a", "b"}, {"c"}})), "[c c ][c ]") << "rows keep their own lengths";
  // from_rows gets rows that are already laid out: a cell claiming four columns in a row of one
  // slot is cut to one column, and no slots are added for the claim.
  auto claims = tb::from_rows({{cell({P("x")}, 1, 4)}}, 1);
  EXPECT_EQ(shape(*claims), "[c ]");
  EXPECT_EQ(claims->header_rows, 1u);
}

TEST(DozavuGrid, SpanBudget) {
  struct Step { uint32_t rows, cols; bool ok; };
  struct Case { const char* name; std::vector<Step> steps; };
  // The steps fit a budget of 4,000,000 slots beyond each cell's own: 2000x2000 takes 3,999,999,
  // 1x2 takes the last one, 1x1 needs none and 2x1 is one too many. The last 1x1 of each case
  // shows that a refusal is lasting. UINT32_MAX squared would wrap to 1 in 32 bits and pass, hence
  // the saturating product.
  const std::vector<Case> cases = {
      {"2001 by 2001", {{2001, 2001, false}, {1, 1, false}}},
      {"2000 by 2000 then up to the limit",
       {{2000, 2000, true}, {1, 2, true}, {1, 1, true}, {2, 1, false}, {1, 1, false}}},
      {"overflowing product saturates", {{UINT32_MAX, UINT32_MAX, false}, {1, 1, false}}},
  };
  for (const auto& c : cases) {
    tb::GridBuilder g;
    g.next_row();
    for (const auto& s : c.steps) {
      auto st = g.place(cell({P("x")}, s.rows, s.cols));
      EXPECT_EQ(st.ok(), s.ok) << c.name << " " << s.rows << "x" << s.cols;
      if (!st.ok()) {
        EXPECT_EQ(st.error().limit, "max_expansion");
        EXPECT_EQ(st.error().detail, "table span expansion exceeds the content budget");
      }
    }
  }
}

TEST(DozavuHeader, ResolveHeaderRows) {
  std::string long65(65, 'h'), long64(64, 'h');
  std::vector<std::vector<std::string>> ninety(1, {"Value"});
  for (int i = 0; i < 9; ++i) ninety.push_back({std::to_string(i)});
  ninety.push_back({"word"});
  // The header text is made to reappear in the last body row. A free-text column with a repeated
  // header is rejected, so only the column counting as typed can give a header here: nine of its
  // ten body cells are numbers.
  ninety[0] = {"word"};
  auto eighty = ninety;
  // Replaces the number in the first body row, leaving eight numbers in ten. The column is then
  // free text, and the repeated "word" rejects the header.
  eighty[1] = {"other"};
  struct Case { const char* name; std::vector<std::vector<std::string>> rows; uint64_t explicit_count, expect; };
  // An explicit count above zero is taken as given but capped at the number of rows; zero hands
  // the choice to the heuristic. That needs a body, allows a blank header cell only in the first
  // column, and compares header texts without regard to case. The header's length must match the
  // commonest body length: lengths 2 and 3 tie in "length tie", and 3 wins.
  const std::vector<Case> cases = {
      {"explicit beyond the rows", {{"a"}, {"b"}}, 3, 2},
      {"one row", {{"Name", "Age"}}, 0, 0},
      {"labels over numbers", {{"Name", "Age"}, {"Ann", "31"}, {"Bob", "27"}}, 0, 1},
      {"numbers only", {{"1", "2"}, {"3", "4"}}, 0, 0},
      {"free text only, short", {{"a", "b"}, {"c", "d"}}, 0, 1},
      {"free text, 64 characters", {{long64, "b"}, {"c", "d"}}, 0, 1},
      {"free text, 65 characters", {{long65, "b"}, {"c", "d"}}, 0, 0},
      {"blank corner cell", {{"", "x", "y"}, {"r1", "1", "2"}, {"r2", "3", "4"}}, 0, 1},
      {"blank second cell", {{"a", "", "y"}, {"r1", "1", "2"}, {"r2", "3", "4"}}, 0, 0},
      {"duplicate header texts", {{"Total", "total"}, {"1", "2"}}, 0, 0},
      {"header text repeated below", {{"Kind", "N"}, {"kind", "x"}, {"other", "y"}}, 0, 0},
      {"header row narrower than the body", {{"a", "b", "c"}, {"1", "2", "3", "4"}, {"1", "2", "3", "4"}}, 0, 0},
      {"length tie won by the longer", {{"a", "b", "c"}, {"1", "2"}, {"1", "2", "3"}}, 0, 1},
      {"typed column with a numeric header", {{"2020", "x"}, {"1", "a"}, {"2", "b"}}, 0, 0},
      {"90 percent numbers is typed", ninety, 0, 1},
      {"80 percent numbers is not", eighty, 0, 0},
      {"dates under a label", {{"When", "What"}, {"2024-01-15", "a"}, {"2024-02-01 10:30", "b"}}, 0, 1},
      {"all body cells blank", {{"a", "b"}, {"", ""}, {"x", ""}}, 0, 1},
  };
  for (const auto& c : cases) {
    auto t = text_table(c.rows);
    EXPECT_EQ(hd::resolve_header_rows(t.rows, c.explicit_count), c.expect) << c.name;
  }
  // A header cell of two paragraphs, or a spanning cell in the first row, rejects the header.
  tb::GridBuilder g;
  g.next_row();
  (void)g.place(cell({P("a"), P("b")}));
  (void)g.place(cell("c"));
  g.next_row();
  (void)g.place(cell("1"));
  (void)g.place(cell("2"));
  EXPECT_EQ(hd::resolve_header_rows(std::move(g).finish()->rows, 0), 0u);
  // The spanning cell fills both columns, so the row lengths agree and the numbers below would
  // support a header; the span itself is what rejects it.
  tb::GridBuilder s;
  s.next_row();
  (void)s.place(cell({P("wide")}, 1, 2));
  s.next_row();
  (void)s.place(cell("1"));
  (void)s.place(cell("2"));
  EXPECT_EQ(hd::resolve_header_rows(std::move(s).finish()->rows, 0), 0u);
}

TEST(DozavuHeader, ClassifyValues) {
  using VK = hd::ValueKind;
  struct Case { const char* text; std::optional<VK> kind; };
  // Blank text has no kind at all, which differs from free text. Digit groups decide dates and
  // times: "1.2.3" has three groups and passes as a date, while "1:2:3:4" has one too many and
  // "12345-1-1" a group that is too long. An upper-case T may end the text with no time after it,
  // but a lower-case t does not separate date and time.
  const std::vector<Case> cases = {
      {"  ", std::nullopt},           {"1,234.50", VK::Number},     {"12 %", VK::Number},
      {"1_000", VK::Number},          {"-3e5", VK::Number},         {".5", VK::Number},
      {"1\u00A0000", VK::Number},     {"$5", VK::FreeText},         {"0x10", VK::FreeText},
      {"inf", VK::FreeText},          {"%", VK::FreeText},          {"1.2.3", VK::DateTime},
      {"Yes", VK::Boolean},           {"FALSE", VK::Boolean},       {"y", VK::FreeText},
      {"2024-01-15T10:30:00.123Z", VK::DateTime}, {"2024-01-15 10:30", VK::DateTime},
      {"10:30", VK::DateTime},        {"2024/1/5", VK::DateTime},   {"15.01.2024", VK::DateTime},
      {"12:30 PM", VK::FreeText},     {"2024-01-15 noon", VK::FreeText}, {"12345-1-1", VK::FreeText},
      {"2024-01-15T", VK::DateTime},  {"2024-01-15t10:30", VK::FreeText}, {"1:2:3:4", VK::FreeText},
  };
  for (const auto& c : cases) EXPECT_EQ(hd::classify(c.text), c.kind) << c.text;
  // The slash comes first in the list, so the text splits into "1-2" and "3"; the first part is
  // not all digits, which makes the count 0.
  EXPECT_EQ(hd::digit_groups("1-2/3", "/-"), 0u) << "the list's order picks the separator";
  EXPECT_EQ(hd::digit_groups("1/2/3", "-/."), 3u);
  // Without a separator the count is 0, not 1, so a plain integer never looks like a group of a
  // date or time.
  EXPECT_EQ(hd::digit_groups("12", ":"), 0u);
}

TEST(DozavuEdgeRows, EdgesMergesAndHeaders) {
  namespace g = dozavu::shared::grid;
  using CP = g::CellProp;
  auto row = [](std::vector<std::pair<std::string, CP>> cells, bool header = false) {
    g::GridRow r;
    r.header = header;
    for (auto& [text, prop] : cells) r.cells.push_back({text.empty() ? Blocks{} : Blocks{P(text)}, prop});
    return r;
  };
  // Folds the three outcomes into one string: an error's text, "none" when the rows give no table,
  // or the rendered Markdown.
  auto md_of = [](std::vector<g::GridRow> rows) -> std::string {
    auto b = g::build_edge_table(std::move(rows));
    if (!b.ok()) return "error: " + b.error().display();
    if (!b->has_value()) return "none";
    return render({std::move(**b)});
  };
  auto shape_of = [](std::vector<g::GridRow> rows) {
    auto b = g::build_edge_table(std::move(rows));
    return shape(std::get<tb::Table>((**b).v));
  };
  // Each number is a cell's right edge. Edges 5 apart (1440 and 1445, 2880 and 2875) fall into one
  // column, so the rows share two columns and only 4320 adds a third. The first row is not padded
  // to reach it.
  EXPECT_EQ(shape_of({row({{"a", {1440}}, {"b", {2880}}}), row({{"c", {1445}}, {"d", {2875}}, {"e", {4320}}})}),
            "[c c ][c c c ]");
  // A cell spans all columns up to its right edge: "all" ends at 4320 and so takes three.
  EXPECT_EQ(shape_of({row({{"a", {1440}}, {"b", {2880}}, {"c", {4320}}}), row({{"all", {4320}}})}),
            "[c c c ][C1x3 v10 v10 ]");
  EXPECT_EQ(shape_of({row({{"a", {1440}}, {"b", {2880}}, {"c", {4320}}}), row({{"a", {2880}}, {"b", {1440}}})}),
            "[c c c ][C1x2 v10 c ]")
      << "a cell left of its neighbour's end still gets a column";
  CP hs{1440, true}, hc1{2880, false, true}, hc2{4320, false, true};
  // Horizontal continuations add their paragraphs to the starting cell, so no text is lost, and
  // the positions they held print as blank cells.
  EXPECT_EQ(md_of({row({{"x", {1440}}, {"y", {2880}}, {"z", {4320}}}, true),
                   row({{"a", hs}, {"b", hc1}, {"c", hc2}})}),
            "| x | y | z |\n| --- | --- | --- |\n| a<br>b<br>c |  |  |\n");
  CP vs{1440, false, false, true}, vc{1440, false, false, false, true}, vc_other{1400, false, false, false, true};
  // A vertical continuation with the same edges extends the cell above and its own text is
  // dropped, unlike in a horizontal merge.
  EXPECT_EQ(shape_of({row({{"top", vs}, {"b", {2880}}}), row({{"gone", vc}, {"c", {2880}}}),
                      row({{"gone", vc}, {"d", {2880}}})}),
            "[C3x1 c ][v00 c ][v00 c ]");
  // Edges 1400 and 1440 are too far apart to be one column, so there are three. "top" ends at 1440
  // and spans the first two; "kept" ends at 1400 and takes the first, leaving "c" to span the
  // other two.
  EXPECT_EQ(md_of({row({{"top", vs}, {"b", {2880}}}, true), row({{"kept", vc_other}, {"c", {2880}}})}),
            "| top |  | b |\n| --- | --- | --- |\n| kept | c |  |\n")
      << "a continuation with other edges is an ordinary cell";
  // Two flagged header rows count without the heuristic; empty paragraphs give no table.
  auto two = g::build_edge_table({row({{"1", {100}}}, true), row({{"2", {100}}}, true), row({{"3", {100}}})});
  // The heuristic would refuse a numeric header such as "1", so the count of 2 can only come from
  // the row flags.
  EXPECT_EQ(std::get<tb::Table>((**two).v).header_rows, 2u);
  EXPECT_EQ(md_of({row({{" ", {100}}}), row({{"", {200}}})}), "none");
}

TEST(DozavuLists, Nesting) {
  namespace sl = dozavu::shared::list;
  // The item text repeats its number, so the expected Markdown shows the marker and the entry it
  // belongs to side by side.
  auto e = [](uint64_t level, uint64_t number, MK kind = MK::Decimal, uint64_t group = 1) {
    sl::ListEntry x;
    x.blocks.push_back(P(std::to_string(number)));
    x.level = level, x.number = number, x.kind = kind, x.group = group;
    return x;
  };
  struct Case { const char* name; std::vector<sl::ListEntry> entries; std::string md; };
  std::vector<Case> cases;
  cases.push_back({"levels 0 1 1 0", {e(0, 1), e(1, 1), e(1, 2), e(0, 2)}, "1. 1\n\n   1. 1\n   2. 2\n\n2. 2\n"});
  // An entry continues a list only when its number is one more than the last; 5 after 2 starts a
  // new list.
  cases.push_back({"numbering break", {e(0, 1), e(0, 2), e(0, 5)}, "1. 1\n2. 2\n\n5. 5\n"});
  cases.push_back({"groups", {e(0, 1, MK::Bullet, 1), e(0, 1, MK::Bullet, 2)}, "- 1\n\n- 1\n"});
  // Markdown has no lettered lists, so number 2 of kind LowerAlpha becomes a bullet with its label
  // "b." written as text.
  cases.push_back({"kinds", {e(0, 1), e(0, 2, MK::LowerAlpha)}, "1. 1\n\n- b. 2\n"});
  cases.push_back({"deep first entry", {e(2, 7), e(0, 1)}, "- 7. 7\n\n1. 1\n"});
  // An entry that starts deeper than a later one is written as a bullet with its number as text. A
  // following bullet joins that list even with the group at its maximum, while the decimal entry
  // of the previous case starts its own.
  cases.push_back({"deep first, then a bullet of the largest group",
                   {e(2, 7), e(0, 1, MK::Bullet, UINT64_MAX)}, "- 7. 7\n- 1\n"});
  // Only the order of levels matters, not their values: 7 after 3 nests a single step, and the
  // return to 3 continues the outer list with 2.
  cases.push_back({"levels 3 7 3", {e(3, 1), e(7, 1), e(3, 2)}, "1. 1\n\n   1. 1\n\n2. 2\n"});
  cases.push_back({"skipped level nests one step", {e(0, 1), e(2, 1), e(2, 2)}, "1. 1\n\n   1. 1\n   2. 2\n"});
  // Adding one to UINT64_MAX wraps to 0, so a plain comparison would wrongly take the entry
  // numbered 0 as the next item.
  cases.push_back({"last number at the maximum never continues",
                   {e(0, UINT64_MAX), e(0, 0)}, "18446744073709551615. 18446744073709551615\n\n0. 0\n"});
  cases.push_back({"nothing", {}, ""});
  for (auto& c : cases) EXPECT_EQ(render(sl::build_lists(std::move(c.entries))), c.md) << c.name;

  Blocks out{P("before")};
  std::vector<sl::ListEntry> pending{e(0, 1)};
  // Flushing adds the pending entries as one block and empties the vector. A flush with nothing
  // pending adds no block, so it can be repeated freely.
  sl::flush_list(out, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(out.size(), 2u);
  sl::flush_list(out, pending);
  EXPECT_EQ(out.size(), 2u);
}

TEST(DozavuLists, NumberLabels) {
  namespace nb = dozavu::shared::numbering;
  using Lit = nb::Literal;
  using Ref = nb::LevelRef;
  // Levels 8 and 9 differ in kind and value, so the label shows which one a capped reference has
  // read.
  std::map<uint8_t, std::pair<MK, uint64_t>> levels = {{0, {MK::Decimal, 3}}, {1, {MK::Decimal, 2}},
                                                       {2, {MK::UpperRoman, 4}}, {8, {MK::LowerAlpha, 2}},
                                                       {9, {MK::Decimal, 9}}};
  // The count() check keeps operator[] from inserting an entry for a level that is not in the map.
  auto kind_of = [&](uint8_t l) { return levels.count(l) ? levels[l].first : MK::Decimal; };
  auto value_of = [&](uint8_t l) { return levels.count(l) ? levels[l].second : 0; };
  struct Case { const char* name; nb::NumberPattern p; MK kind; uint64_t number; uint8_t highest;
                std::optional<std::string> label; };
  // No label is returned when the pattern is empty or gives just what the list marker would show,
  // as "3." does for decimal 3. The flag in "legal numbering" turns every level decimal, so Roman
  // IV becomes "4". References above the highest level are lowered to it: level 12 reads 8 as "b",
  // or 9 as "9".
  const std::vector<Case> cases = {
      {"equals the plain marker", {{Ref{0}, Lit{"."}}}, MK::Decimal, 3, 8, std::nullopt},
      {"two levels", {{Ref{0}, Lit{"."}, Ref{1}, Lit{"."}}}, MK::Decimal, 2, 8, "3.2."},
      {"roman level", {{Ref{2}, Lit{")"}}}, MK::UpperRoman, 4, 8, "IV)"},
      {"legal numbering", {{Ref{2}}, true}, MK::UpperRoman, 4, 8, "4"},
      {"level 12 reads 8", {{Lit{"("}, Ref{12}, Lit{")"}}}, MK::Decimal, 1, 8, "(b)"},
      {"level 12 reads 9", {{Lit{"("}, Ref{12}, Lit{")"}}}, MK::Decimal, 1, 9, "(9)"},
      {"empty pattern", {}, MK::Decimal, 1, 8, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nb::composite_label(c.p, c.kind, c.number, c.highest, kind_of, value_of), c.label) << c.name;

  auto show = [](const std::vector<nb::NumberText>& ts) {
    std::string out;
    for (const auto& t : ts) {
      if (auto* l = std::get_if<Lit>(&t)) out += "L(" + l->text + ")";
      else out += "R" + std::to_string(std::get<Ref>(t).level);
    }
    return out;
  };
  struct Pat { const char* text; std::string parsed; };
  // Percent references count from 1 and are stored from 0, with a single digit from 1 to 9: "%10"
  // is level 0 followed by the text "0". A percent sign with no such digit after it stays literal,
  // and neighbouring literals join into one piece.
  for (const auto& c : std::vector<Pat>{{"%1.%2.", "R0L(.)R1L(.)"}, {"Article %1", "L(Article )R0"},
                                        {"%10", "R0L(0)"}, {"%0%%9%", "L(%0%)R8L(%)"}, {"", ""}})
    EXPECT_EQ(show(nb::parse_percent_pattern(c.text)), c.parsed) << c.text;
}

TEST(DozavuCsv, ReaderCases) {
  auto md = [](std::string_view bytes) {
    auto r = dozavu::to_markdown_bytes(bytes, dozavu::Format::Csv);
    return r.ok() ? *r : "error: " + r.error().display();
  };
  struct Case { const char* name; std::string bytes, md; };
  // Records are padded to the widest one, and an empty header row is written when none is
  // detected, as for a single record. An unterminated quote runs to the end of the input. The
  // UTF-16 case passes its length of 10 because the string's zero bytes would otherwise end it
  // early. Bytes that are not valid UTF-8 are read as windows-1252, so 0x80 becomes the euro sign.
  const std::vector<Case> cases = {
      {"uneven records", "a,b,c\nd,e,f\ng,h,i,j,k\nl,m,n\n",
       "|  |  |  |  |  |\n| --- | --- | --- | --- | --- |\n| a | b | c |  |  |\n| d | e | f |  |  |\n"
       "| g | h | i | j | k |\n"
       "| l | m | n |  |  |\n"},
      {"trailing empty lines and blank records", "Name,Age\nAnn,31\n\n\r\n , \n",
       "| Name | Age |\n| --- | --- |\n| Ann | 31 |\n"},
      {"only line breaks", "\n\r\n\n", ""},
      {"one column", "a\nb\n", "| a |\n| --- |\n| b |\n"},
      {"tabs and a bar", "a\tb|c\nd\te|f\n", "| a | b\\|c |\n| --- | --- |\n| d | e\\|f |\n"},
      {"CR line ends", "x;y\r1;2\r", "| x | y |\n| --- | --- |\n| 1 | 2 |\n"},
      {"text cleaned in cells", "a\u00A0b,\"c\nd\"\n", "|  |  |\n| --- | --- |\n| a b | c d |\n"},
      {"unterminated quote", "a,\"b\nc", "|  |  |\n| --- | --- |\n| a | b c |\n"},
      {"one byte not UTF-8", "\xE9", "|  |\n| --- |\n| é |\n"},
      {"big-endian UTF-16", std::string("\xFE\xFF\0a\0,\0b\0\n", 10), "|  |  |\n| --- | --- |\n| a | b |\n"},
      {"windows-1252 quotes", "\x93q\x94,\x80\n", "|  |  |\n| --- | --- |\n| \u201Cq\u201D | \u20AC |\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(md(c.bytes), c.md) << c.name;
}
