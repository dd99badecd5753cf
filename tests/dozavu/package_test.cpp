/*
 * Exercises the container layer under the document readers: resolving part paths, following
 * relationships, reading zip packages within size limits, and probing OLE compound files. Most
 * cases build a container in memory with the fixture helpers, open it, and compare the bytes found
 * or the exact error text. Damaged or absent optional parts come back as an empty value, whereas a
 * crossed limit is an error even for an optional part. A package keeps a running total of the
 * bytes it has decompressed, so the order of reads matters in the budget tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "dozavu/formats/formats.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/path.hpp"
#include "dozavu/package/relationships.hpp"
#include "dozavu/shared/binary.hpp"
#include "log_capture.hpp"
#include "zip_builder.hpp"

using namespace dozavu;
using dozavu::package::archive::Package;
namespace rels = dozavu::package::relationships;

namespace {
constexpr uint64_t MiB = 1024 * 1024;

Package open_ok(const std::string& bytes) {
  auto p = Package::open(bytes);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().display());
  return std::move(*p);
}

// Joins the name of the limit that was hit with the message, so one comparison also catches the
// right wording under the wrong limit.
std::string err_of(const ConvertError& e) { return e.limit + "|" + e.detail; }
}  // namespace

TEST(PartPaths, ResolveAgainstASourcePart) {
  // An empty path means that an error is expected, and the last field then holds its detail;
  // otherwise that field is the fragment with its #, or empty when there is none.
  struct Case { std::string base, ref, path, fragment_or_error; };
  // Surplus .. steps stop at the package root, so four of them from word/ still give x.xml. The
  // query is dropped, and a % without two hex digits after it stays as it is. A literal .. is
  // followed, but a percent-encoded one is refused, and so are encoded separators and backslashes
  // inside a segment; the messages quote the decoded segment.
  std::vector<Case> cases = {
      {"word/document.xml", "media/image1.png", "word/media/image1.png", ""},
      {"word/document.xml", "../customXml/item1.xml", "customXml/item1.xml", ""},
      {"word/document.xml", "/ppt/slides/slide1.xml", "ppt/slides/slide1.xml", ""},
      {"word/document.xml", "../../../../x.xml", "x.xml", ""},
      {"word/document.xml", "#_Toc1", "word/document.xml", "#_Toc1"},
      {"word/document.xml", "media/a.png?x=1#f", "word/media/a.png", "#f"},
      {"word/document.xml", "media/my%20image.png", "word/media/my image.png", ""},
      {"word/document.xml", "media/50%.png", "word/media/50%.png", ""},
      {"word/document.xml", ".//media/./b.png", "word/media/b.png", ""},
      {"content.xml", "Pictures/p.png", "Pictures/p.png", ""},
      {"word/document.xml", "%2e%2e/other.xml", "", "percent-encoded traversal in package reference segment \"..\""},
      {"word/document.xml", "a%2Fb.png", "", "percent-encoded separator in package reference segment \"a/b.png\""},
      {"word/document.xml", "a%5Cb.png", "", "percent-encoded separator in package reference segment \"a\\\\b.png\""},
      {"word/document.xml", "a\\b.png", "", "percent-encoded separator in package reference segment \"a\\\\b.png\""},
  };
  for (auto& c : cases) {
    auto r = package::path::resolve(c.base, c.ref);
    if (c.path.empty()) {
      ASSERT_FALSE(r.ok()) << c.ref;
      EXPECT_EQ(r.error().detail, c.fragment_or_error) << c.ref;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(r->path, c.path) << c.ref;
    EXPECT_EQ(r->fragment ? "#" + *r->fragment : "", c.fragment_or_error) << c.ref;
  }
  EXPECT_EQ(rels::rels_part_for("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(rels::rels_part_for("a/b/c.xml"), "a/b/_rels/c.xml.rels");
  EXPECT_EQ(rels::rels_part_for("content.xml"), "_rels/content.xml.rels");
  // The empty name stands for the package itself, whose relationships lie in the root's _rels
  // folder.
  EXPECT_EQ(rels::rels_part_for(""), "_rels/.rels");
}

TEST(Relationships, ReadLookupsAndTargets) {
  std::string rels_xml =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"b.xml\"/>"
      "<Relationship Id=\"rId10\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"a.xml\"/>"
      "<Relationship Id=\"img\" Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/image\" "
      "Target=\"media/i.png\"/>"
      "<Relationship Id=\"ext\" Type=\"t\" Target=\"https://example.invalid/\" TargetMode=\"EXTERNAL\"/>"
      "<Relationship Id=\"gone\" Type=\"t\" Target=\"media/missing.png\"/>"
      "<Relationship Id=\"bad\" Type=\"t\" Target=\"%2e%2e/x\"/>"
      "<Relationship Type=\"t\" Target=\"no-id\"/></Relationships>";
  auto zip = fixture::make_zip({{"word/_rels/document.xml.rels", rels_xml}, {"word/media/i.png", "PNG"}});
  auto pkg = open_ok(zip);
  auto r = rels::read_rels(pkg, rels::rels_part_for("word/document.xml"));
  ASSERT_TRUE(r.ok());
  // Seven elements but six entries: the one without an Id is dropped.
  EXPECT_EQ(r->size(), 6u);
  // rId2 comes first in the XML, yet a.xml belongs to rId10: this fits the order of the Ids as
  // strings, where 1 sorts before 2, and not document order.
  EXPECT_EQ(r->first_of_type("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"),
            "a.xml");
  // The XML has the strict purl.oclc.org type, and asking for the transitional one still finds it.
  EXPECT_EQ(r->first_of_type("http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"),
            "media/i.png");
  EXPECT_TRUE(r->get("ext") && r->get("ext")->external);
  EXPECT_EQ(r->internal_target("ext"), std::nullopt);

  LogCapture log;
  auto img = rels::rel_target_bytes(pkg, *r, "word/document.xml", "img");
  ASSERT_TRUE(img.ok() && *img);
  EXPECT_EQ((*img)->first, "word/media/i.png");
  EXPECT_EQ(*(*img)->second, "PNG");
  // An external target, an absent part, a refused path and an unknown id each give success with an
  // empty value, not an error.
  for (std::string id : {"ext", "gone", "bad", "none"}) {
    auto none = rels::rel_target_bytes(pkg, *r, "word/document.xml", id);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none) << id;
  }
  EXPECT_EQ(log.count("relationship target word/media/missing.png is missing"), 1u);
  EXPECT_EQ(log.count("skipping unresolvable relationship target \"%2e%2e/x\": "), 1u);
  auto absent = rels::read_rels(pkg, "nothing/_rels/x.rels");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->size(), 0u);
}

TEST(ZipPackage, NamesCacheAndDamagedParts) {
  auto zip = fixture::make_zip({{"xl/workbook.xml", "<w/>"},
                                {"bad.xml", "<a>&</a>"},
                                {"locked.xml", "<a/>", true},
                                {"empty", ""}});
  auto pkg = open_ok(zip);
  auto a = pkg.part("/xl/workbook.xml");
  auto b = pkg.part("xl/workbook.xml");
  ASSERT_TRUE(a.ok() && *a && b.ok() && *b);
  EXPECT_EQ(a->value().get(), b->value().get()) << "one cached copy";
  // Two reads of a four-byte part count once, since the second, spelled without the slash, is
  // served from the cache.
  EXPECT_EQ(pkg.total_read(), 4u);
  EXPECT_FALSE(*pkg.part("XL/workbook.xml"));
  EXPECT_TRUE(pkg.has_part("//xl/workbook.xml"));
  EXPECT_FALSE(pkg.has_part("xl/Workbook.xml"));

  auto locked = pkg.part("locked.xml");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().kind, ConvertError::Kind::Malformed);
  EXPECT_EQ(locked.error().part, "locked.xml");
  EXPECT_TRUE(locked.error().detail.starts_with("unreadable archive entry: ")) << locked.error().detail;

  LogCapture log;
  // The entry that made part() fail becomes an empty value and a log line here; so does XML that
  // does not parse, such as bad.xml with its bare ampersand.
  auto opt = pkg.optional_part("locked.xml");
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(*opt);
  auto corrupt = pkg.optional_xml_part("bad.xml");
  ASSERT_TRUE(corrupt.ok());
  EXPECT_FALSE(*corrupt);
  EXPECT_EQ(log.count("skipping unreadable part locked.xml: "), 1u);
  EXPECT_EQ(log.count("skipping corrupt part bad.xml: "), 1u);

  auto req = pkg.required_xml_part("/missing.xml");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().kind, ConvertError::Kind::MissingPart);
  EXPECT_EQ(req.error().part, "/missing.xml");

  auto junk = Package::open("PK\x03\x04 not an archive");
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().detail.starts_with("not a readable zip archive: "));
}

// The limit is inclusive at 100,000 entries and is applied on opening, before a part is asked for.
TEST(ZipPackage, EntryCountLimit) {
  std::vector<fixture::Entry> entries;
  for (int k = 0; k < 100'000; ++k) entries.push_back({"e" + std::to_string(k), ""});
  auto exact = fixture::make_zip(entries);
  EXPECT_TRUE(Package::open(exact).ok());
  entries.push_back({"one-more", ""});
  auto over = Package::open(fixture::make_zip(entries));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(err_of(over.error()), "max_entry_count|archive contains 100001 entries");
}

TEST(ZipPackage, PerEntryCapHoldsAgainstLyingSizes) {
  std::string exact(128 * MiB, 'a');
  std::string over(128 * MiB + 1, 'a');
  auto zip = fixture::make_zip({{"exact.bin", exact}, {"over.bin", over}, {"huge.bin", "x"}});
  exact.clear();
  exact.shrink_to_fit();
  over.clear();
  over.shrink_to_fit();
  // With 1024 declared for 128 MiB + 1, the declared size passes, and only counting the bytes as
  // they are decompressed can stop it. huge.bin is the reverse: one real byte, refused for the 200
  // * 1024 * 1024 = 209715200 it declares.
  fixture::set_declared_size(zip, "over.bin", 1024);
  fixture::set_declared_size(zip, "huge.bin", 200 * MiB);
  {
    auto pkg = open_ok(zip);
    auto declared = pkg.part("huge.bin");
    ASSERT_FALSE(declared.ok());
    EXPECT_EQ(err_of(declared.error()), "max_entry_bytes|huge.bin declares 209715200 decompressed bytes");
    auto lying = pkg.optional_part("over.bin");
    ASSERT_FALSE(lying.ok()) << "limits are never turned into an absent part";
    EXPECT_EQ(err_of(lying.error()), "max_entry_bytes|over.bin exceeds the decompression cap");
    EXPECT_EQ(pkg.total_read(), 0u);
  }
  auto pkg = open_ok(zip);
  auto ok = pkg.part("exact.bin");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ((*ok)->get()->size(), 128 * MiB);
}

TEST(ZipPackage, TotalBudgetAcrossParts) {
  std::string chunk(120 * MiB, 'z');
  auto zip = fixture::make_zip({{"empty", ""}}, &chunk, 5);  // 600 MiB across five parts
  chunk.clear();
  chunk.shrink_to_fit();
  auto pkg = open_ok(zip);
  // Four parts use 480 of the 512 MiB, leaving 32, so the fifth with 120 MiB does not fit although
  // it is under the per-entry cap.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(pkg.part("big" + std::to_string(k) + ".bin").ok()) << k;
  auto fifth = pkg.part("big4.bin");
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(err_of(fifth.error()), "max_total_bytes|big4.bin exceeds the archive's remaining decompression budget");
  EXPECT_TRUE(pkg.part("big0.bin").ok()) << "cached parts are still served";
  auto empty = pkg.part("empty");
  ASSERT_TRUE(empty.ok() && *empty) << "an empty part fits in any budget";
}

TEST(ZipPackage, ReparsingAPartCountsItsBytesAgain) {
  std::string big = "<a>" + std::string(40 * MiB, 'x') + "</a>";
  auto zip = fixture::make_zip({{"chart.xml", big}});
  big.clear();
  big.shrink_to_fit();
  auto pkg = open_ok(zip);
  int parsed = 0;
  // Each parse charges the 40 MiB again, unlike a repeated part(). 512 / 40 is 12.8, so twelve
  // succeed and the thirteenth is refused; the loop breaks before the increment, so parsed counts
  // successes only.
  for (;; ++parsed) {
    auto r = pkg.optional_xml_part("chart.xml");
    if (!r.ok()) {
      EXPECT_EQ(err_of(r.error()), "max_total_bytes|chart.xml exceeds the archive's remaining decompression budget");
      break;
    }
    // Ends the loop should the budget never be enforced.
    ASSERT_LT(parsed, 20);
  }
  EXPECT_EQ(parsed, 12) << "512 MiB buys twelve parses of a 40 MiB part";
}

TEST(ZipPackage, XmlNodeLimitInAnOptionalPartStops) {
  std::string many = "<r>";
  // This makes about 8 MB of text, far below the byte caps, so the node limit is the one that is
  // hit.
  for (int k = 0; k < 2'000'001; ++k) many += "<x/>";
  auto zip = fixture::make_zip({{"many.xml", many + "</r>"}});
  auto pkg = open_ok(zip);
  auto r = pkg.optional_xml_part("many.xml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().limit, "max_xml_nodes");
}

TEST(OleProbe, ExplainsCompoundFilesInAPackagesPlace) {
  auto encrypted = fixture::make_ole({{"EncryptionInfo", "info"}, {"EncryptedPackage", "data"}});
  auto legacy = fixture::make_ole({{"WordDocument", std::string(64, '\0')}});
  auto e = package::archive::probe_ole(encrypted);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, ConvertError::Kind::Encrypted);
  auto l = package::archive::probe_ole(legacy);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().detail, "OLE compound document where an OOXML package was expected (legacy binary format?)");
  EXPECT_TRUE(package::archive::probe_ole(fixture::make_zip({{"a", "b"}})).ok());
  // Three bytes are only the start of the eight-byte OLE signature, so this is not taken for a
  // compound file.
  EXPECT_TRUE(package::archive::probe_ole("\xD0\xCF\x11").ok());

  auto ole = shared::binary::OleFile::open(legacy);
  ASSERT_TRUE(ole);
  auto s = shared::binary::read_ole_stream(*ole, "WordDocument");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size(), 64u);
  auto missing = shared::binary::read_ole_stream(*ole, "1Table");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ConvertError::Kind::MissingPart);
}

namespace {
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
}  // namespace

TEST(OleProbe, DamagedDirectoriesAndChainsEndQuickly) {
  // 8192 bytes is above the format's 4096-byte cutoff for small streams, so this stream has its
  // chain in the regular FAT, the table damaged below, and not in the mini stream.
  auto ole = fixture::make_ole({{"Aa", "1"}, {"Bb", "2"}, {"WordDocument", std::string(8192, 'w')}});
  const size_t sector = 512;
  // The header takes the first 512 bytes, so sector n starts at (n + 1) * 512. Offset 0x30 holds
  // the first directory sector.
  size_t dir_at = (le32(ole, 0x30) + 1) * sector;
  // Every sibling link of the root's children points back at the first child: a loop.
  std::string looping = ole;
  // Directory entries are 128 bytes each and the root is entry 0. Within an entry 0x4C is the
  // child, and 0x44 and 0x48 are the left and right siblings.
  uint32_t first = le32(looping, dir_at + 0x4C);
  for (size_t k = 1; k < 4; ++k) {
    put32(looping, dir_at + k * 128 + 0x44, first);
    put32(looping, dir_at + k * 128 + 0x48, first);
  }
  auto walked = shared::binary::OleFile::open(looping);
  ASSERT_TRUE(walked);
  auto names = walked->root_entries();
  EXPECT_LE(names.size(), 3u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "each entry once";

  // A stream whose FAT chain points at itself is unreadable, not endless.
  std::string chained = ole;
  auto file = shared::binary::OleFile::open(chained);
  ASSERT_TRUE(file);
  uint32_t start = 0;
  // Finds the stream by its size, which no other entry here shares; 0x78 is the size and 0x74 the
  // start sector.
  for (size_t k = 1; k < 4; ++k)
    if (le32(chained, dir_at + k * 128 + 0x78) == 8192) start = le32(chained, dir_at + k * 128 + 0x74);
  // 0x4C in the header names the first FAT sector, whose four-byte entries give the next sector of
  // a chain; writing start into its own slot makes a one-sector loop.
  size_t fat_at = (le32(chained, 0x4C) + 1) * sector;
  put32(chained, fat_at + 4 * start, start);
  auto broken = shared::binary::OleFile::open(chained);
  ASSERT_TRUE(broken);
  // The lookup ignores case, so this gets as far as the damaged chain instead of reporting a
  // missing part.
  auto r = shared::binary::read_ole_stream(*broken, "worddocument");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "unreadable stream: damaged sector chain");
  EXPECT_EQ(r.error().part, "worddocument");
}
