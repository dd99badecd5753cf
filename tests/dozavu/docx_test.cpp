// The DOCX reader end to end: packages built in the test, converted to Markdown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "docx_builder.hpp"
#include "dozavu/dozavu.hpp"
#include "dozavu/formats/docx/docx.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "log_capture.hpp"

using namespace dozavu;
using docx_fixture::Docx;
using docx_fixture::p;

namespace {

// Returns an empty string when the conversion fails, so the caller's comparison fails too while
// the recorded failure carries the error text. EXPECT is used because the ASSERT macros return
// void and cannot stand in a function that returns a string.
std::string md(const Docx& d) {
  auto r = to_markdown_bytes(d.bytes(), Format::Docx);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : "";
}
// Counterpart of md for input that must be rejected: a conversion that succeeds is recorded as a
// failure and yields an empty string, which matches none of the expected messages.
std::string err(const std::string& bytes) {
  auto r = to_markdown_bytes(bytes, Format::Docx);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().display();
}
// An empty based leaves out the basedOn element, making a root style. inner is raw XML placed
// after it, so it can hold a name, paragraph properties and run properties together.
std::string style(const std::string& id, const std::string& inner, const std::string& based = "") {
  return "<w:style w:styleId=\"" + id + "\">" + (based.empty() ? "" : "<w:basedOn w:val=\"" + based + "\"/>") + inner +
         "</w:style>";
}
// inner and rpr are inserted as raw XML without escaping. The run properties go before the
// content, and the element is left out altogether when there are none.
std::string run(const std::string& inner, const std::string& rpr = "") {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + inner + "</w:r>";
}
// xml:space="preserve" keeps leading and trailing blanks, so adjoining runs such as "Intro " and
// "here" keep the space between them. Tests of blank trimming write a bare w:t instead.
std::string t(const std::string& s) { return "<w:t xml:space=\"preserve\">" + s + "</w:t>"; }
// Unlike the fixture's p, which is given plain text here, this takes ready-made inline XML, so one
// paragraph can mix runs, fields, bookmarks and links.
std::string para(const std::string& inner, const std::string& ppr = "") {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + inner + "</w:p>";
}
// The result belongs inside paragraph properties: pass it as the ppr argument of p or para. id
// selects a w:num instance, not an abstract definition, and ilvl counts from 0.
std::string num_pr(int id, int ilvl) {
  return "<w:numPr><w:ilvl w:val=\"" + std::to_string(ilvl) + "\"/><w:numId w:val=\"" + std::to_string(id) +
         "\"/></w:numPr>";
}
// Instance 1 is a decimal list with two levels, labelled like "3." and "3.1."; instance 2 is a
// bullet list with level 0 defined. Tests rely on these ids, and on others such as 99 having no
// definition here. Further definitions can be appended to the returned string.
std::string decimal_numbering() {
  return "<w:abstractNum w:abstractNumId=\"0\">"
         "<w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl>"
         "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.%2.\"/></w:lvl>"
         "</w:abstractNum>"
         "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
         "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
         "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>";
}
// Builds a complete complex field: begin, instruction, separate, result, end, each marker in a run
// of its own. result_runs must already be whole runs. Tests of unfinished fields spell the markers
// out by hand, since this helper closes what it opens.
std::string fld(const std::string& instr, const std::string& result_runs) {
  return run("<w:fldChar w:fldCharType=\"begin\"/>") + run("<w:instrText>" + instr + "</w:instrText>") +
         run("<w:fldChar w:fldCharType=\"separate\"/>") + result_runs + run("<w:fldChar w:fldCharType=\"end\"/>");
}

}  // namespace

// Covers how styles, direct formatting and outline levels combine, and which paragraphs leave no
// output.
TEST(DocxReader, HeadingsEmphasisAndRuns) {
  Docx d;
  // H1 is bold as well as a heading, so the test can tell heading text, where that bold is not
  // written out, from a body paragraph that keeps the style's bold.
  d.styles = style("H1", "<w:name w:val=\"heading 1\"/><w:rPr><w:b/></w:rPr>") +
             style("Title", "<w:name w:val=\"Title\"/>") + style("Strong", "<w:rPr><w:b/></w:rPr>") +
             style("BoldPara", "<w:rPr><w:b/></w:rPr>");
  // Outline level 1 gives a level-two heading because the value counts from 0, while 9 turns the
  // heading from style H1 back into body text. In the blanks paragraph, the unpreserved " a "
  // shrinks to "a" and the blank-only run to nothing, so the two spaces before b come from the tab
  // and from the preserved " b ". The deleted run, the empty paragraph and the heading holding
  // just a bookmark must all leave no trace.
  d.body = p("Report", "<w:pStyle w:val=\"Title\"/>") +
           para(run(t("Intro "), "<w:b/>") + run(t("here")), "<w:pStyle w:val=\"H1\"/>") +
           p("Level two", "<w:outlineLvl w:val=\"1\"/>") +
           p("Not a heading", "<w:pStyle w:val=\"H1\"/><w:outlineLvl w:val=\"9\"/>") +
           para(run(t("x"), "<w:rStyle w:val=\"Strong\"/>") + run(t(" y"), "<w:b w:val=\"0\"/>") +
                    run(t(" z"), "<w:b/>") + run(t(" w")),
                "<w:pStyle w:val=\"BoldPara\"/>") +
           para(run("<w:t> a </w:t>") + run("<w:tab/>") + run("<w:t>   </w:t>") + run("<w:t xml:space=\"preserve\"> b </w:t>") +
                run("<w:br w:type=\"page\"/>") + run(t("c"), "<w:i/><w:strike/>")) +
           para(run(t("kept")) + "<w:ins>" + run(t(" inserted")) + "</w:ins><w:del>" +
                run("<w:delText>gone</w:delText>") + "</w:del>") +
           para("") + para("<w:bookmarkStart w:id=\"1\" w:name=\"only\"/>", "<w:pStyle w:val=\"H1\"/>") +
           para("<w:sdt><w:sdtContent>" + run(t("in control")) + "</w:sdtContent></w:sdt>");
  // In the bold-style paragraph the blank before z ends up outside the asterisks, since Markdown
  // does not open emphasis before a space. The z and w runs share one pair of markers although one
  // is bold directly and the other through the paragraph style.
  EXPECT_EQ(md(d),
            "# Report\n\n"
            "# Intro here\n\n"
            "## Level two\n\n"
            "**Not a heading**\n\n"  // a body paragraph in a bold style
            "x y **z w**\n\n"        // style XOR style, direct off, direct on, paragraph style
            "a  b \\\n~~*c*~~\n\n"
            "kept inserted\n\n"
            "in control\n");
}

