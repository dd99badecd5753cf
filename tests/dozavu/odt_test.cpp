// OpenDocument text and presentations: style flags and their inheritance, outline-numbered
// headings, list numbering with continuation and headers, links, notes, bookmarks, frames and
// pictures, presentation pages with titles, shapes and speaker notes. Packages are written here;
// the real ones come from the fixtures step.
#include <gtest/gtest.h>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/odf/odf.hpp"
#include "dozavu/formats/odf/styles.hpp"
#include "dozavu/package/xml.hpp"
#include "log_capture.hpp"
#include "zip_builder.hpp"

namespace {
using dozavu::ConvertError;
namespace styles = dozavu::formats::odf::styles;

// Goes on the root element of both parts that make() writes, so that the prefixes in the fragments
// below resolve; a fragment with a new prefix needs its declaration added here.
const std::string kNs =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\"";

struct Pkg {
  std::string body;                 // inside office:body
  std::string auto_styles;          // content.xml automatic styles
  // Unset means that no styles.xml is written at all; an empty string would still write one with
  // an empty office:styles.
  std::optional<std::string> sheet; // styles.xml office:styles, when present
  std::vector<fixture::Entry> more = {};
};

// The mimetype is the text one even when the body holds office:presentation, so in those tests it
// is the element inside office:body that leads to the slide handling.
std::string make(const Pkg& p) {
  std::vector<fixture::Entry> e = {
      {"mimetype", "application/vnd.oasis.opendocument.text"},
      {"content.xml", "<office:document-content " + kNs + "><office:automatic-styles>" + p.auto_styles +
                          "</office:automatic-styles><office:body>" + p.body + "</office:body></office:document-content>"}};
  if (p.sheet)
    e.push_back({"styles.xml", "<office:document-styles " + kNs + "><office:styles>" + *p.sheet +
                                   "</office:styles></office:document-styles>"});
  for (const auto& m : p.more) e.push_back(m);
  return fixture::make_zip(e);
}
std::string odt(const std::string& text, const std::string& auto_styles = "", std::optional<std::string> sheet = {}) {
  return make({"<office:text>" + text + "</office:text>", auto_styles, std::move(sheet)});
}
// A failed conversion comes back as text starting with ERROR, so an EXPECT_EQ on the Markdown
// prints the reason instead of reading a result that holds no value.
std::string md(const std::string& bytes) {
  auto r = dozavu::to_markdown_bytes(bytes, dozavu::Format::Odt);
  return r ? *r : "ERROR " + r.error().debug();
}
std::string style(const std::string& family, const std::string& name, const std::string& props,
                  const std::string& parent = "") {
  return "<style:style style:name=\"" + name + "\" style:family=\"" + family + "\"" +
         (parent.empty() ? "" : " style:parent-style-name=\"" + parent + "\"") + "><style:text-properties " + props +
         "/></style:style>";
}
// attrs follows the tag name directly, so it must start with a space; the same holds for item(),
// which puts it on the list item.
std::string p(const std::string& t, const std::string& attrs = "") { return "<text:p" + attrs + ">" + t + "</text:p>"; }
std::string item(const std::string& t, const std::string& attrs = "") {
  return "<text:list-item" + attrs + ">" + p(t) + "</text:list-item>";
}
}  // namespace

