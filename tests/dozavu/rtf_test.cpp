/*
 * Checks the RTF reader stage by stage, from raw tokens to rendered Markdown. The lexer tests
 * print tokens as a compact string, then probe the scans that find destination groups, code pages
 * and font charsets. The table tests cover styles and list patterns, and the parser tests send
 * small documents through parse_ok, which returns the model, or md, which goes on to Markdown.
 * Where Markdown would hide a detail, such as an asset's bytes, the model is inspected instead.
 * The last tests use huge nesting to show that depth does not exhaust the call stack.
 */
#include <gtest/gtest.h>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/formats.hpp"
#include "dozavu/formats/rtf/lexer.hpp"
#include "dozavu/formats/rtf/rtf.hpp"
#include "dozavu/formats/rtf/tables.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "log_capture.hpp"

using namespace dozavu;
namespace rtf = dozavu::formats::rtf;
using rtf::lexer::Lexer;
using rtf::lexer::Token;

namespace {
// Tokens written compactly: "{" "}" "\name(param)" "sym:c" "hex:hh" "txt:c" "bin:data".
std::string tokens(std::string_view input) {
  // Pulls tokens until next_token returns nothing. A control word's number is printed whenever one
  // is present, so a parameter of 0 would show as (0) and a missing one as nothing.
  Lexer lx(input);
  std::string out;
  while (auto t = lx.next_token()) {
    if (!out.empty()) out += ' ';
    switch (t->kind) {
      case Token::Kind::GroupStart: out += "{"; break;
      case Token::Kind::GroupEnd: out += "}"; break;
      case Token::Kind::ControlWord:
        out += "\\" + std::string(t->name) + (t->param ? "(" + std::to_string(*t->param) + ")" : "");
        break;
      case Token::Kind::ControlSymbol: out += std::string("sym:") + char(t->byte); break;
      case Token::Kind::HexByte: {
        char buf[8];
        snprintf(buf, sizeof buf, "hex:%02x", t->byte);
        out += buf;
        break;
      }
      case Token::Kind::TextByte: out += std::string("txt:") + char(t->byte); break;
      case Token::Kind::Binary: out += "bin:" + std::string(t->name); break;
    }
  }
  return out;
}

// A failed parse records a non-fatal failure and yields an empty Document, so the caller keeps
// running and must check sizes before it indexes into the result.
model::Document parse_ok(const std::string& input) {
  auto d = rtf::parse(input);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().display());
  return d.ok() ? std::move(*d) : model::Document{};
}
std::string md(const std::string& input) { return render::markdown::document_to_markdown(parse_ok(input)); }
}  // namespace