// Covers links written as elements, complex fields and simple fields, then note references, each
// with a damaged or incomplete variant beside the good one.
TEST(DocxReader, FieldsLinksBookmarksAndNotes) {
  Docx d;
  d.document_rels = docx_fixture::rel("rIdL", "hyperlink", "https://example.com/a", true);
  // The anchor wins over the unknown relationship id, and _Toc1 resolves to the heading's slug. A
  // hyperlink without a target keeps its text. A field that never reaches its separator swallows
  // what follows, so "lost" disappears; one that has a separator but no end still shows its
  // result, "7". The last reference has no id and must produce no marker.
  d.body =
      para("<w:bookmarkStart w:id=\"0\" w:name=\"_Toc1\"/><w:bookmarkStart w:id=\"1\" w:name=\"_GoBack\"/>" +
               run(t("Intro")),
           "<w:outlineLvl w:val=\"0\"/>") +
      para("<w:hyperlink w:anchor=\"_Toc1\" r:id=\"rIdMissing\">" + run(t("Intro")) + "</w:hyperlink>") +
      para("<w:hyperlink r:id=\"rIdL\">" + run(t("site")) + "</w:hyperlink>" + run(t(" and ")) + "<w:hyperlink>" + run(t("plain")) +
           "</w:hyperlink>") +
      para(fld(" HYPERLINK \"https://example.org/\" ", run(t("field link"))) + run(t(" after"))) +
      para(run(t("begin only ")) + run("<w:fldChar w:fldCharType=\"begin\"/>") + run(t("lost"))) +
      para(run("<w:fldChar w:fldCharType=\"begin\"/>") + run("<w:instrText>PAGE</w:instrText>") +
           run("<w:fldChar w:fldCharType=\"separate\"/>") + run(t("7"))) +
      para("<w:fldSimple w:instr=\"HYPERLINK \\l &quot;_Toc1&quot;\">" + run(t("simple")) + "</w:fldSimple>") +
      para(run(t("Note")) + run("<w:footnoteReference w:id=\"1\"/>") + run("<w:endnoteReference w:id=\"2\"/>") +
           run("<w:footnoteReference/>"));
  // The two separator entries are not notes and must be dropped, as must the entry without an id.
  // Note 3 has an id but no content, so it stays in the model with an empty block list.
  d.footnotes =
      "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>"
      "<w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p/></w:footnote>"
      "<w:footnote w:id=\"1\">" + p("First note.") + "</w:footnote>"
      "<w:footnote>" + p("No id.") + "</w:footnote>"
      "<w:footnote w:id=\"3\"></w:footnote>";
  d.endnotes = "<w:endnote w:id=\"2\">" + p("End note.") + "</w:endnote>";
  // The model is checked apart from the Markdown because the rendered text cannot show note 3,
  // which nothing cites.
  auto doc = formats::docx::parse(d.bytes());
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  // A fatal check, because the lines below index up to notes[2].
  ASSERT_EQ(doc->notes.size(), 3u);
  EXPECT_EQ(doc->notes[0].id, "fn1");
  EXPECT_EQ(doc->notes[1].id, "fn3");
  EXPECT_TRUE(doc->notes[1].blocks.empty());
  // Endnotes follow the footnotes in the list, and the prefixes fn and en keep a footnote and an
  // endnote with the same number apart.
  EXPECT_EQ(doc->notes[2].id, "en2");
  EXPECT_EQ(doc->notes[2].kind, model::NoteKind::Endnote);
  // Markers are numbered by citation: endnote 2 becomes the second marker because it is cited
  // second, not because of its own id.
  EXPECT_EQ(md(d),
            "# Intro\n\n"
            "[Intro](#intro)\n\n"
            "[site](https://example.com/a) and plain\n\n"
            "[field link](https://example.org/) after\n\n"
            "begin only\n\n"
            "7\n\n"
            "[simple](#intro)\n\n"
            "Note[^1][^2]\n\n"
            "[^1]: First note.\n\n"
            "[^2]: End note.\n");
}