// The sheet is collected once, then asked for the merged formatting of one style at a time. The
// family's default style lies under each chain, which is why each case expects italic.
TEST(DozavuOdfStyles, InheritanceDefaultsAndCycles) {
  const std::string part = "<office:document-styles " + kNs + "><office:styles>" +
                           "<style:default-style style:family=\"paragraph\"><style:text-properties fo:font-style=\"italic\"/></style:default-style>" +
                           style("paragraph", "P1", "fo:font-weight=\"bold\"") +
                           style("paragraph", "P2", "fo:font-weight=\"normal\"", "P1") +
                           style("paragraph", "Orphan", "style:text-line-through-style=\"solid\"", "Nobody") +
                           style("paragraph", "W700", "fo:font-weight=\"700\"") + style("paragraph", "W599", "fo:font-weight=\"599\"") +
                           style("paragraph", "W600", "fo:font-weight=\"+600\"") + style("paragraph", "Wx", "fo:font-weight=\"600.5\"") +
                           style("paragraph", "C1", "", "C2") + style("paragraph", "C2", "", "C1") +
                           "</office:styles></office:document-styles>";
  auto tree = dozavu::package::xml::parse_xml(part);
  ASSERT_TRUE(tree.ok());
  styles::OdfStyles s;
  s.collect(*tree);
  struct Case {
    const char* name;
    // Unset when no style on the way up says anything, otherwise an explicit on or off. P2 must
    // give false, since its normal weight overrides the bold of P1.
    std::optional<bool> bold, italic, strike;
  };
  // Numeric weights turn bold at 600: 599 is off, 700 is on, and +600 with its sign still reads as
  // 600. The fractional 600.5 is off rather than unset. Orphan names a parent that does not exist
  // and keeps its own strike, and the undeclared name Missing gets the default alone.
  const std::vector<Case> cases = {
      {"P1", true, true, {}},      {"P2", false, true, {}},      {"Orphan", {}, true, true}, {"W700", true, true, {}},
      {"W599", false, true, {}},   {"W600", true, true, {}},      {"Wx", false, true, {}},    {"Missing", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = s.delta("paragraph", std::string_view(c.name));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->bold, c.bold);
    EXPECT_EQ(d->italic, c.italic);
    EXPECT_EQ(d->strike, c.strike);
  }
  // C1 and C2 name each other as parent, so the walk up comes back to its start. The lookups above
  // worked on the same sheet, so the cycle does not spoil styles outside it. The key in the
  // message is family, NUL byte and name.
  auto cycle = s.delta("paragraph", std::string_view("C1"));
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ(cycle.error().detail, "style inheritance cycle at \"paragraph\\0C1\"");
}

// text:level counts from 1 while list_level() counts from 0, so the XML level 2 is read back as
// index 1. Missing declarations do not fail; they fall back to a bullet.
TEST(DozavuOdfStyles, ListLevelsAndPatterns) {
  const std::string part =
      "<office:document-styles " + kNs + "><office:styles><text:list-style style:name=\"L\">"
      "<text:list-level-style-number text:level=\"2\" style:num-format=\"a\" style:num-suffix=\")\" text:display-levels=\"2\"/>"
      "<text:list-level-style-number text:level=\"3\" text:start-value=\"99999999999\"/>"
      "<text:list-level-style-number text:level=\"4\" style:num-format=\"I\" text:start-value=\"x\"/>"
      "<text:list-level-style-number text:level=\"11\" style:num-format=\"i\"/>"
      "<text:list-level-style-number text:level=\"0\" style:num-format=\"i\"/>"
      "<text:list-level-style-bullet text:level=\"1\"/>"
      "</text:list-style></office:styles></office:document-styles>";
  auto tree = dozavu::package::xml::parse_xml(part);
  ASSERT_TRUE(tree.ok());
  styles::OdfStyles s;
  s.collect(*tree);
  using K = dozavu::model::list::MarkerKind;
  EXPECT_EQ(s.list_level("L", 0).kind, K::Bullet);
  EXPECT_EQ(s.list_level("L", 1).kind, K::LowerAlpha);
  // 99999999999 does not fit in 32 bits and is clamped to the largest unsigned value, 2^32 - 1;
  // the non-numeric start x of the next level gives 1.
  EXPECT_EQ(s.list_level("L", 2).start, 4294967295u);
  EXPECT_EQ(s.list_level("L", 3).kind, K::UpperRoman);
  EXPECT_EQ(s.list_level("L", 3).start, 1u);
  // Index 9 is the tenth level and has no declaration here. Index 10 was declared with roman
  // numerals as text:level 11, yet reads as a bullet, so that declaration past the tenth level has
  // no effect.
  EXPECT_EQ(s.list_level("L", 9).kind, K::Bullet);
  EXPECT_EQ(s.list_level("L", 10).kind, K::Bullet);
  EXPECT_EQ(s.list_level("None", 1).kind, K::Bullet);
  namespace num = dozavu::shared::numbering;
  // Two display levels at index 1 give the number of the level above, a dot, the level's own
  // letter and its suffix, as in 1.a). The dot is not in the style; it is put between the levels.
  const auto pat = s.list_level("L", 1).pattern(1);
  ASSERT_EQ(pat.texts.size(), 4u);
  EXPECT_EQ(std::get<num::LevelRef>(pat.texts[0]).level, 0);
  EXPECT_EQ(std::get<num::Literal>(pat.texts[1]).text, ".");
  EXPECT_EQ(std::get<num::LevelRef>(pat.texts[2]).level, 1);
  EXPECT_EQ(std::get<num::Literal>(pat.texts[3]).text, ")");
}

