// EPUB books built in the test with libzip: the spine's chapters in order with their markers,
// links between chapters, images stored once, CSS-class emphasis from linked sheets, and the
// failures and skipped chapters of damaged books.
#include <gtest/gtest.h>

#include <chrono>

#include "builders.hpp"
#include "dozavu/dozavu.hpp"
#include "dozavu/formats/epub/epub.hpp"
#include "log_capture.hpp"
#include "zip_builder.hpp"

namespace m = dozavu::model;
using dozavu::ConvertError;

namespace {

// The rootfile elements are passed in as raw XML, so a case can leave out full-path or list two of
// them.
std::string container(const std::string& rootfiles) {
  return "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
         "<rootfiles>" + rootfiles + "</rootfiles></container>";
}
const std::string kContainer = container("<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>");

// The title argument is raw XML placed inside the metadata. A test can therefore give two titles,
// a blank one or none, and can write the element with the dc prefix or without it.
std::string opf(const std::string& title, const std::string& manifest, const std::string& spine) {
  return "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
         "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" + title + "</metadata><manifest>" + manifest +
         "</manifest><spine>" + spine + "</spine></package>";
}

std::string xhtml(const std::string& head, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + head +
         "</head><body>" + body + "</body></html>";
}

std::string item(const std::string& id, const std::string& href) {
  return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
}
// The extra attributes follow the closing quote directly, so they must bring their own leading
// space, as in the linear="no" use below.
std::string ref(const std::string& id, const std::string& extra = "") {
  return "<itemref idref=\"" + id + "\"" + extra + "/>";
}

dozavu::Result<m::Document> parse(const std::vector<fixture::Entry>& entries) {
  return dozavu::formats::epub::parse(fixture::make_zip(entries));
}

// An error is turned into text in its debug form, so that a table of cases can hold good and
// failing books in one expected string.
std::string markdown(const std::vector<fixture::Entry>& entries) {
  auto doc = parse(entries);
  if (!doc) return "error: " + doc.error().debug();
  return dozavu::render::markdown::document_to_markdown(*doc);
}

}  // namespace