// Shows that the counters belong to the numbering instance rather than to a run of adjacent
// paragraphs: headings, tables and notes in between do not reset them.
TEST(DocxReader, ListsContinueAcrossParagraphsTablesAndNotes) {
  Docx d;
  d.numbering = decimal_numbering();
  // ListPara supplies an instance but no level, so paragraphs using it can override either half
  // separately.
  d.styles = style("H", "<w:name w:val=\"heading 2\"/>") +
             style("ListPara", "<w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr>");
  // Instance 1 counts 1, 1.1, 2, 3 through the plain paragraph. The heading then takes 3.1, so the
  // ListPara paragraph, with its instance from the style and level 1 set directly, gets 3.2. numId
  // 0 cancels the style's list. Level 12 has no definition, so that item is nested but bears no
  // label.
  d.body = p("one", num_pr(1, 0)) + p("one.one", num_pr(1, 1)) + p("two", num_pr(1, 0)) + p("between") +
           p("three", num_pr(1, 0)) + p("dot", num_pr(2, 0)) +
           "<w:tbl><w:tr><w:tc>" + p("cell") + "</w:tc></w:tr></w:tbl>" +
           p("numbered heading", "<w:pStyle w:val=\"H\"/>" + num_pr(1, 1)) +
           p("undefined", num_pr(99, 0)) + p("no number", "<w:pStyle w:val=\"ListPara\"/><w:numPr><w:numId w:val=\"0\"/></w:numPr>") +
           p("from style at level 1", "<w:pStyle w:val=\"ListPara\"/><w:numPr><w:ilvl w:val=\"1\"/></w:numPr>") +
           p("deep", num_pr(1, 12)) + para(run(t("ref")) + run("<w:footnoteReference w:id=\"1\"/>"));
  // The note uses instance 1 as well and is numbered after the body, so its item continues at 4
  // instead of starting again at 1.
  d.footnotes = "<w:footnote w:id=\"1\">" + p("in note", num_pr(1, 0)) + "</w:footnote>";
  // Must exist before the conversion so that the warning about instance 99 can be counted
  // afterwards.
  LogCapture logs;
  // A label such as 1.1. has no Markdown list syntax, so the item becomes a bullet with the label
  // written as text. The undefined instance falls back to an ordinary paragraph.
  EXPECT_EQ(md(d),
            "1. one\n\n"
            "   - 1.1. one.one\n\n"
            "2. two\n\n"
            "between\n\n"
            "3. three\n\n"
            "- dot\n\n"
            "|  |\n| --- |\n| cell |\n\n"
            "## 3.1. numbered heading\n\n"
            "undefined\n\n"
            "no number\n\n"
            "- 3.2. from style at level 1\n\n"
            "       - deep\n\n"
            "ref[^1]\n\n"
            "[^1]: 4. in note\n");
  // One paragraph refers to instance 99 and the document is converted once, hence exactly one
  // warning.
  EXPECT_EQ(logs.count("paragraph references undefined numbering instance 99"), 1u);
}

// Checks the grid twice: as Markdown, where merged areas turn into empty cells, and in the model,
// where the spans themselves are still visible.
TEST(DocxReader, TablesMergesHeadersAndNesting) {
  // text becomes a single paragraph in the cell. A cell that must hold something else, such as a
  // nested table, is written out by hand.
  auto tc = [](const std::string& text, const std::string& pr = "") {
    return "<w:tc>" + (pr.empty() ? "" : "<w:tcPr>" + pr + "</w:tcPr>") + p(text) + "</w:tc>";
  };
  auto tr = [](const std::string& cells, const std::string& pr = "") {
    return "<w:tr>" + (pr.empty() ? "" : "<w:trPr>" + pr + "</w:trPr>") + cells + "</w:tr>";
  };
  const std::string hdr = "<w:tblHeader/>";
  Docx d;
  // The second table is three columns wide in every row. Row one keeps "top", a continuation with
  // nothing above it, and folds h2 into h1 across two columns. Then comes one cell spanning three,
  // then two fillers plus one cell, and last a zero span counted as one, plus x and one filler.
  d.body =
      // vertical merge, two header rows
      "<w:tbl><w:tblPr/>" + tr(tc("Name") + tc("Value"), hdr) + tr(tc("unit") + tc("kg"), hdr) +
      tr(tc("A", "<w:vMerge w:val=\"restart\"/>") + tc("1")) + tr(tc("hidden", "<w:vMerge/>") + tc("2")) + "</w:tbl>" +
      // horizontal merge, gridSpan, gridBefore/After, a continuation with nothing above
      "<w:tbl>" + tr(tc("top", "<w:vMerge/>") + tc("h1") + tc("h2", "<w:hMerge w:val=\"continue\"/>")) +
      tr(tc("wide", "<w:gridSpan w:val=\"3\"/>")) + tr(tc("after two", ""), "<w:gridBefore w:val=\"2\"/>") +
      tr(tc("zero span", "<w:gridSpan w:val=\"0\"/>") + tc("x"), "<w:gridAfter w:val=\"1\"/>") + "</w:tbl>" +
      // nested table; header flag only on the second row counts nothing
      "<w:tbl>" + tr(tc("outer")) + tr("<w:tc><w:tbl>" + tr(tc("inner")) + tr(tc("cell")) + "</w:tbl></w:tc>", hdr) +
      "</w:tbl>" +
      // empty tables vanish
      "<w:tbl><w:tblPr/></w:tbl><w:tbl>" + tr("<w:tc><w:p/></w:tc>") + "</w:tbl>";
  // Text in a vertically continued cell is dropped, so "hidden" does not appear, whereas a
  // horizontally continued cell adds its text to its neighbour as "h1<br>h2". Markdown has room
  // for one header row, so the second one, "unit", is written as the first body row. The nested
  // table is flattened into its cell, one row per line break.
  EXPECT_EQ(md(d),
            "| Name | Value |\n| --- | --- |\n| unit | kg |\n| A | 1 |\n|  | 2 |\n\n"
            "|  |  |  |\n| --- | --- | --- |\n| top | h1<br>h2 |  |\n| wide |  |  |\n|  |  | after two |\n"
            "| zero span | x |  |\n\n"
            "| outer |\n| --- |\n| inner<br>cell |\n");
  // Parsed again for the model, since empty Markdown cells do not tell a covered position from a
  // cell that is merely empty.
  auto doc = formats::docx::parse(d.bytes());
  ASSERT_TRUE(doc.ok());
  const auto& merged = std::get<model::table::Table>(doc->blocks.at(0).v);
  // The restart cell records both rows it spans, while the position below it holds a Covered entry
  // so that later columns keep their index.
  EXPECT_EQ(std::get<model::table::Cell>(merged.rows[2][0]).row_span, 2u);
  EXPECT_TRUE(std::holds_alternative<model::table::Covered>(merged.rows[3][0]));
  EXPECT_EQ(merged.header_rows, 2u);
  const auto& spans = std::get<model::table::Table>(doc->blocks.at(1).v);
  EXPECT_EQ(std::get<model::table::Cell>(spans.rows[1][0]).col_span, 3u);
}