// The space after loud and the one before end must fall outside the stars, since Markdown does not
// close bold after a space or open it before one. In the second half, text:s with a count of 3
// gives three spaces and the tab gives one.
TEST(DozavuOdt, ParagraphStylesSpansAndContentOverridingStylesPart) {
  // Bold paragraph style with a span turning bold off; an automatic style of content.xml
  // replaces the one of styles.xml with the same name.
  const std::string sheet = style("paragraph", "Strong", "fo:font-style=\"italic\"") +
                            style("text", "Plain", "fo:font-weight=\"normal\"");
  // The replacement is whole, not a merge: the italic of the styles.xml version must not show up
  // in the output.
  const std::string autos = style("paragraph", "Strong", "fo:font-weight=\"bold\"");
  EXPECT_EQ(md(odt(p("loud <text:span text:style-name=\"Plain\">quiet</text:span> end", " text:style-name=\"Strong\""),
                   autos, sheet)),
            "**loud** quiet **end**\n");
  // Spaces, tabs, annotations, tracked deletions.
  EXPECT_EQ(md(odt("<text:tracked-changes><text:changed-region><text:deletion><text:p>gone</text:p></text:deletion>"
                   "</text:changed-region></text:tracked-changes>" +
                   p("a<text:s text:c=\"3\"/>b<text:tab/>c<office:annotation><text:p>note to self</text:p></office:annotation>d"))),
            "a   b cd\n");
}

TEST(DozavuOdt, HeadingsNumberedByTheOutlineStyle) {
  const std::string outline =
      "<text:outline-style style:name=\"Outline\">"
      "<text:outline-level-style text:level=\"1\" style:num-format=\"1\"/>"
      "<text:outline-level-style text:level=\"2\" style:num-format=\"1\" text:display-levels=\"2\"/>"
      "</text:outline-style>" +
      style("paragraph", "BoldHead", "fo:font-weight=\"bold\"");
  auto h = [](int level, const std::string& t, const std::string& extra = "") {
    return "<text:h text:outline-level=\"" + std::to_string(level) + "\"" + extra + ">" + t + "</text:h>";
  };
  // Counting runs Intro 1, Scope 1.1, Terms 1.2. Plan is a list header, so it gets no number and
  // does not advance the count, which makes Work 2; Steps is 2.1 because a new level 1 number
  // restarts level 2.
  const std::string body = h(1, "Intro", " text:style-name=\"BoldHead\"") + h(2, "Scope") + h(2, "Terms") +
                           h(1, "Plan", " text:is-list-header=\"true\"") + h(1, "Work") + h(2, "Steps") +
                           p("See <text:a xlink:href=\"#Scope|outline\">scope</text:a>.");
  // The link names the heading without its number, but the anchor is built from the numbered text:
  // 1.1 Scope becomes 11-scope. The style's bold on Intro is not repeated inside the heading.
  EXPECT_EQ(md(odt(body, "", outline)),
            "# 1 Intro\n\n## 1.1 Scope\n\n## 1.2 Terms\n\n# Plan\n\n# 2 Work\n\n## 2.1 Steps\n\nSee [scope](#11-scope).\n");
}

