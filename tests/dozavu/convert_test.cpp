/*
 * Checks conversion to Markdown end to end by comparing exact output and error text, first for
 * choosing the format and then for CSV details. The remaining tests feed very large or deeply
 * chained input to the CSV path, the note renderer and the list builder, where unbounded padding,
 * recursion or nesting would use up memory or stack.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/csv.hpp"
#include "dozavu/formats/formats.hpp"
#include "dozavu/formats/pdf/pdf.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "dozavu/shared/list.hpp"

namespace fs = std::filesystem;
using namespace dozavu;
namespace m = dozavu::model;

namespace {
std::string md_of_csv(std::string_view bytes) {
  auto r = to_markdown_bytes(bytes, Format::Csv);
  // A failure is recorded here and an empty string returned, so a case that expects "" still fails
  // when the conversion does.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : "";
}
m::block::Block para(std::vector<m::inline_::Inline> ins) { return m::block::paragraph(std::move(ins)); }
}  // namespace

TEST(DozavuEntry, RoutesByContentThenExtension) {
  struct Case { std::string name, bytes, expect; };
  // Needed by fake.docx, whose %PDF- start sends it to the PDF path. It is reset after the cases
  // so that later tests do not inherit it.
  dozavu::formats::pdf::set_extractor_program(TOLVANE_BINARY);
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = fs::temp_directory_path() / ("dozavu-entry-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A known signature beats the extension: the two .docx names end in the PDF and zip readers.
  // Plain text has none, so the extension decides, and .txt is refused.
  std::vector<Case> cases = {
      {"a.csv", "Name,Age\nAnn,31\nBob,27\n", "| Name | Age |\n| --- | --- |\n| Ann | 31 |\n| Bob | 27 |\n"},
      {"a.txt", "x,y\n", "unsupported input: unrecognized file content and extension: " + (dir / "a.txt").string()},
      {"fake.docx", "%PDF-1.7 stuff", "malformed document: invalid PDF structure"},
      {"b.docx", "PK\x03\x04 not really", "malformed document: not a readable zip archive: Not a zip archive"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    auto r = to_markdown(dir / c.name);
    EXPECT_EQ(r.ok() ? *r : r.error().display(), c.expect) << c.name;
  }
  auto missing = to_markdown(dir / "none.csv");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().display().starts_with("io error: "));
  fs::remove_all(dir);
  dozavu::formats::pdf::set_extractor_program({});

  auto unknown = to_markdown_bytes("plain words", std::nullopt);
  EXPECT_EQ(unknown.error().display(), "unsupported input: unrecognized file content: name the format explicitly");
  // Content wins over an explicitly named format too: the bytes are read as RTF.
  auto rtf_as_doc = to_markdown_bytes("{\\rtf1 x}", Format::Doc);
  ASSERT_TRUE(rtf_as_doc.ok());
  EXPECT_EQ(*rtf_as_doc, "x\n");
  EXPECT_EQ(formats::parse("x", Format::Pdf).error().display(),
            "unsupported input: PDF converts directly to Markdown; use to_markdown or to_markdown_bytes");
  // Extensions match in any case but without the dot, and a path that is only ".csv" counts as
  // having none.
  EXPECT_EQ(Format::from_extension("DocX"), Format::Docx);
  EXPECT_EQ(Format::from_extension("XLS"), Format::Spreadsheet);
  EXPECT_FALSE(Format::from_extension(".docx"));
  EXPECT_FALSE(Format::from_extension("dotx"));
  EXPECT_FALSE(Format::from_path(".csv"));
  EXPECT_EQ(ConvertError::malformed_part("word/document.xml", "no document body").display(),
            "malformed document (word/document.xml): no document body");
  EXPECT_EQ(ConvertError::malformed("x").display(), "malformed document: x");
}

TEST(DozavuCsv, DelimiterEncodingAndHeader) {
  EXPECT_EQ(formats::csv::sniff_delimiter("a;b;c\nd;e;f\n"), ';');
  // One of each per line is a tie, which the comma wins; it is also the answer when neither
  // occurs.
  EXPECT_EQ(formats::csv::sniff_delimiter("a,b;c\nd,e;f\n"), ',');
  EXPECT_EQ(formats::csv::sniff_delimiter("a\nb\n"), ',');
  EXPECT_EQ(md_of_csv("\xEF\xBB\xBFName,Age\nAnn,31\n"), "| Name | Age |\n| --- | --- |\n| Ann | 31 |\n");
  // The explicit length keeps the zero bytes: a 2-byte mark and four UTF-16 units make 10.
  EXPECT_EQ(md_of_csv(std::string("\xFF\xFEx\0,\0y\0\n\0", 10)), "|  |  |\n| --- | --- |\n| x | y |\n");
  EXPECT_EQ(md_of_csv("caf\xE9,b\n1,2\n"), "| café | b |\n| --- | --- |\n| 1 | 2 |\n");
  // A first row of numbers is taken as data, so a blank header is put above it.
  EXPECT_EQ(md_of_csv("1,2\n3,4\n"), "|  |  |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n");
  // Inside quotes a line break becomes a space and a doubled quote a single one. Blank lines and
  // the row of empty cells at the end are dropped.
  EXPECT_EQ(md_of_csv("a,\"b,\nc \"\"q\"\"\"\nd,e\n\n\n,\n"),
            "| a | b, c \"q\" |\n| --- | --- |\n| d | e |\n");
  EXPECT_EQ(md_of_csv(""), "");
}

TEST(DozavuMends, RaggedPaddingFailsFastWithTheContentBudget) {
  // 999,999 commas make a row of 1,000,000 cells. Padding a million one-cell rows to that width
  // would need about 10^12 cells from some 3 MB of input, so the budget must stop it before the
  // cells are built.
  std::string csv(1'000'000 - 1, ',');
  csv += '\n';
  for (int i = 0; i < 1'000'000; ++i) csv += "x\n";
  auto r = to_markdown_bytes(csv, Format::Csv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConvertError::Kind::ResourceLimit);
  EXPECT_EQ(r.error().limit, "max_expansion");
}

TEST(DozavuMends, NoteChainNumbersInOrderWithoutRecursion) {
  m::Document doc;
  const int n = 300'000;
  doc.blocks.push_back(para({m::inline_::text("start"), m::inline_::Inline{m::inline_::NoteRef{"fn0"}}}));
  for (int i = 0; i < n; ++i) {
    std::vector<m::inline_::Inline> ins{m::inline_::text("n" + std::to_string(i))};
    // Each note refers to the next and the last to none, so a renderer that followed references by
    // recursion would go 300,000 calls deep.
    if (i + 1 < n) ins.push_back(m::inline_::Inline{m::inline_::NoteRef{"fn" + std::to_string(i + 1)}});
    m::Note note{"fn" + std::to_string(i), {}, m::NoteKind::Footnote};
    note.blocks.push_back(para(std::move(ins)));
    doc.notes.push_back(std::move(note));
  }
  std::string md = render::markdown::document_to_markdown(doc);
  EXPECT_TRUE(md.starts_with("start[^1]\n\n[^1]: n0[^2]\n\n[^2]: n1[^3]\n\n"));
  EXPECT_TRUE(md.ends_with("[^300000]: n299999\n"));
}

TEST(DozavuMends, RisingLevelsNestSixteenDeep) {
  std::vector<shared::list::ListEntry> entries;
  // Each entry is one level deeper than the one before it.
  for (uint64_t lvl = 0; lvl < 200'000; ++lvl) {
    shared::list::ListEntry e;
    e.blocks.push_back(para({m::inline_::text("x")}));
    e.level = lvl;
    entries.push_back(std::move(e));
  }
  auto blocks = shared::list::build_lists(std::move(entries));
  ASSERT_EQ(blocks.size(), 1u);
  size_t depth = 0;
  const m::list::List* l = &std::get<m::list::List>(blocks[0].v);
  while (true) {
    ++depth;
    const auto& last = l->items.back().blocks;
    const m::list::List* next = nullptr;
    // Follows the list nested in the last item, the only place where a deeper level can hang here.
    for (const auto& b : last)
      if (auto* inner = std::get_if<m::list::List>(&b.v)) next = inner;
    if (!next) break;
    l = next;
  }
  EXPECT_EQ(depth, 16u);
  // Levels 0 to 14 leave one item in each of the 15 outer lists; the other 199,985 entries share
  // the sixteenth.
  EXPECT_EQ(l->items.size(), 200'000u - 15);
  std::string md = render::markdown::document_to_markdown(m::Document{std::move(blocks), {}, {}});
  // Indentation that grew with the level would make the output quadratic; capped nesting keeps it
  // below 40 bytes per item.
  EXPECT_LT(md.size(), 200'000u * 40);
}