TEST(Epub, ChaptersLinksStylesAndImages) {
  // Signature bytes followed by filler, not a real picture. The test later compares the stored
  // asset with this string byte for byte.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The stylesheet link is written "Alternate StyleSheet" to show that letter case and the extra
  // word do not stop it from applying. The icon link points at a sheet that would hide all
  // paragraphs if it were read. The links cover a fragment in another chapter, a whole chapter, a
  // fragment here, a bare "#", the web, and a document outside the spine.
  std::string a = xhtml(
      "<link rel=\"Alternate StyleSheet\" href=\"../css/book.css\"/><link rel=\"icon\" href=\"../css/hide.css\"/>"
      "<style>.u { text-decoration: line-through }</style>",
      "<h1 id=\"top\">One</h1><p class=\"em\">styled <span class=\"u\">gone</span></p>"
      "<p><a href=\"b.xhtml#s2\">s2</a> <a href=\"b.xhtml\">b</a> <a href=\"#top\">top</a> <a href=\"#\">self</a> "
      "<a href=\"https://example.org/x\">web</a> <a href=\"notes.xhtml\">notes</a></p>"
      "<p><img src=\"../img/pic.png\" alt=\"pic\"/><img src=\"data:image/png;base64,AAAA\" alt=\"d\"/>"
      "<img src=\"../img/none.png\" alt=\"none\"/></p>");
  // The second chapter shares the sheet and the picture with the first, which is what the checks
  // for a single asset and for emphasis in both chapters need.
  std::string b = xhtml("<link rel=\"stylesheet\" href=\"../css/book.css\"/>",
                        "<p id=\"s2\" class=\"em\">Two</p><p><img src=\"../img/pic.png\" alt=\"again\"/></p>");
  // The spine names a, then b as non-linear, then an unknown id, then an itemref without idref,
  // then a again. The two unusable entries are skipped, the non-linear chapter stays in its place,
  // and the repeated one is written twice. The manifest lists b twice without effect. The notes
  // document is in the manifest but not in the spine.
  auto doc = parse({
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml", kContainer},
      {"OEBPS/content.opf",
       opf("<dc:title>\n  My Book \n</dc:title><dc:title>Second</dc:title>",
           item("a", "text/a.xhtml") + item("b", "text/b.xhtml") + item("n", "text/notes.xhtml") + item("b", "text/b.xhtml"),
           ref("a") + ref("b", " linear=\"no\"") + ref("nothing") + "<itemref/>" + ref("a"))},
      {"OEBPS/text/a.xhtml", a},
      {"OEBPS/text/b.xhtml", b},
      {"OEBPS/text/notes.xhtml", xhtml("", "<p>n</p>")},
      {"OEBPS/css/book.css", ".em { font-style: italic }"},
      {"OEBPS/css/hide.css", "p { display: none }"},
      {"OEBPS/img/pic.png", png},
  });
  ASSERT_TRUE(doc.ok()) << doc.error().debug();

  // Title, then per chapter its marker paragraph (an anchor alone) and its blocks: a, b, a again.
  const auto& bs = doc->blocks;
  // One title, then a with its marker, heading and three paragraphs, then b with its marker and
  // two paragraphs, then a again. The fixed indexes below follow from this: a starts at 1 and 9, b
  // at 6.
  ASSERT_EQ(bs.size(), 1u + 5 + 3 + 5);
  auto* title = std::get_if<m::block::Heading>(&bs[0].v);
  ASSERT_TRUE(title);
  // The first of the two titles is used, with the line breaks and blanks around it trimmed.
  EXPECT_EQ(m::inline_::inlines_to_plain_text(title->inlines), "My Book");
  // Gives "?" when the block is not a lone anchor, so that a wrong index fails with a readable
  // difference instead of an exception.
  auto marker = [&](size_t k) {
    auto* p = std::get_if<m::block::Paragraph>(&bs[k].v);
    EXPECT_TRUE(p && p->inlines.size() == 1);
    auto* an = p ? std::get_if<m::inline_::Anchor>(&p->inlines[0].v) : nullptr;
    return an ? an->id : std::string("?");
  };
  EXPECT_EQ(marker(1), "OEBPS/text/a.xhtml");
  EXPECT_EQ(marker(6), "OEBPS/text/b.xhtml");
  EXPECT_EQ(marker(9), "OEBPS/text/a.xhtml");
  // Anchors are the chapter's archive path plus the id, so the same id in two chapters stays
  // distinct.
  EXPECT_EQ(std::get<m::block::Heading>(bs[2].v).anchor, "OEBPS/text/a.xhtml#top");

  // Links: spine chapters become internal anchors, everything else keeps its text.
  auto& links = std::get<m::block::Paragraph>(bs[4].v).inlines;
  std::vector<std::pair<m::inline_::LinkTarget::Kind, std::string>> got;
  for (auto& in : links)
    if (auto* l = std::get_if<m::inline_::Link>(&in.v)) got.emplace_back(l->target.kind, l->target.value);
  using K = m::inline_::LinkTarget::Kind;
  // In document order. The bare "#" means the chapter itself, so it gets the path without a
  // fragment. The notes link keeps its address as written, because no chapter in the output
  // carries its anchor.
  std::vector<std::pair<K, std::string>> want = {
      {K::Internal, "OEBPS/text/b.xhtml#s2"}, {K::Internal, "OEBPS/text/b.xhtml"}, {K::Internal, "OEBPS/text/a.xhtml#top"},
      {K::Internal, "OEBPS/text/a.xhtml"},    {K::Url, "https://example.org/x"},   {K::Relative, "notes.xhtml"}};
  EXPECT_EQ(got, want);
  // The anchor of b's paragraph is the same text the link names.
  auto& b_par = std::get<m::block::Paragraph>(bs[7].v).inlines;
  // The anchor comes before the paragraph's text, as its first inline.
  EXPECT_EQ(std::get<m::inline_::Anchor>(b_par[0].v).id, "OEBPS/text/b.xhtml#s2");

  // One asset for the image both chapters use; a data URI stays a URL; a missing part is alt only.
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].media_type, "image/png");
  EXPECT_EQ(doc->assets[0].data, png);
  auto& imgs = std::get<m::block::Paragraph>(bs[5].v).inlines;
  ASSERT_EQ(imgs.size(), 3u);
  EXPECT_EQ(std::get<m::inline_::Image>(imgs[0].v).source->kind, m::inline_::ImageSource::Kind::Asset);
  EXPECT_EQ(std::get<m::inline_::Image>(imgs[1].v).source->url, "data:image/png;base64,AAAA");
  EXPECT_FALSE(std::get<m::inline_::Image>(imgs[2].v).source);
  auto& again = std::get<m::block::Paragraph>(bs[8].v).inlines;
  EXPECT_EQ(std::get<m::inline_::Image>(again[0].v).source->asset, doc->assets[0].id);

  // Emphasis from the linked sheet (the icon link is not a stylesheet) and the style element.
  std::string md = dozavu::render::markdown::document_to_markdown(*doc);
  // The inner span is struck through by the style element and also inherits italics from its
  // paragraph's class, so both marks appear around "gone".
  EXPECT_NE(md.find("*styled* ~~*gone*~~"), std::string::npos) << md;
  EXPECT_NE(md.find("*Two*"), std::string::npos) << md;
}