TEST(RtfLexer, Tokens) {
  // One space after a control word is its delimiter and disappears; a second one is text.
  // Parameters beyond 32 bits are clamped, so 3000000000 becomes 2147483647, but the 20-digit one
  // is dropped altogether. A \' without hex digits turns into a text quote, while one cut off by
  // the end of input gives no token. \bin takes the stated count of raw bytes, or what is left if
  // fewer.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"\\par-x", "\\par txt:- txt:x"},
      {"\\li-720", "\\li(-720)"},
      {"\\fs24 text", "\\fs(24) txt:t txt:e txt:x txt:t"},
      {"\\fs24  t", "\\fs(24) txt:  txt:t"},
      {"\\li99999999999999999999 x", "\\li txt:x"},
      {"\\li3000000000", "\\li(2147483647)"},
      {"\\li-3000000000", "\\li(-2147483648)"},
      {"a\\'4", "txt:a"},
      {"\\'zz", "txt:' txt:z txt:z"},
      {"\\'E9\\'c0", "hex:e9 hex:c0"},
      {"\\bin5 ABCDEx", "bin:ABCDE txt:x"},
      {"\\bin x", "bin: txt:x"},
      {"\\bin100 abc", "bin:abc"},
      {"ab\r\ncd\t", "txt:a txt:b txt:c txt:d txt:\t"},
      {"{\\*\\x}\\\\\\{\\~\\", "{ sym:* \\x } sym:\\ sym:{ sym:~"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(tokens(in), want) << in;
}

TEST(RtfLexer, PreScans) {
  using rtf::lexer::destination_groups;
  // The result runs from after the keyword to the group's matching brace. The keyword has to come
  // first in its group, apart from \*; a group of the same name inside a match stays part of it,
  // and an unclosed group is left out.
  EXPECT_EQ(destination_groups("{\\*\\fonttbl{\\f0 Arial;}}", "fonttbl"), (std::vector<std::string_view>{"{\\f0 Arial;}"}));
  EXPECT_TRUE(destination_groups("{\\f1\\fonttbl x}", "fonttbl").empty());
  EXPECT_EQ(destination_groups("{\\a x{\\a y}}{\\a z}{\\a open", "a"), (std::vector<std::string_view>{"x{\\a y}", "z"}));

  EXPECT_FALSE(rtf::lexer::is_rtf(" {\\rtf1 x}"));
  EXPECT_FALSE(rtf::lexer::is_rtf("{\\RTF1 x}"));
  EXPECT_TRUE(rtf::lexer::is_rtf("{\\rtf"));
  auto not_rtf = rtf::parse("{\\RTF1 x}");
  ASSERT_FALSE(not_rtf.ok());
  EXPECT_EQ(not_rtf.error().display(), "malformed document: not an RTF file");

  using rtf::lexer::document_code_page;
  EXPECT_EQ(document_code_page("{\\rtf1\\ansicpg1250\\ansicpg1251}"), "windows-1250");
  EXPECT_EQ(document_code_page("{\\rtf1\\ansicpg0}"), "windows-1252");
  EXPECT_EQ(document_code_page("{\\rtf1\\ansicpg437}"), "windows-1252");
  EXPECT_EQ(document_code_page("{\\rtf1\\ansicpg932}"), "shift_jis");

  // The entry without an \f number is charged to the font before it, so font 1 moves from charset
  // 204 to 238 and ends as windows-1250. Charset 0 takes the code page passed in, here gbk.
  auto fonts = rtf::lexer::font_code_pages("{\\fonttbl{\\f1\\fcharset204 X;}{\\fcharset238 Y;}{\\f2\\fcharset0 Z;}}", "gbk");
  EXPECT_EQ(fonts.size(), 2u);
  EXPECT_EQ(fonts[1], "windows-1250");
  EXPECT_EQ(fonts[2], "gbk");
  EXPECT_TRUE(rtf::lexer::font_code_pages("{\\fonttbl{\\f\\fcharset204 X;}}", "windows-1252").empty());
}

TEST(RtfTables, StylesAndListPatterns) {
  LogCapture logs;
  // Style 2 inherits heading and bold from 1; 3 names a base that does not exist and keeps its own
  // settings. In 4 the \b stands before \s4 and does not count. Outline level 0 means heading 1,
  // level 9 means none. Styles 6 and 7 are based on each other, so following the chain must stop
  // by itself, with one warning for each.
  auto styles = rtf::tables::read_stylesheet(
      "{\\stylesheet{\\s1\\b\\outlinelevel0 heading 1;}{\\s2\\sbasedon1 sub;}{\\s3\\b0\\sbasedon222 x;}"
      "{\\b\\s4 y;}{\\s5\\outlinelevel9 z;}{\\s6\\sbasedon7 a;}{\\s7\\sbasedon6\\i b;}{\\cs9 char;}}");
  EXPECT_EQ(styles[1].heading, 1);
  EXPECT_EQ(styles[2].heading, 1);
  EXPECT_EQ(styles[2].delta.bold, true);
  EXPECT_EQ(styles[3].delta.bold, false);
  EXPECT_FALSE(styles[3].delta.italic);
  EXPECT_FALSE(styles[4].delta.bold);
  EXPECT_FALSE(styles[5].heading);
  EXPECT_EQ(styles[6].delta.italic, true);
  EXPECT_EQ(styles[7].delta.italic, true);
  EXPECT_FALSE(styles.contains(9));
  EXPECT_EQ(logs.count("style inheritance cycle at rtf style "), 2u);

  // Writes literals in square brackets and references to list levels, counted from 0, in angle
  // brackets.
  auto describe = [](const shared::numbering::NumberPattern& p) {
    std::string s;
    for (auto& t : p.texts) {
      if (auto* l = std::get_if<shared::numbering::Literal>(&t)) s += "[" + l->text + "]";
      else s += "<" + std::to_string(std::get<shared::numbering::LevelRef>(t).level) + ">";
    }
    return s;
  };
  using rtf::tables::build_pattern;
  // The first byte is the text's length, and the second argument lists the places of level
  // numbers, counted with that length byte as 0. Place 1 holds \x00, so it becomes level 0 and the
  // dot stays literal. The explicit size 3 is needed because a NUL would end a plain C string.
  EXPECT_EQ(describe(build_pattern(std::string("\x02\x00.", 3), "\x01", "windows-1252")), "<0>[.]");
  EXPECT_EQ(describe(build_pattern(std::string("\x02\x00.", 3), "", "windows-1252")), std::string("[\0.]", 4));
  EXPECT_EQ(describe(build_pattern(std::string("\x03\x00.\x01", 4), "\x01\x03", "windows-1252")), "<0>[.]<1>");
  // The length says 9 but one byte follows; that byte is still used, and C0 in windows-1251 is
  // U+0410.
  EXPECT_EQ(describe(build_pattern(std::string("\x09\xC0", 2), "", "windows-1251")), "[\xD0\x90]");

  // Lists are looked up by the override's \ls number, not by \listid. Override 2 names no list and
  // gets no entry. Override 3 points at the absent list 99, yet its own \lfolevel supplies level
  // 0.
  auto lists = rtf::tables::read_lists(
      "{\\*\\listtable{\\list\\listid5{\\listlevel\\levelnfc0\\levelstartat3{\\leveltext\\'02\\'00.;}{\\levelnumbers\\'01;}}"
      "{\\listlevel{\\leveltext\\'01x;}}{\\listlevel\\levelnfc23{\\leveltext\\'02\\'00.;}{\\levelnumbers\\'01;}}}}"
      "{\\*\\listoverridetable{\\listoverride\\listid5\\ls1}{\\listoverride\\ls2}"
      "{\\listoverride\\listid99\\ls3{\\lfolevel\\levelnfc4\\levelstartat2{\\leveltext\\'02\\'00);}{\\levelnumbers\\'01;}}}}",
      "windows-1252");
  ASSERT_TRUE(lists.contains(1));
  EXPECT_FALSE(lists.contains(2));
  EXPECT_EQ(lists[1][0].kind, model::list::MarkerKind::Decimal);
  EXPECT_EQ(lists[1][0].start, 3u);
  EXPECT_EQ(describe(lists[1][0].pattern), "<0>[.]");
  EXPECT_EQ(lists[1][1].kind, model::list::MarkerKind::Bullet);
  EXPECT_TRUE(lists[1][1].pattern.texts.empty());
  EXPECT_TRUE(lists[1][2].pattern.texts.empty());
  ASSERT_TRUE(lists.contains(3));
  EXPECT_EQ(lists[3][0].kind, model::list::MarkerKind::LowerAlpha);
  EXPECT_EQ(lists[3][0].start, 2u);
  EXPECT_EQ(describe(lists[3][0].pattern), "<0>[)]");
  EXPECT_EQ(lists[3][1].kind, model::list::MarkerKind::Bullet);
}

TEST(RtfParser, TextEmphasisAndCharacters) {
  const std::string fonts = "{\\fonttbl{\\f1\\fcharset238 X;}{\\f2\\fcharset128 J;}}";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"{\\rtf1 A\\b B\\b0 C}", "A**B**C\n"},
      {"{\\rtf1 {\\b A}B}", "**A**B\n"},
      {"{\\rtf1 {\\i\\strike x}\\plain y}", "~~*x*~~y\n"},
      {"{\\rtf1\\ansicpg1251 \\'c0}", "\xD0\x90\n"},
      {"{\\rtf1\\ansicpg1251 " + fonts + "\\f1\\'c0}", "\xC5\x94\n"},
      {"{\\rtf1 " + fonts + "\\f2\\'93\\'fa\\'96\\'7b}", "\xE6\x97\xA5\xE6\x9C\xAC\n"},
      {"{\\rtf1 \\u8364?x}", "\xE2\x82\xAC" "x\n"},
      {"{\\rtf1 \\uc2\\u8364??x}", "\xE2\x82\xAC" "x\n"},
      {"{\\rtf1 \\uc0\\u8364?}", "\xE2\x82\xAC?\n"},
      {"{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80\n"},
      {"{\\rtf1 \\u-4064?}", "\xEF\x80\xA0\n"},
      {"{\\rtf1 \\u55357?x}", "x\n"},
      {"{\\rtf1 \\u8364\\tab x}", "\xE2\x82\xAC" "x\n"},
      {"{\\rtf1 a{\\*\\unknowndest text}b}", "ab\n"},
      {"{\\rtf1 {\\*\\shppict text}}", "text\n"},
      {"{\\rtf1 {\\info{\\title T}}{\\header H}Body}", "Body\n"},
      {"{\\rtf1 a\\~b\\_c\\-d\\{e\\}\\\\}", "a b-cd{e}\\\\\n"},
      {"{\\rtf1 a\\emdash b\\ldblquote c\\rdblquote}", "a\xE2\x80\x94" "b\xE2\x80\x9C" "c\xE2\x80\x9D\n"},
      {"{\\rtf1 a\\line b}", "a\\\nb\n"},
      {"{\\rtf1 \\'ef\\'bb\\'bf\\'c3\\'a9}", "\xC3\xA9\n"},
      {"{\\rtf1 a\\bin3 xyzb}", "ab\n"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(md(in), want) << in;

  // A surplus closing brace does not end the reading, and a missing one does not lose the open
  // paragraph. Each of the two documents logs one warning.
  LogCapture logs;
  EXPECT_EQ(md("{\\rtf1 a}}b\\par c}"), "ab\n\nc\n");
  EXPECT_EQ(md("{\\rtf1 {a\\par b"), "a\n\nb\n");
  EXPECT_EQ(logs.count("recovered unbalanced rtf groups"), 2u);
}

TEST(RtfParser, HeadingsAndLists) {
  // The outer {\rtf1 group stays open here; each case ends with the brace that closes it.
  const std::string prelude =
      "{\\rtf1{\\stylesheet{\\s1\\b\\outlinelevel0 heading 1;}}"
      "{\\*\\listtable{\\list\\listid7{\\listlevel\\levelnfc0{\\leveltext\\'02\\'00.;}{\\levelnumbers\\'01;}}"
      "{\\listlevel\\levelnfc0{\\leveltext\\'04\\'00.\\'01.;}{\\levelnumbers\\'01\\'03;}}"
      "{\\listlevel\\levelnfc1\\levellegal{\\leveltext\\'04\\'01.\\'02.;}{\\levelnumbers\\'01\\'03;}}}"
      "{\\list\\listid8{\\listlevel\\levelnfc1{\\leveltext\\'02\\'00.;}{\\levelnumbers\\'01;}}"
      "{\\listlevel\\levelnfc0\\levellegal{\\leveltext\\'04\\'00.\\'01.;}{\\levelnumbers\\'01\\'03;}}}}"
      "{\\*\\listoverridetable{\\listoverride\\listid7\\ls1}{\\listoverride\\listid8\\ls2}}";
  // A deeper level restarts when its parent advances, hence 2.1 after 1.1, but an ordinary
  // paragraph between items does not reset the count. \levellegal makes the roman parent number
  // decimal: 1.1. and not I.1. With \pntext the written 3. sets the start, and the next item
  // counts on to 4. Bold that comes from the heading style adds no asterisks.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"\\ls1\\ilvl0 A\\par B\\par C\\par}", "1. A\n2. B\n3. C\n"},
      {"\\ls1 A\\par\\ilvl1 A1\\par\\ilvl0 B\\par\\ilvl1 B1\\par}",
       "1. A\n\n   - 1.1. A1\n\n2. B\n\n   - 2.1. B1\n"},
      {"\\ls2 I\\par\\ilvl1 x\\par}", "- I. I\n\n     - 1.1. x\n"},
      {"\\ls1 A\\par\\pard P\\par\\ls1 B\\par}", "1. A\n\nP\n\n2. B\n"},
      {"{\\pntext 3.\\tab}\\pndec Text\\par\\pndec More\\par}", "3. Text\n4. More\n"},
      {"{\\pntext\\'b7\\tab}\\pnlvlblt Dot\\par}", "- Dot\n"},
      {"{\\listtext (a)\\tab}Text\\par}", "- (a) Text\n"},
      {"\\ls9 Text\\par}", "- Text\n"},
      {"\\ls1 A\\par\\outlinelevel0 Head\\par\\pard after\\par}", "1. A\n\n# 2. Head\n\nafter\n"},
      {"\\s1 Bold heading {\\i it}\\par\\pard\\plain plain {\\b bold}\\par}", "# Bold heading *it*\n\nplain **bold**\n"},
      {"{\\*\\bkmkstart x} \\line \\par after\\par}", "after\n"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(md(prelude + in), want) << in;
  // An empty paragraph splits two runs of items into two lists; numbering carries on.
  auto split = parse_ok(prelude + "\\ls1 A\\par\\pard\\par\\ls1 B\\par}");
  ASSERT_EQ(split.blocks.size(), 2u);
  EXPECT_EQ(std::get<model::list::List>(split.blocks[1].v).items.size(), 1u);
  EXPECT_EQ(std::get<model::list::List>(split.blocks[1].v).start, 2u);
}

TEST(RtfParser, Tables) {
  // A cell marked \clmrg still has its own \cell in the text, which must be consumed: AB spans
  // columns 1 and 2, the second prints blank, and C stays in column 3.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"{\\rtf1\\trowd\\cellx1000\\cellx2000 A\\cell B\\cell\\row\\pard C\\par}",
       "|  |  |\n| --- | --- |\n| A | B |\n\nC\n"},
      {"{\\rtf1\\trowd\\cellx1000\\intbl A\\par B\\cell\\row}", "|  |\n| --- |\n| A<br>B |\n"},
      {"{\\rtf1\\intbl\\trowd\\cellx1000 A\\cell\\row\\trowd\\cellx1000 B\\cell", "| A |\n| --- |\n| B |\n"},
      {"{\\rtf1\\trowd\\cellx1000 A\\cell\\row\\trowd\\cellx1000 B\\cell}", "|  |\n| --- |\n| A |\n"},
      {"{\\rtf1\\trowd\\trhdr\\cellx500 H\\cell\\row\\trowd\\cellx500 D\\cell\\row}", "| H |\n| --- |\n| D |\n"},
      {"{\\rtf1\\trowd\\clmgf\\cellx1000\\clmrg\\cellx2000\\cellx3000 AB\\cell\\cell C\\cell\\row"
       "\\trowd\\cellx1000\\cellx2000\\cellx3000 1\\cell 2\\cell 3\\cell\\row}",
       "|  |  |  |\n| --- | --- | --- |\n| AB |  | C |\n| 1 | 2 | 3 |\n"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(md(in), want) << in;

  // A nested table lands in its outer cell after the cell's paragraphs.
  auto doc = parse_ok("{\\rtf1\\trowd\\cellx5000\\intbl X\\par\\itap2\\trowd\\cellx1000 N\\nestcell\\nestrow"
                      "\\itap1 Y\\cell\\row}");
  // N is at depth 2 through \itap2, and \itap1 returns to the outer cell. The cell's blocks are X,
  // Y and then the inner table, although the source has the table between them.
  ASSERT_EQ(doc.blocks.size(), 1u);
  auto& outer = std::get<model::table::Table>(doc.blocks[0].v);
  ASSERT_EQ(outer.rows.size(), 1u);
  auto& cell = std::get<model::table::Cell>(outer.rows[0][0]);
  ASSERT_EQ(cell.blocks.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<model::block::Paragraph>(cell.blocks[0].v));
  EXPECT_TRUE(std::holds_alternative<model::block::Paragraph>(cell.blocks[1].v));
  auto& inner = std::get<model::table::Table>(cell.blocks[2].v);
  EXPECT_EQ(model::inline_::inlines_to_plain_text(
                std::get<model::block::Paragraph>(std::get<model::table::Cell>(inner.rows[0][0]).blocks[0].v).inlines),
            "N");
}

TEST(RtfParser, FieldsNotesBookmarksPictures) {
  // \fldinst outside a \field group makes no link; its result text stays. A note's paragraphs are
  // joined by a hard line break, and an empty note leaves neither mark nor definition.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"https://example.com/\"}{\\fldrslt link text}}}",
       "[link text](https://example.com/)\n"},
      {"{\\rtf1 {\\*\\fldinst HYPERLINK x}{\\fldrslt shown}}", "shown\n"},
      {"{\\rtf1 A{\\footnote\\pard x\\par y}B}", "A[^1]B\n\n[^1]: x\\\n    y\n"},
      {"{\\rtf1 A{\\footnote }B}", "AB\n"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(md(in), want) << in;
  // Blanks around the bookmark name are trimmed, and \bkmkend adds no inline, which leaves the
  // anchor and the text.
  auto bookmark = parse_ok("{\\rtf1 {\\*\\bkmkstart  intro }Text{\\*\\bkmkend intro}}");
  auto& marked = std::get<model::block::Paragraph>(bookmark.blocks.at(0).v).inlines;
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(std::get<model::inline_::Anchor>(marked[0].v).id, "intro");
  auto endnote = parse_ok("{\\rtf1 A{\\footnote\\ftnalt z}}");
  ASSERT_EQ(endnote.notes.size(), 1u);
  EXPECT_EQ(endnote.notes[0].id, "rtf0");
  EXPECT_EQ(endnote.notes[0].kind, model::NoteKind::Endnote);

  LogCapture logs;
  // Seven pictures go in and five assets come out: the bitmap format is unsupported and the
  // \nonshppict copy is passed over without a warning. The inner \blipuid group is not picture
  // data, and an odd last hex digit is dropped, so abc gives the byte AB.
  auto doc = parse_ok(
      "{\\rtf1 {\\pict\\pngblip 89504e47 0d0a1a0a}{\\pict\\jpegblip\\bin4 ABCD}{\\pict\\dibitmap0 ffff}"
      "{\\pict\\pngblip{\\*\\blipuid 0123}abcd}{\\pict\\emfblip abc}"
      "{\\*\\shppict{\\pict\\pngblip 01}}{\\nonshppict{\\pict\\pngblip 02}}}");
  ASSERT_EQ(doc.assets.size(), 5u);
  EXPECT_EQ(doc.assets[0].key, "pict/0.png");
  EXPECT_EQ(doc.assets[0].media_type, "image/png");
  EXPECT_EQ(doc.assets[0].data, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(doc.assets[1].key, "pict/1.jpg");
  EXPECT_EQ(doc.assets[1].data, "ABCD");
  EXPECT_EQ(doc.assets[2].data, "\xAB\xCD");
  // Keys number the kept pictures only, so the skipped bitmap leaves no gap and the EMF is 3.
  EXPECT_EQ(doc.assets[3].key, "pict/3.emf");
  EXPECT_EQ(doc.assets[3].data, "\xAB");
  EXPECT_EQ(doc.assets[4].data, "\x01");
  EXPECT_EQ(logs.count("skipping picture in an unsupported format"), 1u);
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_EQ(std::get<model::block::Paragraph>(doc.blocks[0].v).inlines.size(), 5u);
}

TEST(RtfParser, DispatchAndHostileNesting) {
  for (auto f : {Format::Rtf, Format::Doc}) {
    auto out = to_markdown_bytes("{\\rtf1\\ansi {\\b Hi} there\\par}", f);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(*out, "**Hi** there\n");
  }

}

TEST(RtfParser, TenMillionNestedGroups) {
  // Ten million nested groups: the group stack lives on the heap, one small state per group.
  const size_t groups = 10'000'000;
  // About 20 MB of input; a parser recursing once per brace would overflow the call stack here.
  std::string deep = "{\\rtf1 " + std::string(groups, '{') + "x" + std::string(groups, '}') + "}";
  EXPECT_EQ(md(deep), "x\n");

}

TEST(RtfParser, NestedFieldsKeepLinksShallow) {
  // A million nested hyperlink fields: links stay at most 32 deep.
  const size_t fields = 1'000'000;
  std::string f = "{\\rtf1 ";
  for (size_t i = 0; i < fields; ++i) f += "{\\field{\\*\\fldinst HYPERLINK \"https://a.example/\"}{\\fldrslt ";
  f += "x";
  for (size_t i = 0; i < fields; ++i) f += "}}";
  f += "}";
  auto doc = parse_ok(f);
  ASSERT_EQ(doc.blocks.size(), 1u);
  size_t depth = 0;
  const std::vector<model::inline_::Inline>* level = &std::get<model::block::Paragraph>(doc.blocks[0].v).inlines;
  while (level->size() == 1 && std::holds_alternative<model::inline_::Link>((*level)[0].v)) {
    ++depth;
    level = &std::get<model::inline_::Link>((*level)[0].v).children;
  }
  // Links past the limit are dropped but their text is kept, so x is still found at the bottom.
  EXPECT_EQ(depth, 32u);
  EXPECT_EQ(model::inline_::inlines_to_plain_text(*level), "x");

}

TEST(RtfParser, MillionNestedFootnotes) {
  // A million nested footnotes convert and render.
  const size_t notes = 1'000'000;
  std::string n = "{\\rtf1 A";
  // Each note opens inside the one before it. A note holding nothing but another note's mark must
  // not be treated as empty, or the count below would fall short.
  for (size_t i = 0; i < notes; ++i) n += "{\\footnote ";
  n += "z" + std::string(notes, '}') + "}";
  auto nested = rtf::parse(n);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->notes.size(), notes);
  std::string text = render::markdown::document_to_markdown(std::move(*nested));
  EXPECT_TRUE(text.starts_with("A[^1]\n")) << text.substr(0, 40);
}
