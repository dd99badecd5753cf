/*
 * Writes small DrawingML fragments as strings, parses them and checks what the chart, diagram and
 * plain-text readers make of them. The string helpers nest: paragraphs go into a title, cached
 * points into a series, and both into a chart, which the parse helper wraps in a root element with
 * the needed namespaces. Charts are mostly compared as rendered Markdown, because one string then
 * shows title, table and empty cells together. Where Markdown would hide a detail, such as the
 * header row count or an error's limit name, the tests look at the blocks or the error directly.
 */
#include <gtest/gtest.h>

#include "builders.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/drawingml.hpp"

using namespace dozavu;
using namespace dozavu_test;
namespace dml = dozavu::shared::drawingml;

namespace {
package::xml::Element parse(const std::string& body, const char* root = "c:chartSpace") {
  // The root declares the c, a and dgm prefixes, so a fragment can use them without declaring them
  // itself. The root name is a parameter because diagram data starts at dgm:dataModel instead of
  // c:chartSpace.
  std::string doc = std::string("<") + root +
                    R"( xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart")"
                    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
                    R"( xmlns:dgm="http://schemas.openxmlformats.org/drawingml/2006/diagram">)" +
                    body + "</" + root + ">";
  auto e = package::xml::parse_xml(doc);
  EXPECT_TRUE(e.ok());
  return std::move(*e);
}
// Each string becomes a paragraph with a single run, so passing several strings tests how
// paragraphs are joined.
std::string rich(std::vector<std::string> paras) {
  std::string s = "<c:tx><c:rich>";
  for (auto& p : paras) s += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return s + "</c:rich></c:tx>";
}
std::string title(std::vector<std::string> paras) { return "<c:title>" + rich(std::move(paras)) + "</c:title>"; }
// Points are numbered from 0 in the order given. The wrapper name is free: series values use
// c:numCache, and the multi-level case passes c:x to get a neutral element around its points.
std::string vs(std::vector<std::string> texts, const char* cache = "c:strCache") {
  std::string s = std::string("<") + cache + ">";
  for (size_t i = 0; i < texts.size(); ++i) s += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + texts[i] + "</c:v></c:pt>";
  return s + "</" + cache + ">";
}
// An empty name or category list leaves the whole element out instead of writing an empty one,
// which is how the cases express a series without categories. The cell formulas stand beside the
// cached text, so a reader that took them as labels would break the expected tables.
std::string ser(std::string name, std::vector<std::string> cats, std::vector<std::string> vals) {
  std::string s = "<c:ser><c:idx val=\"0\"/>";
  if (!name.empty()) s += "<c:tx><c:strRef><c:f>Sheet1!$B$1</c:f>" + vs({name}) + "</c:strRef></c:tx>";
  if (!cats.empty()) s += "<c:cat><c:strRef><c:f>Sheet1!$A$2</c:f>" + vs(cats) + "</c:strRef></c:cat>";
  s += "<c:val><c:numRef><c:f>Sheet1!$B$2</c:f>" + vs(vals, "c:numCache") + "</c:numRef></c:val>";
  return s + "</c:ser>";
}
std::string chart(std::string plot) { return "<c:chart>" + plot + "</c:chart>"; }
// A failed conversion is recorded here and then yields an empty string, so the caller's comparison
// still runs.
std::string md(const package::xml::Element& e) {
  auto blocks = dml::chart_blocks(e);
  EXPECT_TRUE(blocks.ok());
  return blocks.ok() ? dozavu_test::render(std::move(*blocks)) : "";
}
}  // namespace