TEST(DozavuOdt, ListNumberingContinuesSplitsAndRestarts) {
  const std::string numbered =
      "<text:list-style style:name=\"N\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\" "
      "style:num-suffix=\".\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"a\" "
      "style:num-suffix=\")\" text:display-levels=\"2\"/></text:list-style>";
  struct Case {
    const char* name;
    std::string body, markdown;
  };
  // continue-numbering gives 4 after three items, and the next list without it starts at 1 again.
  // A header becomes a plain paragraph, but the count goes on to 2. continue-list reaches back
  // over the list between, so c is 3. The nested list names no style and still uses level 2 of N;
  // Markdown has no marker like 1.a), so the label is written as text in a bullet item.
  const std::vector<Case> cases = {
      {"continue-numbering picks up after three items",
       "<text:list text:style-name=\"N\">" + item("a") + item("b") + item("c") + "</text:list>" + p("between") +
           "<text:list text:style-name=\"N\" text:continue-numbering=\"true\">" + item("d") + "</text:list>" +
           "<text:list text:style-name=\"N\">" + item("e") + "</text:list>",
       "1. a\n2. b\n3. c\n\nbetween\n\n4. d\n\n1. e\n"},
      {"a header splits the list",
       "<text:list text:style-name=\"N\">" + item("one") + "<text:list-header>" + p("head") + "</text:list-header>" +
           item("two") + "</text:list>",
       "1. one\n\nhead\n\n2. two\n"},
      {"a start value on the third item starts a new list",
       "<text:list text:style-name=\"N\">" + item("a") + item("b") + item("c", " text:start-value=\"10\"") + "</text:list>",
       "1. a\n2. b\n\n10. c\n"},
      {"continue-list follows an id",
       "<text:list xml:id=\"first\" text:style-name=\"N\">" + item("a") + item("b") + "</text:list>" +
           "<text:list text:style-name=\"N\">" + item("x") + "</text:list>" +
           "<text:list text:style-name=\"N\" text:continue-list=\"first\">" + item("c") + "</text:list>",
       "1. a\n2. b\n\n1. x\n\n3. c\n"},
      {"nested levels get composite labels",
       "<text:list text:style-name=\"N\"><text:list-item>" + p("top") + "<text:list>" + item("inner") + item("more") +
           "</text:list></text:list-item></text:list>",
       "1. top\n\n   - 1.a) inner\n   - 1.b) more\n"},
      {"unstyled lists are bullets", "<text:list>" + item("x") + item("y") + "</text:list>", "- x\n- y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(md(odt(c.body, numbered)), c.markdown);
  }
}

TEST(DozavuOdt, LinksNotesBookmarksAndFrames) {
  // Must exist before the conversion to catch its messages. The count is taken before the second
  // parse of the same body, which could log the missing picture again.
  LogCapture logs;
  const std::string note = "<text:note><text:note-body>" + p("third") + "</text:note-body></text:note>";
  const std::string body =
      p("<text:bookmark text:name=\"here\"/>Go <text:a xlink:href=\"#here\">back</text:a>, "
        "<text:a xlink:href=\"https://example.org/x\">out</text:a>, "
        "<text:a xlink:href=\"#only\"><text:bookmark text:name=\"only\"/></text:a>.") +
      p("Notes<text:note text:id=\"n1\"><text:note-body>" + p("first") + "</text:note-body></text:note>" +
        "<text:note text:id=\"n2\" text:note-class=\"endnote\"><text:note-body>" + p("second") + "</text:note-body></text:note>" +
        note) +
      p("Pic <draw:frame><svg:title>Chart</svg:title><draw:image xlink:href=\"Pictures/missing.png\"/></draw:frame>") +
      p("Box<draw:frame><draw:text-box>" + p("inside") + "</draw:text-box></draw:frame>");
  auto out = dozavu::to_markdown_bytes(odt(body), dozavu::Format::Odt);
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_NE(out->find("[back](#here)"), std::string::npos) << *out;
  EXPECT_NE(out->find("[out](https://example.org/x)"), std::string::npos) << *out;
  // This link wraps only a bookmark and has no visible text, so no link is written for it.
  EXPECT_EQ(out->find("](#only)"), std::string::npos) << *out;
  // With the picture's part absent, the frame title stands in as plain text. The text box checked
  // next leaves the paragraph it is anchored in and becomes a block after it.
  EXPECT_NE(out->find("Pic Chart\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("Box\n\ninside\n"), std::string::npos) << *out;
  EXPECT_EQ(logs.count("image part Pictures/missing.png is missing"), 1u);
  auto doc = dozavu::formats::odf::parse(odt(body));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->notes.size(), 3u);
  EXPECT_EQ(doc->notes[1].kind, dozavu::model::NoteKind::Endnote);
  // The third note has no text:id, so it gets a made-up id whose number matches its index in the
  // notes list, 2.
  EXPECT_EQ(doc->notes[2].id, "odt2");
}

TEST(DozavuOdt, EmbeddedPicturesBecomeAssets) {
  const std::string png = "\x89PNG\r\n\x1a\nfake";
  // The first two frames spell the same part in two ways and must share one asset. The third path
  // climbs out of the package, so its image keeps the alt text but has no source.
  Pkg pkg{"<office:text>" +
              p("<draw:frame><svg:desc>logo</svg:desc><draw:image xlink:href=\"Pictures/a.png\"/></draw:frame>"
                "<draw:frame><draw:image xlink:href=\"./Pictures/a.png\"/></draw:frame>"
                "<draw:frame><svg:title>outside</svg:title><draw:image xlink:href=\"../up.png\"/></draw:frame>") +
              "</office:text>",
          ""};
  pkg.more = {{"Pictures/a.png", png}};
  LogCapture logs;
  auto doc = dozavu::formats::odf::parse(make(pkg));
  ASSERT_TRUE(doc.ok()) << doc.error().debug();
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].media_type, "image/png");
  EXPECT_EQ(doc->assets[0].data, png);
  const auto& ins = std::get<dozavu::model::block::Paragraph>(doc->blocks.at(0).v).inlines;
  ASSERT_EQ(ins.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const auto& img = std::get<dozavu::model::inline_::Image>(ins[i].v);
    ASSERT_TRUE(img.source);
    EXPECT_EQ(img.source->kind, dozavu::model::inline_::ImageSource::Kind::Asset);
  }
  const auto& outside = std::get<dozavu::model::inline_::Image>(ins[2].v);
  EXPECT_EQ(outside.alt, "outside");
  EXPECT_FALSE(outside.source);
  EXPECT_EQ(logs.lines.size(), 1u);
}