TEST(Epub, DamagedBooks) {
  auto ch = [](const std::string& text) { return xhtml("", "<p>" + text + "</p>"); };
  // Both chapters are always listed here. Whether one is missing is decided by the archive entries
  // of each case.
  const std::string manifest = item("a", "a.xhtml") + item("b", "b.xhtml");
  struct Case {
    std::string name;
    std::vector<fixture::Entry> entries;
    std::string want;      // Markdown, or the error's debug form
    std::string warning;   // a logged warning that must appear
  };
  // A chapter that cannot be used is skipped with a warning, and the book fails just when nothing
  // is left. An unknown spine id gives no chapter but is no failure, so the title alone remains. A
  // blank title with its single chapter missing is an error. A chapter with an empty body counts
  // as read, so that book converts to empty text. Only the first rootfile is looked at, even when
  // the second one is complete.
  std::vector<Case> cases = {
      {"no container", {{"OEBPS/content.opf", opf("", "", "")}}, "error: MissingPart { part: \"META-INF/container.xml\" }", ""},
      {"first rootfile without full-path",
       {{"META-INF/container.xml", container("<rootfile/><rootfile full-path=\"c.opf\"/>")}, {"c.opf", opf("", "", "")}},
       "error: Malformed { part: Some(\"META-INF/container.xml\"), detail: \"no rootfile entry\" }", ""},
      {"missing package document", {{"META-INF/container.xml", kContainer}},
       "error: MissingPart { part: \"OEBPS/content.opf\" }", ""},
      {"empty spine keeps the title",
       {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", opf("<title>T</title>", manifest, ref("zz"))}},
       "# T\n", ""},
      {"blank title, only chapter missing",
       {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", opf("<title> </title>", manifest, ref("a"))}},
       "error: Malformed { part: None, detail: \"no chapter in the book could be read\" }",
       "skipping unusable chapter OEBPS/a.xhtml"},
      {"one of two chapters missing",
       {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", opf("", manifest, ref("a") + ref("b"))},
        {"OEBPS/b.xhtml", ch("Bee")}},
       "Bee\n", "skipping unusable chapter OEBPS/a.xhtml"},
      {"chapter without body, chapter with an empty body",
       {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", opf("", manifest, ref("a") + ref("b"))},
        {"OEBPS/a.xhtml", "<html><head/></html>"}, {"OEBPS/b.xhtml", xhtml("", "")}},
       "", "skipping chapter OEBPS/a.xhtml: no body element"},
      {"unresolvable href, and a fragment that plays no part",
       {{"META-INF/container.xml", kContainer},
        {"OEBPS/content.opf", opf("", item("a", "%2e%2e/x.xhtml") + item("b", "b.xhtml#start"), ref("a") + ref("b"))},
        {"OEBPS/b.xhtml", ch("Bee")}},
       "Bee\n", "skipping chapter with unresolvable href \"%2e%2e/x.xhtml\": "},
  };
  for (const auto& c : cases) {
    // The capture has to exist before the conversion runs. It is created anew for each case, since
    // two cases expect the same warning and each must log it exactly once.
    LogCapture logs;
    EXPECT_EQ(markdown(c.entries), c.want) << c.name;
    // An empty warning field means that the log is not checked, not that it has to be empty.
    if (!c.warning.empty())
      EXPECT_EQ(logs.count("WARN dozavu::formats::epub: " + c.warning), 1u) << c.name << "\n" << testing::PrintToString(logs.lines);
  }
}

// A sheet is read once, but every further link to it counts its bytes again: thousands of links
// to one large sheet end at the package's total budget instead of adding gigabytes of CSS.
TEST(Epub, RepeatedStylesheetLinksCountAgainstTheBudget) {
  // A short rule padded with 8 MiB of blanks. A hundred links to it add up to 800 MiB, though the
  // archive holds it once and the blanks compress to very little.
  std::string sheet = "p { font-weight: bold }" + std::string(8 << 20, ' ');
  std::string links;
  for (int k = 0; k < 100; ++k) links += "<link rel=\"stylesheet\" href=\"s.css\"/>";
  // Both calls share this book and differ just in the head, so the number of links alone decides
  // between failure and success.
  auto book = [&](const std::string& head) {
    return std::vector<fixture::Entry>{{"META-INF/container.xml", kContainer},
                                       {"OEBPS/content.opf", opf("", item("a", "a.xhtml"), ref("a"))},
                                       {"OEBPS/a.xhtml", xhtml(head, "<p>x</p>")},
                                       {"OEBPS/s.css", sheet}};
  };
  auto doc = parse(book(links));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind, ConvertError::Kind::ResourceLimit);
  EXPECT_EQ(doc.error().limit, "max_total_bytes");
  // The links are equally long, so a twentieth of the string is exactly five whole links. Their 40
  // MiB fit the budget, and the bold text shows that the sheet was really applied.
  EXPECT_EQ(markdown(book(links.substr(0, links.size() / 20))), "**x**\n");
}

TEST(Epub, ConvertsThroughTheEntry) {
  std::string bytes = fixture::make_zip({{"mimetype", "application/epub+zip"},
                                         {"META-INF/container.xml", kContainer},
                                         {"OEBPS/content.opf", opf("<title>Book</title>", item("a", "a.xhtml"), ref("a"))},
                                         {"OEBPS/a.xhtml", xhtml("", "<h2>Start</h2><p>Text</p>")}});
  // The format is given by the caller here, so this checks the path from raw bytes to Markdown
  // without format detection. The book title becomes a level 1 heading, and the chapter's h2 keeps
  // its level.
  auto md = dozavu::to_markdown_bytes(bytes, dozavu::Format::Epub);
  ASSERT_TRUE(md.ok()) << md.error().display();
  EXPECT_EQ(*md, "# Book\n\n## Start\n\nText\n");
}

// pandoc's EPUB of "# Title / Some *text*." (written by the fixture step when pandoc is there).
TEST(Epub, PandocBook) {
  std::filesystem::path path = std::filesystem::path(DOZAVU_CONVERTED_DIR) / "pandoc.epub.bin";
  // The file exists only when the build step could run pandoc, so its absence skips the test
  // instead of failing it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "pandoc is not installed";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The format is detected from the bytes. If detection found nothing, the book would be converted
  // as CSV and the comparison below would fail.
  auto md = dozavu::to_markdown_bytes(bytes, dozavu::Format::from_bytes(bytes).value_or(dozavu::Format::Csv));
  ASSERT_TRUE(md.ok()) << md.error().display();
  // The package title, pandoc's title page, then the chapter with its emphasis.
  EXPECT_EQ(*md, "# T\n\n# T\n\n# Title\n\nSome *text*.\n");
}

// A spine naming one large chapter many times parses it each time, and each parse after the
// first counts against the package's total budget.
TEST(Epub, RepeatedSpineEntriesCountAgainstTheBudget) {
  // The padding is a comment after the root element, which XML allows. The chapter is thus costly
  // to read but gives one short paragraph. A hundred spine entries ask for more than 800 MiB.
  std::string chapter = xhtml("", "<p>x</p>") + "<!--" + std::string(8 << 20, 'a') + "-->";
  std::string refs;
  for (int k = 0; k < 100; ++k) refs += ref("a");
  auto t0 = std::chrono::steady_clock::now();
  auto doc = parse({{"META-INF/container.xml", kContainer},
                    {"OEBPS/content.opf", opf("", item("a", "a.xhtml"), refs)},
                    {"OEBPS/a.xhtml", chapter}});
  ASSERT_FALSE(doc.ok());
  // The error names the chapter that no longer fits, not just the limit.
  EXPECT_EQ(doc.error().debug(),
            "ResourceLimit { limit: \"max_total_bytes\", detail: \"OEBPS/a.xhtml exceeds the archive's remaining "
            "decompression budget\" }");
  // A wide bound that catches a build working through the whole spine before it gives up.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
}