// Covers locating the main part and its companions inside the zip, and the error text when that
// fails.
TEST(DocxReader, PackageFrameFindsPartsAndExplainsFailures) {
  using docx_fixture::rel;
  using docx_fixture::rels;
  const std::string body = "<?xml version=\"1.0\"?><w:document" + docx_fixture::kNs + "><w:body>";
  const std::string styles = "<?xml version=\"1.0\"?><w:styles" + docx_fixture::kNs +
                             "><w:style w:styleId=\"T\"><w:name w:val=\"Title\"/></w:style></w:styles>";
  // Style T is a title only if styles.xml was found and read, so "# Main" against plain "Main" in
  // the results below reveals whether the lookup worked.
  const std::string titled = body + p("Main", "<w:pStyle w:val=\"T\"/>") + "</w:body></w:document>";
  // Folds failure into the returned text, so packages that convert and packages that do not can be
  // checked by the same comparison.
  auto convert = [](const std::vector<fixture::Entry>& e) {
    auto r = to_markdown_bytes(fixture::make_zip(e), Format::Docx);
    return r.ok() ? *r : "error: " + r.error().display();
  };
  // No package relationships: word/document.xml; an external officeDocument relationship is not followed.
  EXPECT_EQ(convert({{"word/document.xml", titled}}), "Main\n");
  // The external target is passed over and the default location is used, as if no relationship had
  // been there. There is no styles part in this package, hence the plain paragraph.
  EXPECT_EQ(convert({{"_rels/.rels", rels(rel("rId1", "officeDocument", "https://example.com/x.xml", true))},
                     {"word/document.xml", titled}}),
            "Main\n");
  // A main part elsewhere: its own relationships, and styles.xml next to it without a styles relationship.
  EXPECT_EQ(convert({{"_rels/.rels", rels(rel("rId1", "officeDocument", "/word/document2.xml"))},
                     {"word/document2.xml", titled},
                     {"word/styles.xml", styles}}),
            "# Main\n");
  // Byte-wise smallest Id wins: rId10 before rId2.
  EXPECT_EQ(convert({{"_rels/.rels", rels(rel("rId2", "officeDocument", "word/b.xml") +
                                          rel("rId10", "officeDocument", "word/a.xml"))},
                     {"word/a.xml", body + p("from a") + "</w:body></w:document>"},
                     {"word/b.xml", body + p("from b") + "</w:body></w:document>"}}),
            "from a\n");
  {
    // %2e is a percent-encoded dot, so the target means ../../evil.xml. Seen from the word folder,
    // the first step reaches the package root and the second would leave it. The reader warns and
    // falls back to the styles.xml beside the main part, so the heading still appears.
    LogCapture logs;
    EXPECT_EQ(convert({{"_rels/.rels", rels(rel("rId1", "officeDocument", "word/document.xml"))},
                       {"word/_rels/document.xml.rels", rels(rel("rId1", "styles", "%2e%2e/%2e%2e/evil.xml"))},
                       {"word/document.xml", titled},
                       {"word/styles.xml", styles}}),
              "# Main\n");
    // The searched text stops after the colon and leaves out the reason that follows it, so the
    // wording of that reason can change.
    EXPECT_EQ(logs.count("skipping unresolvable related-part target \"%2e%2e/%2e%2e/evil.xml\": "), 1u);
  }
  // An empty body is a valid document and gives an empty string; a document element with no body
  // at all, as in the next case, is an error.
  EXPECT_EQ(convert({{"word/document.xml", body + "</w:body></w:document>"}}), "");
  EXPECT_EQ(convert({{"word/document.xml", "<?xml version=\"1.0\"?><w:document" + docx_fixture::kNs + "/>"},
                     {"word/footnotes.xml", "<w:footnotes" + docx_fixture::kNs + "/>"}}),
            "error: malformed document (word/document.xml): no document body");
  // The reader does not search for a likely main part under another name; the message gives the
  // default path it expected.
  EXPECT_EQ(convert({{"word/other.xml", titled}}), "error: missing required part: word/document.xml");

  // Both inputs are OLE containers rather than zips, and the stream names decide the message: a
  // WordDocument stream suggests the legacy format, while EncryptionInfo with EncryptedPackage
  // marks an encrypted document.
  EXPECT_EQ(err(fixture::make_ole({{"WordDocument", std::string(512, 'x')}})),
            "malformed document: OLE compound document where an OOXML package was expected (legacy binary format?)");
  EXPECT_EQ(err(fixture::make_ole({{"EncryptionInfo", std::string(64, 'x')}, {"EncryptedPackage", std::string(64, 'y')}})),
            "document is encrypted");
}