TEST(DozavuOdp, PagesTitlesShapesAndNotes) {
  auto frame = [](const std::string& cls, const std::string& inner) {
    return "<draw:frame" + (cls.empty() ? std::string() : " presentation:class=\"" + cls + "\"") + ">" + inner +
           "</draw:frame>";
  };
  auto box = [](const std::string& inner) { return "<draw:text-box>" + inner + "</draw:text-box>"; };
  const std::string table =
      "<table:table><table:table-row><table:table-cell>" + p("k") + "</table:table-cell><table:table-cell>" + p("v") +
      "</table:table-cell></table:table-row></table:table>";
  // The first page has its notes before the outline frame, yet they are expected after the page's
  // body. Its title paragraphs Big, empty and Deal join with a single space. The second page holds
  // only footer, date and number placeholders and an empty title, so it leaves nothing. On the
  // third, text inside enhanced-geometry is not slide text, and the picture's title is found
  // although it follows the image.
  const std::string pages =
      "<draw:page>" + frame("title", box(p("Big") + p("") + p("Deal"))) + frame("subtitle", box(p("sub"))) +
      "<presentation:notes>" + frame("notes", box(p("say this") + p("and that"))) + "</presentation:notes>" +
      frame("outline", box(p("body")) + table + "<draw:image xlink:href=\"Pictures/preview.svm\"/>") + "</draw:page>" +
      "<draw:page>" + frame("footer", box(p("foot"))) + frame("date-time", box(p("today"))) +
      frame("page-number", box(p("7"))) + frame("title", box(p(""))) + "</draw:page>" +
      "<draw:page><draw:g><draw:custom-shape>" + p("shape text") + "</draw:custom-shape>"
      "<draw:custom-shape><draw:enhanced-geometry><text:p>hidden</text:p></draw:enhanced-geometry></draw:custom-shape></draw:g>" +
      frame("", box(p("caption")) + "<draw:image xlink:href=\"https://example.org/p.png\"/><svg:title>pic</svg:title>") +
      "</draw:page>";
  Pkg pkg{"<office:presentation>" + pages + "</office:presentation>", ""};
  pkg.more = {{"Pictures/preview.svm", "VCLMTF"}};
  // The table's preview picture is not kept.
  auto doc = dozavu::formats::odf::parse(make(pkg));
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->assets.empty());
  // The table's only row is written as a body row under a blank header, because Markdown tables
  // need a header line. The remote picture stays a link and adds no asset.
  EXPECT_EQ(md(make(pkg)),
            "## Big Deal\n\nsub\n\nbody\n\n|  |  |\n| --- | --- |\n| k | v |\n\n> say this\n>\n> and that\n\n"
            "shape text\n\ncaption\n\n![pic](https://example.org/p.png)\n");
}

TEST(DozavuOdf, BodyChoiceAndOptionalParts) {
  // Text wins over a spreadsheet in the same body; no manifest and no styles part is fine.
  Pkg both{"<office:text>" + p("words") + "</office:text><office:spreadsheet/>", ""};
  EXPECT_EQ(md(make(both)), "words\n");
  // A damaged styles part only loses the styles.
  Pkg damaged{"<office:text>" + p("still here") + "</office:text>", ""};
  damaged.more = {{"styles.xml", "<office:document-styles><unclosed"}};
  EXPECT_EQ(md(make(damaged)), "still here\n");
  // A style cycle met by the walk ends the conversion.
  auto r = dozavu::to_markdown_bytes(
      odt(p("x", " text:style-name=\"A\""), style("paragraph", "A", "", "B") + style("paragraph", "B", "", "A")),
      dozavu::Format::Odt);
  // Unlike the damaged part above, this is an error and not a lost style: looking up A for the
  // paragraph goes to B and back to A.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Malformed);
}