TEST(DrawingMl, ChartsBecomeTitleAndTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string markdown;
  };
  // The first series with categories sets the rows. In the second case s1 has none, so X and Y
  // come from s2: its third value 5 is dropped, s3's own P, Q, R are ignored, and s3's single
  // value leaves row Y blank. Without a chart title an axis title is used, the category axis
  // first. Multi-level categories are read flat, so two levels of three points give six rows and
  // the seventh value is dropped. No categories, or a scatter chart, means no table.
  std::vector<Case> cases = {
      {"bar chart", chart(title({"Sales"}) + "<c:plotArea><c:barChart>" + ser("2023", {"A", "B", "C"}, {"1", "2", "3"}) +
                          ser("2024", {"A", "B", "C"}, {"4", "5"}) + "</c:barChart></c:plotArea>"),
       "**Sales**\n\n|  | 2023 | 2024 |\n| --- | --- | --- |\n| A | 1 | 4 |\n| B | 2 | 5 |\n| C | 3 |  |\n"},
      {"categories of a later series, axis titles", chart("<c:plotArea><c:lineChart>" + ser("s1", {}, {"1", "2"}) +
                                   ser("s2", {"X", "Y"}, {"3", "4", "5"}) + ser("s3", {"P", "Q", "R"}, {"6"}) +
                                   "</c:lineChart><c:catAx>" + title({"Quarter"}) + "</c:catAx><c:valAx>" +
                                   title({"Units"}) + "</c:valAx></c:plotArea>"),
       "**Quarter**\n\n| Quarter | s1 | s2 | s3 |\n| --- | --- | --- | --- |\n| X | 1 | 3 | 6 |\n| Y | 2 | 4 |  |\n"},
      {"value axis title only", chart("<c:plotArea><c:barChart>" + ser("s", {"A"}, {"1"}) +
                                      "</c:barChart><c:catAx/><c:valAx>" + title({"Q1", "Results"}) + "</c:valAx></c:plotArea>"),
       "**Q1 Results**\n\n|  | s |\n| --- | --- |\n| A | 1 |\n"},
      {"no categories", chart(title({"Trend"}) + "<c:plotArea><c:lineChart>" + ser("s", {}, {"1", "2"}) +
                              "</c:lineChart></c:plotArea>"),
       "**Trend**\n"},
      {"scatter", chart(title({"XY"}) + "<c:plotArea><c:scatterChart><c:ser><c:xVal>" + vs({"1"}) + "</c:xVal><c:yVal>" +
                        vs({"2"}, "c:numCache") + "</c:yVal></c:ser></c:scatterChart></c:plotArea>"),
       "**XY**\n"},
      {"multi-level categories", chart("<c:plotArea><c:barChart><c:ser><c:cat><c:multiLvlStrRef><c:multiLvlStrCache>"
                                       "<c:lvl>" + vs({"a", "b", "c"}, "c:x") + "</c:lvl><c:lvl>" +
                                       vs({"H1", "H2", "H3"}, "c:x") + "</c:lvl></c:multiLvlStrCache></c:multiLvlStrRef>"
                                       "</c:cat><c:val>" + vs({"1", "2", "3", "4", "5", "6", "7"}, "c:numCache") +
                                       "</c:val></c:ser></c:barChart></c:plotArea>"),
       "|  |  |\n| --- | --- |\n| a | 1 |\n| b | 2 |\n| c | 3 |\n| H1 | 4 |\n| H2 | 5 |\n| H3 | 6 |\n"},
      {"title from a cell reference", chart("<c:title><c:tx><c:strRef><c:f>Sheet1!$A$1</c:f>" + vs({"Cached"}) +
                                            "</c:strRef></c:tx></c:title>"),
       "**Sheet1!$A$1Cached**\n"},
      {"blank title, no series", chart("<c:title>" + rich({" "}) + "</c:title>"), ""},
      {"control characters dropped", chart(title({"Sa\x01les"}) + "<c:plotArea><c:barChart>" +
                                           ser("n\x02", {"A\x03"}, {"1"}) + "</c:barChart></c:plotArea>"),
       "**Sales**\n\n|  | n |\n| --- | --- |\n| A | 1 |\n"},
  };
  for (auto& c : cases) EXPECT_EQ(md(parse(c.body)), c.markdown) << c.name;

  // The title is one bold Text inline; the table has one header row.
  auto blocks = dml::chart_blocks(parse(cases[0].body));
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 2u);
  auto& para = std::get<m::block::Paragraph>((*blocks)[0].v);
  ASSERT_EQ(para.inlines.size(), 1u);
  // The whole style is compared, so a stray italic or strike flag would fail as well as a missing
  // bold.
  EXPECT_TRUE(std::get<m::inline_::Text>(para.inlines[0].v).style == (m::inline_::TextStyle{.bold = true}));
  EXPECT_EQ(std::get<m::table::Table>((*blocks)[1].v).header_rows, 1u);
}