// Contrasts two policies: a corrupt optional part is skipped with a warning, but a cycle in styles
// or numbering rejects the whole document.
TEST(DocxReader, DamagedOptionalPartsAndStyleErrors) {
  Docx d;
  d.body = para(run(t("text")) + run("<w:footnoteReference w:id=\"1\"/>"));
  d.footnotes = "<w:footnote w:id=\"1\">" + p("note") + "</w:footnote>";
  // The same package with a footnotes part that is not XML.
  Docx broken = d;
  // Cleared so that the damaged part added through extra takes the place of the good notes; the
  // relationship has to be declared by hand to lead to it.
  broken.footnotes.clear();
  broken.document_rels = docx_fixture::rel("rF", "footnotes", "footnotes.xml");
  broken.extra.push_back({"word/footnotes.xml", "<w:footnotes" + docx_fixture::kNs + "><w:footnote"});
  {
    LogCapture logs;
    // The reference disappears together with its note, so the text is not left with a marker that
    // points nowhere.
    EXPECT_EQ(md(broken), "text\n");
    EXPECT_EQ(logs.count("skipping corrupt part word/footnotes.xml"), 1u);
  }
  // A is based on B and B on A. The message names A, the style that the paragraph uses.
  Docx cycle;
  cycle.styles = style("A", "", "B") + style("B", "", "A");
  cycle.body = p("first") + p("styled", "<w:pStyle w:val=\"A\"/>");
  EXPECT_EQ(err(cycle.bytes()), "malformed document: style inheritance cycle at \"A\"");
  // The shortest cycle, a style based on itself, this time reached through a run's style instead
  // of a paragraph's.
  Docx run_cycle;
  run_cycle.styles = style("C", "", "C");
  run_cycle.body = para(run(t("x"), "<w:rStyle w:val=\"C\"/>"));
  EXPECT_EQ(err(run_cycle.bytes()), "malformed document: style inheritance cycle at \"C\"");
  // The loop here runs through two parts: abstract 5 links to style L, L names instance 1, and
  // instance 1 points back to abstract 5. The paragraph uses neither the style nor the list, so
  // the error does not depend on a paragraph reaching the loop.
  Docx link_cycle;
  link_cycle.styles = style("L", "<w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr>");
  link_cycle.numbering = "<w:abstractNum w:abstractNumId=\"5\"><w:numStyleLink w:val=\"L\"/></w:abstractNum>"
                         "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"5\"/></w:num>";
  link_cycle.body = p("x");
  EXPECT_EQ(err(link_cycle.bytes()), "malformed document: numbering indirection cycle at abstract \"5\"");
}

