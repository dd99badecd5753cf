/*
 * Checks the reading half of the file tools at two levels. The first tests hand strings straight
 * to file_read_lines and file_toc, which pins down the page format, the footers and the limits
 * without a disk. The rest build files in the fixture's temporary folder and read them through a
 * tool handle, so that paths, the guard, document conversion and the conversion cache take part
 * too. Some of these compare a page read from disk with the page made from the same text in
 * memory. Tests that may read a PDF set the extractor program before their first read.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <zip.h>

#include <thread>

#include "file_tools_fixture.hpp"
#include "dozavu/formats/pdf/pdf.hpp"
#include "tools/files.hpp"

using namespace file_tools_test;
using tools::files::file_read_lines;
using tools::files::file_toc;

namespace {

std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

class ReadTools : public WorkFolder {};

// A ZIP archive whose entries are stored uncompressed.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // CRC-32 worked out bit by bit, without a table. `0u - (c & 1u)` is all ones when the low bit is
  // set and zero otherwise, so the polynomial is mixed in only for a set bit.
  auto crc32 = [](const std::string& data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  // Appends the low `bytes` bytes of `v`, lowest first, as ZIP wants its numbers: 0x04034b50 in 4
  // bytes comes out as 50 4B 03 04, which starts with "PK".
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  std::string out, central;
  for (auto& [name, data] : entries) {
    // The offset must be taken before this entry's header is appended, because the central
    // directory has to point at the header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size()), crc = crc32(data), size = static_cast<uint32_t>(data.size());
    // The local header is 30 fixed bytes, then the name and the data. A method field of 0 means
    // stored, so the compressed and the uncompressed size are the same number, written twice.
    le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2);
    le(out, crc, 4), le(out, size, 4), le(out, size, 4), le(out, static_cast<uint32_t>(name.size()), 2), le(out, 0, 2);
    out += name + data;
    // The matching central record goes to a separate string, since these records must follow the
    // last entry's data. It repeats the CRC, sizes and name length and ends its fixed part with
    // the offset.
    le(central, 0x02014b50, 4), le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0, 2), le(central, crc, 4), le(central, size, 4), le(central, size, 4);
    le(central, static_cast<uint32_t>(name.size()), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
    central += name;
  }
  // The start of the central directory, read before `central` is appended; the end record below
  // needs it.
  const uint32_t at = static_cast<uint32_t>(out.size());
  out += central;
  // The end record gives the entry count twice, for this disk and for the whole archive, then the
  // directory's size and start. The closing 0 is the length of an absent comment.
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, static_cast<uint32_t>(entries.size()), 2);
  le(out, static_cast<uint32_t>(entries.size()), 2), le(out, static_cast<uint32_t>(central.size()), 4), le(out, at, 4);
  le(out, 0, 2);
  return out;
}

}  // namespace

TEST(FilePage, FootersAndRanges) {
  // Offset 1 is accepted on an empty text and gives only the footer, while offset 2 is already an
  // error.
  EXPECT_EQ(file_read_lines("", 1, 2000), "(End of file - total 0 lines)");
  EXPECT_EQ(file_read_lines("", 2, 2000), "Error: offset 2 is out of range for this file (0 lines)");
  EXPECT_EQ(file_read_lines("a\nb\n", 3, 10), "Error: offset 3 is out of range for this file (2 lines)");
  // Exactly `limit` lines: the end-of-file footer, not "Showing lines".
  EXPECT_EQ(file_read_lines("a\nb\nc\n", 1, 3), "1: a\n2: b\n3: c\n\n(End of file - total 3 lines)");
  // The next offset is the line after the last one shown: two lines from 2 are 2 and 3, so the
  // page continues at 4.
  EXPECT_EQ(file_read_lines("a\nb\nc\nd", 2, 2), "2: b\n3: c\n\n(Showing lines 2-3 of 4. Use offset=4 to continue.)");
  // A limit of 0 is taken as 1; CR before LF is dropped; a last line without LF is a line.
  EXPECT_EQ(file_read_lines("x\r\ny\r\nz", 1, 0), "1: x\n\n(Showing lines 1-1 of 3. Use offset=2 to continue.)");
  EXPECT_EQ(file_read_lines("x\r\ny\r\nz", 2, 5), "2: y\n3: z\n\n(End of file - total 3 lines)");
  // Trailing white space of the body goes before the footer.
  EXPECT_EQ(file_read_lines("a  \n\n", 1, 10), "1: a  \n2:\n\n(End of file - total 2 lines)");
}

TEST(FilePage, DefaultPageOf2001LinesAndLongLines) {
  // One line more than the limit, so that exactly one line is held back.
  std::string page = file_read_lines(numbered(1, 2001), 1, 2000);
  EXPECT_TRUE(page.starts_with("1: line 1\n"));
  EXPECT_NE(page.find("\n2000: line 2000\n\n(Showing lines 1-2000 of 2001. Use offset=2001 to continue.)"),
            std::string::npos);
  // The footer itself contains "2001", so the search includes the colon and the text of the line.
  EXPECT_EQ(page.find("2001: line"), std::string::npos);

  std::string long_line(2998, 'x');
  long_line = "é" + long_line + "é";  // 3000 characters, multi-byte at both ends
  // The cut counts characters, not bytes. The 2000 kept are one "é" and 1999 "x", which take 2001
  // bytes; a cut at 2000 bytes would keep one "x" fewer.
  std::string shown = file_read_lines(long_line + "\n", 1, 10);
  EXPECT_EQ(shown, "1: é" + std::string(1999, 'x') + "... (line truncated to 2000 chars)\n\n(End of file - total 1 lines)");
}

TEST(FilePage, ByteCapCountsLineTextsPlusOne) {
  // 51 lines of 1000 bytes take 51 * 1001 = 51,051 bytes; the 52nd would cross 51,200.
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text.append(1000, static_cast<char>('a' + i % 26));
    text += '\n';
  }
  // The "N: " prefixes are not counted. They would add 9 * 3 + 42 * 4 = 195 bytes for 51 lines,
  // and 51,246 would pass the cap one line earlier.
  std::string page = file_read_lines(text, 1, 2000);
  EXPECT_NE(page.find("\n51: "), std::string::npos);
  EXPECT_EQ(page.find("\n52: "), std::string::npos);
  EXPECT_TRUE(page.ends_with("\n\n(Output capped at 50 KB. Showing lines 1-51. Use offset=52 to continue.)"));
  // The remaining 9 lines cost 9 * 1001 = 9,009 bytes, so the cap is not reached and the plain end
  // footer returns.
  EXPECT_TRUE(file_read_lines(text, 52, 2000).ends_with("(End of file - total 60 lines)"));
}

TEST(FileToc, HeadingsAndDeclarations) {
  // Pairs of near misses: an indented "#" line is listed but an indented class is not, and seven
  // "#" are no heading. A lone "{" in the first column does get an entry.
  const std::string src =
      "# Title\n"
      "    # indented comment\n"
      "####### seven\n"
      "// comment fn x\n"
      "-- sql comment\n"
      "def run(self):\n"
      "fn main() {\n"
      "private static int x;\n"
      "public class A {\n"
      "    public class B {\n"
      "    callback(x);\n"
      "internal helper thing\n"
      "{\n"
      "pub(crate) fn y() {\n";
  // Entries lose their indentation but keep their line number in the file, right-aligned to six
  // columns. The last one has no line feed after it.
  EXPECT_EQ(file_toc(src),
            "Table of contents (14 lines, 8 entries).\n"
            "Use read_file with offset=<line> to jump to an entry; or workspace_search('<keyword>') to find a line "
            "when a symbol is not listed.\n"
            "     1  # Title\n"
            "     2  # indented comment\n"
            "     6  def run(self):\n"
            "     7  fn main() {\n"
            "     8  private static int x;\n"
            "     9  public class A {\n"
            "    13  {\n"
            "    14  pub(crate) fn y() {");
  EXPECT_EQ(file_toc(""),
            "Table of contents (0 lines, 0 entries).\nUse read_file with offset=<line> to jump to an entry; or "
            "workspace_search('<keyword>') to find a line when a symbol is not listed.");
}

TEST(FileToc, DeclarationsStopAt200ButHeadingsDoNot) {
  // 250 declarations and 10 headings make 260 lines, of which 200 + 10 = 210 are listed. The
  // headings come after the limit is used up, which shows that they are counted apart.
  std::string src = numbered(1, 250, "fn f");
  for (int i = 0; i < 10; ++i) src += "## part " + std::to_string(i) + "\n";
  std::string toc = file_toc(src);
  EXPECT_TRUE(toc.starts_with("Table of contents (260 lines, 210 entries)."));
  EXPECT_NE(toc.find("   200  fn f200"), std::string::npos);
  EXPECT_EQ(toc.find("fn f201"), std::string::npos);
  EXPECT_NE(toc.find("   260  ## part 9"), std::string::npos);
  // An entry's text is cut at 120 characters: the 9 of "function " and 111 of the "w".
  std::string wide = "function " + std::string(200, 'w') + "\n";
  EXPECT_TRUE(file_toc(wide).ends_with("     1  function " + std::string(111, 'w')));
}

TEST_F(ReadTools, ReadFileOnRealFiles) {
  auto t = handle();
  write_file(root / "notes/a.md", "# A\n\nbody\n");
  // The space after "2:" stays here, because only white space at the end of the whole body is
  // trimmed.
  EXPECT_EQ(t.read_file("notes/a.md"), "1: # A\n2: \n3: body\n\n(End of file - total 3 lines)");
  // An absolute path works like a relative one, and a limit that ends exactly on the last line
  // gives the end footer.
  EXPECT_EQ(t.read_file((root / "notes/a.md").string(), 3, 1), "3: body\n\n(End of file - total 3 lines)");
  EXPECT_TRUE(t.read_file("notes/a.md", 0, 0, true).ends_with("     1  # A"));
  EXPECT_EQ(t.read_file("  "),
            "Error: read_file was called with an empty `path` argument. Send the tool call again with a real file path.");
  EXPECT_EQ(t.read_file("notes"), "Error reading file: \"notes\" is a directory, not a file. Use list_directory(\"notes\") "
                                  "to see its contents.");
  EXPECT_TRUE(t.read_file("missing.txt").starts_with("Error reading file: No such file or directory"));
  // The length of 6 covers "ok", a line feed, the two bad bytes and a line feed. The valid first
  // line does not help: the whole file is refused.
  write_file(root / "bin.dat", std::string("ok\n\xff\xfe\n", 6));
  EXPECT_EQ(t.read_file("bin.dat"), "Error reading file: stream did not contain valid UTF-8");
  write_file(root / "crlf.txt", "a\r\nb\r\nc");
  EXPECT_EQ(t.read_file("crlf.txt"), "1: a\n2: b\n3: c\n\n(End of file - total 3 lines)");
}

TEST_F(ReadTools, GuardRefusesAndHidesSecrets) {
  auto t = handle();
  t.policy = guard::Policy::Confirm;
  t.guard = guard_from(R"({"paths": [{"pattern": "secret\\.txt$", "rule": "deny"}],
                          "secrets": [{"pattern": "sk-[A-Za-z0-9]{20,}", "name": "key"}]})");
  write_file(root / "secret.txt", "x\n");
  EXPECT_TRUE(t.read_file("secret.txt").starts_with("⛔ the guard refused reading"));
  // Listing a path that names a file goes through the same guard check as reading it.
  EXPECT_TRUE(t.list_directory("secret.txt").starts_with("⛔ the guard refused reading"));
  write_file(root / "env.txt", "KEY=sk-abcdefghijklmnopqrstuvwx\n");
  std::string shown = t.read_file("env.txt");
  // The value must be gone and a placeholder, which begins with the pattern's name, must stand in
  // its place after "KEY=".
  EXPECT_EQ(shown.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
  EXPECT_NE(shown.find("1: KEY=«key-"), std::string::npos);
}

// A file far larger than a page is paged while it is read: memory stays near the size of a
// read block, not the size of the file.
TEST_F(ReadTools, HugeFileIsReadWithBoundedMemory) {
  const off_t kSize = off_t(384) << 20;  // one line of 384 MiB of NUL bytes (a sparse file)
  {
    int fd = ::open((root / "huge.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way writes no data, so the test needs hardly any disk space.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    // The first of the 19 bytes is the line feed that ends the huge line, so the file has three
    // lines.
    ASSERT_EQ(::pwrite(fd, "\nsecond line\nthird\n", 19, kSize), 19);
    ::close(fd);
  }
  // Measured as the growth of the peak resident set over what the test program already had
  // (a sanitizer build starts with a couple of hundred MiB of its own).
  auto peak_kib = [] {
    // On Linux this value is in KiB, and it is a high-water mark that does not fall when memory is
    // released.
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  };
  const long before = peak_kib();
  auto t = handle();
  std::string page = t.read_file("huge.log", 2, 1);
  EXPECT_EQ(page, "2: second line\n\n(Showing lines 2-2 of 3. Use offset=3 to continue.)");
  std::string first = t.read_file("huge.log", 1, 1);
  // NUL is valid UTF-8, so the huge line is cut like ordinary text. The string is built with a
  // count because a literal would end at its first NUL.
  EXPECT_TRUE(first.starts_with("1: " + std::string(2000, '\0') + "... (line truncated to 2000 chars)"));
  EXPECT_LT(peak_kib() - before, 128 * 1024) << "growth of the peak resident set in KiB";  // far below 384 MiB
}

TEST_F(ReadTools, ReadDocument) {
  auto t = handle();
  write_file(root / "plain.txt", "hello\n");
  EXPECT_EQ(t.read_document("plain.txt"), "1: hello\n\n(End of file - total 1 lines)");
  EXPECT_EQ(t.read_document("nope.txt"), "Error reading document: file not found: nope.txt");
  // A folder is reported as not found here, unlike in read_file, which says that it is a
  // directory.
  EXPECT_EQ(t.read_document("."), "Error reading document: file not found: .");
  write_file(root / "raw.bin", "\xff\xfe");
  EXPECT_EQ(t.read_document("raw.bin"),
            "Error reading file: stream did not contain valid UTF-8 (fall back to read_file / run_bash if it is plain "
            "text)");
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  // The upper-case extension must still choose the converter.
  write_file(root / "report.DOCX",
             stored_zip({{"word/document.xml",
                          "<w:document " + w + "><w:body><w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>"
                          "Report</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">All </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>"
                          "done</w:t></w:r></w:p></w:body></w:document>"}}));
  // Outline level 0 becomes "# ". The second paragraph joins a plain run, whose trailing space is
  // kept by xml:space, with a bold one.
  EXPECT_EQ(t.read_document("report.DOCX"), "1: # Report\n2: \n3: All **done**\n\n(End of file - total 3 lines)");
  write_file(root / "broken.docx", "PK");
  EXPECT_TRUE(t.read_document("broken.docx").starts_with("Error converting document " + (root / "broken.docx").string()));
  // The first row becomes the table head and a rule is added below it, so two rows of CSV give
  // three lines.
  write_file(root / "scores.csv", "Name,Score\nAnn,31\n");
  EXPECT_EQ(t.read_document("scores.csv"),
            "1: | Name | Score |\n2: | --- | --- |\n3: | Ann | 31 |\n\n(End of file - total 3 lines)");
  // A real workbook converts through the tool.
  fs::copy_file(fs::path(TOOLS_CONVERTED_DIR) / "lo_sheet.xlsx.bin", root / "people.xlsx");
  EXPECT_EQ(t.read_document("people.xlsx", 1, 3),
            "1: | Name | City | Amount | Note |\n2: | --- | --- | --- | --- |\n3: | Zoë | Köln | 12.5 | plain |\n\n"
            "(Showing lines 1-3 of 6. Use offset=4 to continue.)");
  // A real deck and a real text document from LibreOffice convert through the tool.
  fs::copy_file(fs::path(TOOLS_OFFICE_DIR) / "lo_slides.pptx", root / "slides.pptx");
  EXPECT_EQ(t.read_document("slides.pptx", 1, 3),
            "1: ## **Annual plan**\n2: \n3: Team review\n\n(Showing lines 1-3 of 50. Use offset=4 to continue.)");
  fs::copy_file(fs::path(TOOLS_OFFICE_DIR) / "lo_outline.odt", root / "outline.odt");
  EXPECT_EQ(t.read_document("outline.odt", 1, 1), "1: # 1. Introduction\n\n(Showing lines 1-1 of 34. Use offset=2 to continue.)");
}

// A real PDF, written by LibreOffice, converts through the tool in the extractor child.
TEST_F(ReadTools, ReadDocumentConvertsAPdf) {
  const fs::path src = fs::path(TOOLS_PDF_DIR) / "lo_report.pdf";
  if (!fs::exists(src)) GTEST_SKIP() << "LibreOffice is not installed";
  // The extractor runs as a child process, so its program has to be known before the first PDF is
  // read.
  dozavu::formats::pdf::set_extractor_program(TOLVANE_BINARY);
  auto t = handle();
  fs::copy_file(src, root / "report.pdf");
  EXPECT_EQ(t.read_document("report.pdf", 1, 5),
            "1: # Quarterly report\n2: \n3: Sales grew in every region this quarter, led by the northern stores.\n4: \n"
            "5: ## Regional figures\n\n(Showing lines 1-5 of 30. Use offset=6 to continue.)");
}

// A document under a text name is converted when its bytes say what it is; text, and binary
// files no converter reads, are read as before.
TEST_F(ReadTools, ReadDocumentConvertsADocumentUnderAnotherName) {
  dozavu::formats::pdf::set_extractor_program(TOLVANE_BINARY);
  auto t = handle();
  struct Case {
    fs::path source;
    std::string named, as;  // the name the document is read under, and a copy under its own
  };
  std::vector<Case> cases = {{fs::path(TOOLS_OFFICE_DIR) / "lo_outline.docx", "notes.txt", "outline.docx"},
                             {fs::path(TOOLS_OFFICE_DIR) / "gnumeric_workbook.xlsx", "numbers", "numbers.xlsx"}};
  // The PDF may be absent; the other cases then still run, instead of the whole test being
  // skipped.
  if (fs::exists(fs::path(TOOLS_PDF_DIR) / "lo_report.pdf"))
    cases.push_back({fs::path(TOOLS_PDF_DIR) / "lo_report.pdf", "report.log", "report.pdf"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    fs::copy_file(c.source, root / c.named);
    fs::copy_file(c.source, root / c.as);
    const std::string page = t.read_document(c.named, 1, 4);
    // Checked first, because the same error under both names would satisfy the comparison below.
    EXPECT_FALSE(page.starts_with("Error")) << page;
    EXPECT_EQ(page, t.read_document(c.as, 1, 4));
  }
  // Text that mentions a signature is still text; a ZIP archive of no document kind and bytes
  // without any signature fail as before.
  write_file(root / "mentions.txt", "%PDF-1.7 is the header of a PDF\n");
  EXPECT_EQ(t.read_document("mentions.txt"), "1: %PDF-1.7 is the header of a PDF\n\n(End of file - total 1 lines)");
  write_file(root / "archive.dat", stored_zip({{"data/values.bin", "\xff\x00\x01"}}));
  write_file(root / "noise.dat", "\x01\x02\xff\xfe binary");
  for (const char* name : {"archive.dat", "noise.dat"})
    EXPECT_EQ(t.read_document(name),
              "Error reading file: stream did not contain valid UTF-8 (fall back to read_file / run_bash if it is "
              "plain text)")
        << name;
}

// A real EPUB package, written with libzip, converts through the tool.
TEST_F(ReadTools, ReadDocumentConvertsAnEpubBook) {
  auto t = handle();
  // The parts form a chain: the container names the package file, its spine refers to item c1, and
  // c1 names the chapter, relative to the package's own folder.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
       "<rootfile full-path=\"OPS/book.opf\"/></rootfiles></container>"},
      {"OPS/book.opf",
       "<package xmlns=\"http://www.idpf.org/2007/opf\"><metadata><title>Tales</title></metadata><manifest>"
       "<item id=\"c1\" href=\"c1.xhtml\"/></manifest><spine><itemref idref=\"c1\"/></spine></package>"},
      {"OPS/c1.xhtml",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><style>.k { font-weight: bold }</style></head>"
       "<body><h2>One</h2><p>Once <span class=\"k\">upon</span> a time.</p></body></html>"},
  };
  int err = 0;
  zip_t* za = zip_open((root / "tales.epub").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(za);
  // With a last argument of 0 libzip neither copies nor frees the buffer, so `parts` must stay
  // alive and unchanged until zip_close.
  for (const auto& [name, data] : parts)
    zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  // The archive is written only at this call, so it has to succeed before the tool reads the file.
  ASSERT_EQ(zip_close(za), 0);
  // The book title becomes the top heading, and "upon" is bold only through the style sheet's
  // class, as no bold tag is used.
  EXPECT_EQ(t.read_document("tales.epub"),
            "1: # Tales\n2: \n3: ## One\n4: \n5: Once **upon** a time.\n\n(End of file - total 5 lines)");
}

TEST_F(ReadTools, ReadDocumentPagesFromTheCacheUntilTheFileChanges) {
  auto t = handle();
  fs::path doc = root / "book.epub";
  // These bytes are no EPUB, so a page with book text can come only from the cache entry planted
  // below.
  write_file(doc, "binary");
  auto& cache = tools::files::doc_cache();
  {
    // The entries are guarded by this mutex. The block releases it before read_document is called,
    // which uses the same cache.
    std::lock_guard lock(cache.mu);
    cache.entries[doc] = tools::files::DocCacheEntry{"# Book\n\nchapter one\n", fs::last_write_time(doc)};
  }
  // The limit of 0 stands for the default page size here, not for one line.
  EXPECT_EQ(t.read_document("book.epub", 3, 0), "3: chapter one\n\n(End of file - total 3 lines)");
  EXPECT_TRUE(t.read_document("book.epub", 0, 0, true).ends_with("     1  # Book"));
  // A new modification time means a new conversion (which, without a converter, fails).
  fs::last_write_time(doc, fs::last_write_time(doc) + std::chrono::seconds(5));
  // The entry is still in the cache, but its stored time no longer matches the file's, so the tool
  // tries the real conversion.
  EXPECT_TRUE(t.read_document("book.epub").starts_with("Error converting document "));
}

TEST_F(ReadTools, ListDirectory) {
  auto t = handle();
  write_file(root / "d/b", "");
  write_file(root / "d/a", "");
  fs::create_directories(root / "d/A");
  fs::create_directory_symlink(root / "d/A", root / "d/link");
  // Names sort by byte value, so "A" comes before "a". A folder gets a slash, but a link to a
  // folder does not.
  EXPECT_EQ(t.list_directory("d"), "A/\na\nb\nlink");
  fs::create_directories(root / "empty");
  EXPECT_EQ(t.list_directory("empty"), "(empty directory)");
  EXPECT_EQ(t.list_directory("d/a"), "File: " + (root / "d/a").string());
  EXPECT_EQ(t.list_directory("zzz"), "Path not found: zzz");
}

// A file of many read blocks pages exactly like the same text held whole.
TEST_F(ReadTools, PagingAcrossReadBlocks) {
  std::string text;
  for (int i = 1; i <= 200000; ++i) text += "row " + std::to_string(i) + " " + std::string(50, 'a' + i % 26) + "\n";
  // Makes sure that the text still spans more than one block if the block size is ever raised.
  ASSERT_GT(text.size(), tools::files::kReadBlockBytes + tools::files::kReadBlockBytes / 4);
  write_file(root / "rows.txt", text);
  auto t = handle();
  // With blocks of 8,388,608 bytes the first ends inside row 137,093. The offsets lie in the first
  // block, a little past that boundary, and at the end, where only two of the three lines exist.
  for (uint64_t offset : {uint64_t{1}, uint64_t{139800}, uint64_t{199999}})
    EXPECT_EQ(t.read_file("rows.txt", offset, 3), file_read_lines(text, offset, 3)) << offset;
  // read_file takes a limit of 0 as 2000, while file_read_lines takes it as 1, so the expected
  // side has to spell out 2000.
  EXPECT_EQ(t.read_file("rows.txt", 150000, 0), file_read_lines(text, 150000, 2000));
  EXPECT_EQ(t.read_file("rows.txt", 200001, 0), "Error: offset 200001 is out of range for this file (200000 lines)");
  EXPECT_EQ(t.read_file("rows.txt", 0, 0, true), file_toc(text));
}

// A secret of several lines that lies across the boundary of two read blocks is still hidden
// whole.
TEST_F(ReadTools, SecretAcrossReadBlocksIsHidden) {
  // 64-byte lines: the first read block ends exactly after line 131,072, the key's first line.
  const size_t kLines = tools::files::kReadBlockBytes / 64;
  std::string text;
  text.reserve(tools::files::kReadBlockBytes + 4096);
  for (size_t i = 1; i < kLines; ++i) {
    text.append(63, 'f');
    text += '\n';
  }
  // The marker is 19 characters long, so 44 "p", the marker and a line feed make 64 bytes again
  // and the block ends right after this line.
  text.append(63 - 19, 'p');
  text += "-----BEGIN KEY-----\n";
  text += "topsecretpayload\n-----END KEY-----\nafter\n";
  write_file(root / "big.pem", text);
  auto t = handle();
  // In the raw string "\\n" is JSON for the pattern's \n, so one match covers three lines and
  // neither block holds all of it.
  t.guard = guard_from(R"({"secrets": [{"pattern": "-----BEGIN KEY-----\\n[a-z]+\\n-----END KEY-----", "name": "pem"}]})");
  std::string page = t.read_file("big.pem", kLines - 1, 10);
  EXPECT_EQ(page.find("topsecretpayload"), std::string::npos) << page;
  // The placeholder starts where the secret did, after the 44 "p", and the text before it is
  // untouched.
  EXPECT_NE(page.find(std::to_string(kLines) + ": " + std::string(44, 'p') + "«pem-"), std::string::npos) << page;
  EXPECT_NE(page.find("after"), std::string::npos);
}

TEST_F(ReadTools, DefaultPageAndByteCapOnRealFiles) {
  write_file(root / "2001.txt", numbered(1, 2001));
  auto t = handle();
  EXPECT_TRUE(t.read_file("2001.txt").ends_with("2000: line 2000\n\n(Showing lines 1-2000 of 2001. Use offset=2001 to continue.)"));
  EXPECT_EQ(t.read_file("2001.txt", 2001), "2001: line 2001\n\n(End of file - total 2001 lines)");
  std::string wide;
  for (int i = 1; i <= 100; ++i) {  // lines of 1000 bytes
    wide += std::to_string(1000 + i);
    wide.append(995, '.');
    wide += '\n';
  }
  write_file(root / "wide.txt", wide);
  std::string page = t.read_file("wide.txt", 10);
  std::string last = "\n60: 1060";
  last.append(995, '.');
  last += "\n\n(Output capped at 50 KB. Showing lines 10-60. Use offset=61 to continue.)";
  EXPECT_TRUE(page.ends_with(last));
}