TEST(DrawingMl, ChartCellsCountAgainstTheExpansionBudget) {
  // 2,000 categories × 2,000 empty series are a few dozen KB of XML but four million cells.
  auto build = [](size_t cats, size_t series) {
    // The first series carries just the categories, as bare c:v elements, and counts towards the
    // requested number. That is why the loop adding empty series starts at 1.
    std::string s = "<c:plotArea><c:barChart><c:ser><c:cat>";
    for (size_t i = 0; i < cats; ++i) s += "<c:v>" + std::to_string(i) + "</c:v>";
    s += "</c:cat></c:ser>";
    for (size_t i = 1; i < series; ++i) s += "<c:ser/>";
    return parse(chart(s + "</c:barChart></c:plotArea>"));
  };
  auto over = dml::chart_blocks(build(2000, 2000));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ConvertError::Kind::ResourceLimit);
  EXPECT_EQ(over.error().limit, "max_expansion");
  // Below the budget the full grid is built: 1,999 categories plus the header make 2,000 rows, and
  // the category column plus 3 series make 4 cells in a row, about 8,000 cells.
  auto fits = dml::chart_blocks(build(1999, 3));
  ASSERT_TRUE(fits.ok());
  auto& table = std::get<m::table::Table>(fits->back().v);
  EXPECT_EQ(table.rows.size(), 2000u);
  EXPECT_EQ(table.rows[0].size(), 4u);
}

TEST(DrawingMl, DiagramPointsBecomeOneBulletList) {
  auto pt = [](std::string type, std::string t) {
    return "<dgm:pt modelId=\"1\" type=\"" + type + "\">" + t + "</dgm:pt>";
  };
  // An empty list still writes a dgm:t with its body properties, which gives the doc point a text
  // element without text.
  auto text = [](std::vector<std::string> paras) {
    std::string s = "<dgm:t><a:bodyPr/>";
    for (auto& p : paras) s += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
    return s + "</dgm:t>";
  };
  // The doc, parTrans and sibTrans points give no items, and neither does the node whose text is a
  // single blank. Five of the nine points remain, in document order.
  auto diagram = parse("<dgm:ptLst>" + pt("doc", text({})) + pt("node", text({"Plan"})) + pt("parTrans", "") +
                           pt("node", text({"Build"})) + pt("node", text({" "})) + pt("sibTrans", "") +
                           pt("node", text({"Ship"})) + pt("node", text({"First", "Second"})) +
                           pt("node", text({" padded "})) + "</dgm:ptLst>",
                       "dgm:dataModel");
  auto blocks = dml::diagram_blocks(diagram);
  ASSERT_EQ(blocks.size(), 1u);
  auto& list = std::get<m::list::List>(blocks[0].v);
  EXPECT_EQ(list.kind, m::list::MarkerKind::Bullet);
  EXPECT_EQ(list.start, 1u);
  std::vector<std::string> texts;
  for (auto& item : list.items) {
    EXPECT_FALSE(item.label || item.checked);
    texts.push_back(m::inline_::inlines_to_plain_text(std::get<m::block::Paragraph>(item.blocks.at(0).v).inlines));
  }
  // Two paragraphs in one point are joined without a separator, and blanks around a text are kept.
  // Chart titles differ: their paragraphs are joined with a space.
  EXPECT_EQ(texts, (std::vector<std::string>{"Plan", "Build", "Ship", "FirstSecond", " padded "}));
  // With no usable point there is no list block at all, not an empty list.
  EXPECT_TRUE(dml::diagram_blocks(parse(pt("doc", ""), "dgm:dataModel")).empty());
}

TEST(DrawingMl, DrawingTextJoinsParagraphs) {
  // The blank paragraph is skipped before joining. Otherwise the result would hold more than one
  // space between the two words.
  EXPECT_EQ(dml::drawing_text(parse(title({"Q1", " ", "Results"}))), "Q1 Results");
  // Outside paragraphs the text pieces are run together, formula first, just as in the chart title
  // taken from a cell reference.
  EXPECT_EQ(dml::drawing_text(parse("<c:tx><c:strRef><c:f>S!A1</c:f><c:v>V</c:v></c:strRef></c:tx>")), "S!A1V");
  EXPECT_EQ(dml::drawing_text(parse("")), "");
}