// Converts the same content under both namespace families and demands identical Markdown, so the
// expected text is not spelled out a second time.
TEST(DocxReader, StrictNamespacesReadTheSame) {
  Docx d;
  d.numbering = decimal_numbering();
  d.styles = style("H", "<w:name w:val=\"heading 1\"/>");
  d.document_rels = docx_fixture::rel("rL", "hyperlink", "https://example.com/", true);
  d.body = p("Title", "<w:pStyle w:val=\"H\"/>") + p("item", num_pr(1, 0)) +
           para("<w:hyperlink r:id=\"rL\">" + run(t("link")) + "</w:hyperlink>" + run("<w:footnoteReference w:id=\"1\"/>")) +
           "<w:tbl><w:tr><w:tc>" + p("a") + "</w:tc><w:tc>" + p("b") + "</w:tc></w:tr></w:tbl>";
  d.footnotes = "<w:footnote w:id=\"1\">" + p("note") + "</w:footnote>";
  std::string transitional = md(d);
  // md returns an empty string on failure, and an empty baseline would make the final comparison
  // worthless, so the test stops here.
  ASSERT_NE(transitional, "");
  // Takes its argument by value and edits that copy, leaving the parts in d unchanged.
  auto strict = [](std::string s) {
    const std::pair<std::string, std::string> map[] = {
        {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", "http://purl.oclc.org/ooxml/wordprocessingml/main"},
        {"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
         "http://purl.oclc.org/ooxml/officeDocument/relationships"}};
    // The search resumes behind the inserted text, so a replacement is not scanned again. Matching
    // the URI as a prefix also converts longer ones that begin with it, such as relationship types
    // that add a final name.
    for (auto& [from, to] : map)
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  // Every part again with Strict URIs, package relationships included, notes in another folder.
  std::vector<fixture::Entry> parts = {
      {"_rels/.rels", strict(docx_fixture::rels(docx_fixture::rel("rId1", "officeDocument", "word/document.xml")))},
      {"word/document.xml", strict(d.document_xml())},
      {"word/_rels/document.xml.rels",
       strict(docx_fixture::rels(d.document_rels + docx_fixture::rel("s", "styles", "styles.xml") +
                                 docx_fixture::rel("n", "numbering", "numbering.xml") +
                                 docx_fixture::rel("f", "footnotes", "notes/fn.xml")))},
      {"word/styles.xml", strict("<w:styles" + docx_fixture::kNs + ">" + d.styles + "</w:styles>")},
      {"word/numbering.xml", strict("<w:numbering" + docx_fixture::kNs + ">" + d.numbering + "</w:numbering>")},
      {"word/notes/fn.xml", strict("<w:footnotes" + docx_fixture::kNs + ">" + d.footnotes + "</w:footnotes>")},
  };
  auto r = to_markdown_bytes(fixture::make_zip(parts), Format::Docx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, transitional);
}

// Covers content that sits inside a run without being text, including the fallbacks used when a
// picture's file is absent.
TEST(DocxReader, DrawingsTextBoxesObjectsAndPictures) {
  Docx d;
  // rGone names a part that is not added to the package, so both the object's preview and the two
  // pictures point at nothing.
  d.document_rels = docx_fixture::rel("rObj", "oleObject", "embeddings/obj.bin") +
                    docx_fixture::rel("rGone", "image", "media/missing.png");
  d.extra.push_back({"word/embeddings/obj.bin", "OLEBYTES"});
  // An empty descr omits the attribute, which differs from the blank-only description passed in
  // further down.
  auto drawing = [](const std::string& descr, const std::string& graphic) {
    return run("<w:drawing><wp:inline><wp:docPr id=\"1\" name=\"x\"" + (descr.empty() ? "" : " descr=\"" + descr + "\"") +
               "/><a:graphic><a:graphicData>" + graphic + "</a:graphicData></a:graphic></wp:inline></w:drawing>");
  };
  // Word stores a text box twice, in a modern and a legacy form. Reading both would duplicate the
  // text, so "fallback copy" must not show up in the result.
  const std::string box =
      "<mc:AlternateContent><mc:Choice Requires=\"wps\">" +
      drawing("not used", "<wps:wsp><wps:txbx><w:txbxContent>" + p("boxed one") + p("boxed two") +
                              "</w:txbxContent></wps:txbx></wps:wsp>") +
      "</mc:Choice><mc:Fallback>" + run("<w:pict><v:textbox><w:txbxContent>" + p("fallback copy") +
                                        "</w:txbxContent></v:textbox></w:pict>") +
      "</mc:Fallback></mc:AlternateContent>";
  // Has a missing preview picture but an existing embedded part, so the object can still be stored
  // and described.
  const std::string object = "<w:object><v:shape><v:imagedata r:id=\"rGone\"/></v:shape>"
                             "<o:OLEObject Type=\"Embed\" ProgID=\"Package\" r:id=\"rObj\"/></w:object>";
  d.body = para(run(t("before")) + box + run(t("after"))) +
           para(run(object) + run("<w:object><o:OLEObject Type=\"Embed\" r:id=\"rObj\"/></w:object>")) +
           para(drawing("A lost picture", "<pic:pic><pic:blipFill><a:blip r:embed=\"rGone\"/></pic:blipFill></pic:pic>")) +
           para(drawing("  ", "<pic:pic><pic:blipFill><a:blip r:embed=\"rGone\"/></pic:blipFill></pic:pic>"));
  auto doc = formats::docx::parse(d.bytes());
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  ASSERT_EQ(doc->assets.size(), 1u);  // one part, stored once
  EXPECT_EQ(doc->assets[0].key, "word/embeddings/obj.bin");
  EXPECT_EQ(doc->assets[0].data, "OLEBYTES");
  EXPECT_EQ(doc->assets[0].media_type, "application/vnd.ms-ole-object");
  // The box splits its host paragraph into "before" and "after", with the boxed paragraphs between
  // them. The two objects share a paragraph with no space between, so their texts run together;
  // without a ProgID the label is just "object". A missing picture leaves its description behind,
  // and a blank description leaves nothing.
  EXPECT_EQ(md(d),
            "before\n\nboxed one\n\nboxed two\n\nafter\n\n"
            "Embedded object: PackageEmbedded object: object\n\n"
            "A lost picture\n");
}

// Guards against small input that asks for a huge grid: the budget has to be charged for filler
// cells as well as for real ones.
TEST(DocxHostile, FillerCellsCountAgainstTheTableBudget) {
  // 400,000 rows that each ask for 1000 filler cells before and after: 800 million cells.
  std::string rows;
  // Each row is 85 characters long, so 90 per row reserves enough for the whole string without
  // regrowth.
  rows.reserve(400'000 * 90);
  for (int k = 0; k < 400'000; ++k)
    rows += "<w:tr><w:trPr><w:gridBefore w:val=\"1000\"/><w:gridAfter w:val=\"1000\"/></w:trPr></w:tr>";
  Docx d;
  d.body = "<w:tbl>" + rows + "</w:tbl>";
  // Started after the input is built. The interval therefore covers packaging, by d.bytes(), and
  // the conversion.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(err(d.bytes()), "resource limit exceeded (max_expansion): table span expansion exceeds the content budget");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // Below the budget the fillers are ordinary empty cells.
  Docx small;
  small.body = "<w:tbl><w:tr><w:trPr><w:gridBefore w:val=\"2\"/></w:trPr><w:tc>" + p("x") +
               "</w:tc></w:tr><w:tr><w:trPr><w:gridBefore w:val=\"5000\"/></w:trPr><w:tc>" + p("y") +
               "</w:tc></w:tr></w:tbl>";
  auto doc = formats::docx::parse(small.bytes());
  ASSERT_TRUE(doc.ok());
  const auto& table = std::get<model::table::Table>(doc->blocks.at(0).v);
  EXPECT_EQ(table.rows[0].size(), 3u);
  // The requested 5000 fillers are capped at 1000, and the cell with y makes 1001. The first row
  // keeps its 3 cells, so the model does not pad short rows to the widest one.
  EXPECT_EQ(table.rows[1].size(), 1001u);
}

// Bounds below are generous: these runs take a few seconds on a loaded machine; a fault
// (quadratic copying, unbounded nesting) takes minutes or runs out of memory.
TEST(DocxHostile, DeeplyNestedHyperlinkFields) {
  // 200,000 HYPERLINK fields, each opened inside the previous one's result.
  std::string runs;
  const int n = 200'000;
  for (int k = 0; k < n; ++k)
    runs += "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>HYPERLINK \"https://e.com/" +
            std::to_string(k) + "\"</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>";
  runs += run(t("deep"));
  // The end markers follow in one block, closing the fields from the innermost outwards.
  for (int k = 0; k < n; ++k) runs += "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  Docx d;
  d.body = "<w:p>" + runs + "</w:p>";
  auto t0 = std::chrono::steady_clock::now();
  auto out = md(d);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_NE(out.find("deep"), std::string::npos);
  // The addresses alone would take 200,000 times at least 14 characters, or 2.8 MB, so this bound
  // shows that the nested links are not all written out, while the check above shows that the text
  // survives.
  EXPECT_LT(out.size(), 10'000u);
}

// Each note is reachable only through the one before it, so code that recursed per citation would
// go 300,000 calls deep. The last note cites an id that does not exist.
TEST(DocxHostile, FootnotesEachCitingTheNext) {
  const int n = 300'000;
  std::string notes;
  // An entry with two six-digit ids is 97 characters long, so 120 each is ample.
  notes.reserve(n * 120);
  for (int k = 1; k <= n; ++k)
    notes += "<w:footnote w:id=\"" + std::to_string(k) + "\"><w:p><w:r><w:footnoteReference w:id=\"" +
             std::to_string(k + 1) + "\"/></w:r></w:p></w:footnote>";
  Docx d;
  d.body = para(run(t("start")) + run("<w:footnoteReference w:id=\"1\"/>"));
  d.footnotes = notes;
  auto t0 = std::chrono::steady_clock::now();
  auto doc = formats::docx::parse(d.bytes());
  ASSERT_TRUE(doc.ok());
  // Every defined note is in the model, though the body cites just the first, and the dangling
  // reference at the end adds none.
  EXPECT_EQ(doc->notes.size(), static_cast<size_t>(n));
  // Rendering is called separately on the parsed model and falls within the timed span, because
  // the renderer has to follow the same chain.
  auto out = render::markdown::document_to_markdown(*doc);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90));
  EXPECT_TRUE(out.starts_with("start[^1]"));
}

// Checks that resolved styles are reused and that a long legitimate chain is not mistaken for a
// cycle.
TEST(DocxHostile, EveryParagraphAndRunOnALongStyleChain) {
  // 100,000 styles in one basedOn chain, every paragraph and run using the deepest one.
  const int n = 100'000;
  std::string styles;
  // s0 is based on s1, s1 on s2 and so on up to s99999, which is the root and the one style with a
  // heading name.
  for (int k = 0; k < n; ++k)
    styles += style("s" + std::to_string(k), k == n - 1 ? "<w:name w:val=\"heading 3\"/>" : "",
                    k + 1 < n ? "s" + std::to_string(k + 1) : "");
  std::string body;
  // 2000 paragraphs with two style lookups each would take 400 million steps if every lookup
  // walked the 100,000 styles again.
  for (int k = 0; k < 2000; ++k) body += para(run(t("x"), "<w:rStyle w:val=\"s0\"/>"), "<w:pStyle w:val=\"s0\"/>");
  Docx d;
  d.styles = styles;
  d.body = body;
  auto t0 = std::chrono::steady_clock::now();
  auto doc = formats::docx::parse(d.bytes());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  ASSERT_TRUE(doc.ok());
  // The level comes from the root's name, so it proves that inheritance reached the far end of the
  // chain.
  EXPECT_EQ(std::get<model::block::Heading>(doc->blocks.at(0).v).level, 3);
}

namespace {
// Builds a bar chart with a single series, always named "Sales". Each point is a category and its
// value, both as text placed in the cached data that the reader takes its table from.
std::string chart_part(const std::string& title, const std::vector<std::pair<std::string, std::string>>& points) {
  std::string cats, vals;
  // The same idx goes into both caches, which is what pairs a category with its value.
  for (size_t i = 0; i < points.size(); ++i) {
    cats += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + points[i].first + "</c:v></c:pt>";
    vals += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + points[i].second + "</c:v></c:pt>";
  }
  return "<?xml version=\"1.0\"?><c:chartSpace" + docx_fixture::kNs + "><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>" +
         title + "</a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea><c:barChart><c:ser><c:tx><c:strRef><c:strCache>"
         "<c:pt idx=\"0\"><c:v>Sales</c:v></c:pt></c:strCache></c:strRef></c:tx><c:cat><c:strRef><c:strCache>" + cats +
         "</c:strCache></c:strRef></c:cat><c:val><c:numRef><c:numCache>" + vals +
         "</c:numCache></c:numRef></c:val></c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>";
}
// The description "ignored" is a tripwire: it must not appear in the output, whether the chart is
// read or its part is corrupt. id has to be declared in the document's relationships.
std::string chart_drawing(const std::string& id) {
  return run("<w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Chart\" descr=\"ignored\"/><a:graphic><a:graphicData>"
             "<c:chart r:id=\"" + id + "\"/></a:graphicData></a:graphic></wp:inline></w:drawing>");
}
}  // namespace

// Sets a good chart beside a corrupt one and embedded pictures beside a linked one, to show what
// each leaves in the text and in the assets.
TEST(DocxReader, ChartsAndPictures) {
  Docx d;
  d.document_rels = docx_fixture::rel("rC", "chart", "charts/chart1.xml") +
                    docx_fixture::rel("rBad", "chart", "charts/bad.xml") +
                    docx_fixture::rel("rImg", "image", "media/image1.png") +
                    docx_fixture::rel("rExt", "image", "https://example.com/p.png", true);
  // The picture part is not a complete image; the test needs its bytes to be stored, not decoded.
  d.extra = {{"word/charts/chart1.xml", chart_part("Quarterly", {{"Q1", "10"}, {"Q2", "12"}})},
             {"word/charts/bad.xml", "<c:chartSpace><broken"},
             {"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data"}};
  auto pic = [](const std::string& descr, const std::string& blip) {
    return run("<w:drawing><wp:inline><wp:docPr id=\"2\" name=\"P\" descr=\"" + descr +
               "\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>" + blip +
               "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>");
  };
  d.body = para(run(t("Before chart")) + chart_drawing("rC") + run(t("after chart"))) +
           para(chart_drawing("rBad")) + para(pic("A red square", "<a:blip r:embed=\"rImg\"/>")) +
           para(pic("Linked", "<a:blip r:link=\"rExt\"/>")) + para(pic("Twice", "<a:blip r:embed=\"rImg\"/>"));
  LogCapture logs;
  auto doc = formats::docx::parse(d.bytes());
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  // One asset for two drawings of the same part. The linked picture and the charts add none.
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].key, "word/media/image1.png");
  EXPECT_EQ(logs.count("WARN dozavu::formats::docx::content: skipping corrupt chart part word/charts/bad.xml: "), 1u);
  // The chart breaks its paragraph in two and becomes a bold title with a table. The corrupt chart
  // leaves nothing. An embedded picture is written as its description, while the external one has
  // an address to show and becomes a Markdown image.
  EXPECT_EQ(md(d),
            "Before chart\n\n**Quarterly**\n\n|  | Sales |\n| --- | --- |\n| Q1 | 10 |\n| Q2 | 12 |\n\nafter chart\n\n"
            "A red square\n\n![Linked](https://example.com/p.png)\n\nTwice\n");
}

// The package itself is modest in size, since the chart is stored once; the cost lies in reading
// that part again for each citation, which would come to some 400 GB.
TEST(DocxHostile, ManyDrawingsCitingOneLargeChart) {
  // One chart part of ~4 MB cited by 100,000 drawings: each reparse spends the byte budget.
  std::string part = chart_part("Big", {{"a", "1"}, {"b", "2"}});
  // An XML comment adds bytes without changing the chart. The closing bracket in the search text
  // matters: without it the match would fall on the c:chartSpace element at the start.
  part.insert(part.find("<c:chart>"), "<!--" + std::string(4'000'000, 'x') + "-->");
  Docx d;
  d.document_rels = docx_fixture::rel("rC", "chart", "charts/chart1.xml");
  d.extra = {{"word/charts/chart1.xml", part}};
  std::string body;
  for (int k = 0; k < 100'000; ++k) body += "<w:p>" + chart_drawing("rC") + "</w:p>";
  d.body = body;
  auto t0 = std::chrono::steady_clock::now();
  auto r = formats::docx::parse(d.bytes());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // Checked fatally before error() is used below. Kind and limit are compared instead of the
  // message, to show that the byte budget was what stopped the run.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConvertError::Kind::ResourceLimit);
  EXPECT_EQ(r.error().limit, "max_total_bytes");
}

// The one test here on a file from a real writer rather than the fixture, so it can catch
// assumptions that the builder shares with the reader.
TEST(DocxConverted, PackageWrittenByPandoc) {
  // Made in the fixtures step from "# Title\n\nSome *text*." with the document title T.
  const std::filesystem::path file = std::filesystem::path(DOZAVU_CONVERTED_DIR) / "pandoc.docx.bin";
  // A machine without the generated file skips the test instead of failing it.
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "pandoc is not installed";
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // No format is given, so this also tests recognition of a DOCX from its bytes alone.
  auto r = to_markdown_bytes(bytes, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, "# T\n\n# Title\n\nSome *text*.\n");  // the Title style is a level-1 heading
}

// Relationship ids are local to a part. Here rImg means main.png in the body and note.png in the
// footnotes, so resolving the note through the document's table would pick the wrong picture.
TEST(DocxReader, NotesResolveTheirOwnRelationships) {
  auto pic = run("<w:drawing><wp:inline><wp:docPr id=\"1\" name=\"p\" descr=\"pic\"/><a:graphic><a:graphicData>"
                 "<pic:pic><pic:blipFill><a:blip r:embed=\"rImg\"/></pic:blipFill></pic:pic></a:graphicData>"
                 "</a:graphic></wp:inline></w:drawing>");
  Docx d;
  d.document_rels = docx_fixture::rel("rImg", "image", "media/main.png");
  d.body = para(pic + run("<w:footnoteReference w:id=\"1\"/>"));
  d.footnotes = "<w:footnote w:id=\"1\"><w:p>" + pic + "</w:p></w:footnote>";
  // The footnotes part gets a relationship file of its own, named after it as the package format
  // requires.
  d.extra = {{"word/_rels/footnotes.xml.rels", docx_fixture::rels(docx_fixture::rel("rImg", "image", "media/note.png"))},
             {"word/media/main.png", "main"},
             {"word/media/note.png", "note"}};
  auto doc = formats::docx::parse(d.bytes());
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  ASSERT_EQ(doc->assets.size(), 2u);  // body first, then the note
  EXPECT_EQ(doc->assets[0].key, "word/media/main.png");
  EXPECT_EQ(doc->assets[1].key, "word/media/note.png");
  const auto& note_para = std::get<model::block::Paragraph>(doc->notes.at(0).blocks.at(0).v);
  const auto& image = std::get<model::inline_::Image>(note_para.inlines.at(0).v);
  // asset is an index into doc->assets, so 1 is note.png, the second entry checked above.
  EXPECT_EQ(image.source->asset, 1u);
}

// Covers how list labels join heading text, and a heading paragraph whose content is a chart
// instead of text.
TEST(DocxReader, HeadingLabelsAndHeadingsWithoutText) {
  Docx d;
  // Adds instance 3, a decimal list with one level and a separate abstract definition, next to the
  // bullet list that instance 2 already provides.
  d.numbering = decimal_numbering() +
                "<w:abstractNum w:abstractNumId=\"2\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/>"
                "<w:lvlText w:val=\"%1.\"/></w:lvl></w:abstractNum><w:num w:numId=\"3\"><w:abstractNumId w:val=\"2\"/></w:num>";
  d.document_rels = docx_fixture::rel("rC", "chart", "charts/c.xml");
  d.extra = {{"word/charts/c.xml", chart_part("Only chart", {{"a", "1"}})}};
  const std::string h1 = "<w:outlineLvl w:val=\"0\"/>";
  d.body = p("plain label", h1 + num_pr(3, 0)) + p("second", h1 + num_pr(3, 0)) + p("bulleted", h1 + num_pr(2, 0)) +
           para(chart_drawing("rC"), h1);
  // A decimal label becomes part of the heading text, but a bullet is dropped because a heading
  // has no use for it. The last paragraph has no text, so no bare # line is written and the chart
  // stands alone.
  EXPECT_EQ(md(d),
            "# 1. plain label\n\n"
            "# 2. second\n\n"
            "# bulleted\n\n"
            "**Only chart**\n\n|  | Sales |\n| --- | --- |\n| a | 1 |\n");
}
