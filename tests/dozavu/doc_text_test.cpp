// The binary Word reader's lowest layer on compound files built in the test: FIB checks, table
// stream choice, the piece table and its errors, code pages and the character stream.
#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "dozavu/formats/doc/text.hpp"
#include "zip_builder.hpp"

using namespace dozavu::formats::doc;
using dozavu::ConvertError;

namespace {

void put16(std::string& s, size_t off, uint16_t v) {
  if (s.size() < off + 2) s.resize(off + 2, '\0');
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t off, uint32_t v) {
  put16(s, off, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, off + 2, static_cast<uint16_t>(v >> 16));
}

// A FIB of `size` bytes with the magic, a language, flags and a main-text CP count.
std::string fib(size_t size, uint16_t lid = 0x0409, uint16_t flags = 0, uint32_t ccp_text = 0) {
  std::string w(size, '\0');
  put16(w, 0, 0xA5EC);
  put16(w, 6, lid);
  put16(w, 10, flags);
  put32(w, 76, ccp_text);
  w.resize(size);
  return w;
}

struct Pcd {
  uint32_t cp_start, cp_end, fc;
  uint16_t prm = 0;
};

// A Clx of the given Prc grpprls and a PlcPcd of the pieces.
std::string clx(const std::vector<std::string>& prcs, const std::vector<Pcd>& pcds) {
  std::string out;
  for (const auto& g : prcs) {
    out += '\x01';
    std::string len;
    put16(len, 0, static_cast<uint16_t>(g.size()));
    out += len + g;
  }
  std::string plc;
  for (size_t k = 0; k < pcds.size(); ++k) put32(plc, 4 * k, pcds[k].cp_start);
  put32(plc, 4 * pcds.size(), pcds.empty() ? 0 : pcds.back().cp_end);
  for (size_t k = 0; k < pcds.size(); ++k) {
    size_t at = 4 * (pcds.size() + 1) + 8 * k;
    put16(plc, at, 0);
    put32(plc, at + 2, pcds[k].fc);
    put16(plc, at + 6, pcds[k].prm);
  }
  std::string head = "\x02";
  put32(head, 1, static_cast<uint32_t>(plc.size()));
  return out + head + plc;
}

// A WordDocument stream with a 1024-byte FIB pointing at a Clx at offset 0 of the table stream.
std::string word_with_clx(size_t clx_size, uint32_t ccp_text, const std::string& text_bytes, uint16_t lid = 0x0409) {
  std::string w = fib(1024, lid, 0, ccp_text);
  put32(w, 418, 0);
  put32(w, 422, static_cast<uint32_t>(clx_size));
  return w + text_bytes;
}

std::string utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string utf8(const TextStream& ts) {
  std::string out;
  for (char32_t c : ts.chars) core::text::append_utf8(out, c);
  return out;
}

struct Extracted {
  TextStream text;
  PieceTable table;
};

dozavu::Result<Extracted> extract(const std::string& file) {
  auto doc = open_document(file);
  if (!doc) return std::move(doc).error();
  std::string table = read_table_stream(doc->ole, doc->fib);
  auto pt = read_piece_table(doc->fib, doc->word_document, table);
  if (!pt) return std::move(pt).error();
  auto ts = extract_text(doc->word_document, pt->pieces, code_page(doc->fib), doc->fib.text_end());
  return Extracted{std::move(ts), std::move(*pt)};
}

}  // namespace

TEST(DocText, OpenAndFibFailures) {
  auto r = open_document("plainly not a compound file, just text");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().detail.starts_with("not an OLE2 compound file: ")) << r.error().debug();
  EXPECT_FALSE(r.error().part);

  r = open_document(fixture::make_ole({{"Other", "x"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConvertError::Kind::MissingPart);

  for (std::string w : {std::string("\xEC"), std::string("\xEC\xA6xxxx")}) {
    r = open_document(fixture::make_ole({{"WordDocument", w}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), "Malformed { part: Some(\"WordDocument\"), detail: \"invalid FIB magic\" }");
  }
  // fEncrypted wins over everything else the FIB says.
  std::string enc = fib(12, 0, kFibEncrypted) + std::string(200, '\xFF');
  r = open_document(fixture::make_ole({{"WordDocument", enc}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Encrypted);
}

TEST(DocText, ShortFibsAndTheSinglePiece) {
  // 31 bytes: no pieces, no text, no error.
  auto e = extract(fixture::make_ole({{"WordDocument", fib(31, 0x0409, 0, 5)}}));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->table.pieces.empty());
  EXPECT_EQ(e->text.size(), 0u);

  // 200 bytes, Russian: one 8-bit piece from fcMin to fcMac in windows-1251.
  std::string w = fib(200, 0x0419, 0, 6) + "\xcf\xf0\xe8\xe2\xe5\xf2";
  put32(w, 24, 200);
  put32(w, 28, 206);
  e = extract(fixture::make_ole({{"WordDocument", w}}));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(utf8(e->text), "Привет");
  EXPECT_EQ(e->text.offsets.front(), 200u);
  EXPECT_EQ(e->text.cps.back(), 5u);
}

TEST(DocText, PiecesSurrogatesAndSkippedPieces) {
  // Piece 0: 16-bit "A😀B" (4 CPs); piece 1: 16-bit, its bytes past the stream's end; piece 2: 8-bit "xy".
  std::string text16 = utf16(u"A\U0001F600B");
  std::string c = clx({"\x35\x08\x01"}, {{0, 4, 1024 + 0, 1}, {4, 9, 900000, 0}, {9, 11, (1032u * 2) | 0x40000000u, 0}});
  std::string w = word_with_clx(c.size(), 11, text16 + "xy");
  auto e = extract(fixture::make_ole({{"WordDocument", w}, {"0Table", c}}));
  ASSERT_TRUE(e.ok()) << e.error().debug();
  EXPECT_EQ(utf8(e->text), "A\U0001F600Bxy");
  EXPECT_EQ(e->text.cps, (std::vector<uint32_t>{0, 1, 3, 4, 5}));  // the skipped piece's 5 CPs are not counted
  EXPECT_EQ(e->text.offsets, (std::vector<uint32_t>{1024, 1026, 1030, 1032, 1033}));
  EXPECT_EQ(e->text.pieces, (std::vector<uint32_t>{0, 0, 0, 2, 2}));
  EXPECT_EQ(e->text.index_of_cp(2), 2u);
  // The complex prm of piece 0 names Prc 0.
  ASSERT_EQ(e->table.pieces.size(), 3u);
  EXPECT_TRUE(e->table.pieces[0].has_grpprl);
  EXPECT_EQ(e->table.pieces[0].grpprl_index, 0u);
}

TEST(DocText, PrmsAndTableStreams) {
  // Prm0 isprm 85 value 1 becomes the grpprl of sprmCFBold; a complex index past the list is none;
  // an unmapped isprm is none too.
  const uint16_t bold = static_cast<uint16_t>((85 << 1) | (1 << 8));
  std::string c = clx({}, {{0, 1, 1024, bold}, {1, 2, 1026, (5 << 1) | 1}, {2, 3, 1028, (3 << 1) | (7 << 8)}});
  std::string w = word_with_clx(c.size(), 3, utf16(u"abc"));
  put16(w, 10, kFibWhichTblStm);  // prefers 1Table, which is missing: 0Table serves
  auto e = extract(fixture::make_ole({{"WordDocument", w}, {"0Table", c}}));
  ASSERT_TRUE(e.ok()) << e.error().debug();
  ASSERT_EQ(e->table.grpprls.size(), 1u);
  EXPECT_EQ(e->table.grpprls[0], std::string("\x35\x08\x01", 3));
  EXPECT_TRUE(e->table.pieces[0].has_grpprl);
  EXPECT_FALSE(e->table.pieces[1].has_grpprl);
  EXPECT_FALSE(e->table.pieces[2].has_grpprl);
  EXPECT_EQ(utf8(e->text), "abc");

  // No table stream at all: a FIB that names a Clx finds it out of bounds.
  e = extract(fixture::make_ole({{"WordDocument", w}}));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().detail, "Clx out of bounds");
}

TEST(DocText, BrokenClx) {
  auto fail = [](const std::string& c, size_t lcb) {
    std::string w = word_with_clx(lcb, 1, utf16(u"a"));
    auto e = extract(fixture::make_ole({{"WordDocument", w}, {"0Table", c}}));
    return e.ok() ? std::string("ok") : e.error().detail;
  };
  std::string one = clx({}, {{0, 1, 1024}});
  std::string lcb15 = std::string("\x02\x0f\x00\x00\x00", 5) + std::string(15, '\0');
  std::string lcb16 = std::string("\x02\x10\x00\x00\x00", 5) + std::string(16, '\0');
  struct C { std::string name, clx; size_t lcb; std::string want; };
  std::vector<C> cases = {
      {"one piece", one, one.size(), "ok"},
      {"PlcPcd of 16 bytes", lcb16, lcb16.size(), "ok"},
      {"PlcPcd of 15 bytes", lcb15, lcb15.size(), "empty piece table"},
      {"Pcdt header cut", "\x02\x10", 2, "bad Pcdt"},
      {"PlcPcd past the Clx", one, one.size() - 1, "PlcPcd out of bounds"},
      {"Prc header cut", std::string("\x01\x05", 2), 2, "bad Prc"},
      {"Prc running past the Clx", std::string("\x01\x09\x00" "ab", 5), 5, "malformed Clx"},
      {"unknown entry", "\x03" + one, one.size() + 1, "malformed Clx"},
      {"Clx past the table stream", one, one.size() + 10, "Clx out of bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail(c.clx, c.lcb), c.want) << c.name;
}

TEST(DocText, DoubleByteCodePages) {
  // Shift_JIS: "あ" (82 A0) takes the CP of its lead byte and two CPs; a lead byte at the end of
  // its piece is decoded alone.
  std::string c = clx({}, {{0, 4, 1024u * 2 | 0x40000000u}, {4, 5, 1028u * 2 | 0x40000000u}});
  std::string w = word_with_clx(c.size(), 5, std::string("\x82\xa0" "A" "\x81" "\x82", 5), 0x0411);
  auto e = extract(fixture::make_ole({{"WordDocument", w}, {"0Table", c}}));
  ASSERT_TRUE(e.ok()) << e.error().debug();
  ASSERT_GE(e->text.size(), 3u);
  EXPECT_EQ(utf8(e->text).substr(0, 4), "あA");
  EXPECT_EQ(e->text.cps[0], 0u);
  EXPECT_EQ(e->text.cps[1], 2u);
  EXPECT_EQ(e->text.cps.back(), 4u);

  struct L { uint16_t lid; uint16_t flags; uint16_t lid_fe; std::string_view want; };
  for (const L& l : std::vector<L>{{0x0404, 0, 0, "big5"}, {0x0804, 0, 0, "gbk"}, {0x0412, 0, 0, "euc-kr"},
                                   {0x0409, kFibFarEast, 0x0411, "shift_jis"}, {0x0409, 0, 0x0411, "windows-1252"},
                                   {0x0401, 0, 0, "windows-1256"}, {0x0000, 0, 0, "windows-1252"}}) {
    std::string f = fib(100, l.lid, l.flags);
    put16(f, 60, l.lid_fe);
    EXPECT_EQ(code_page(read_fib(f)), l.want) << std::hex << l.lid;
  }
}

// Pieces may all point at the same bytes: a 40 KB stream whose pieces claim a billion
// characters yields no more characters than the stream has bytes.
TEST(DocText, SharedPieceBytesStopAtTheStreamSize) {
  std::vector<Pcd> pcds;
  for (uint32_t k = 0; k < 1000; ++k) pcds.push_back({k * 1'000'000, (k + 1) * 1'000'000, 0x40000000u});
  std::string c = clx({}, pcds);
  std::string w = word_with_clx(c.size(), 1'000'000'000, std::string(40'000, 'z'));
  auto e = extract(fixture::make_ole({{"WordDocument", w}, {"0Table", c}}));
  // Each piece needs a million bytes, more than the stream has: every one is skipped.
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->text.size(), 0u);
  pcds.clear();
  for (uint32_t k = 0; k < 100'000; ++k) pcds.push_back({k * 10'000, (k + 1) * 10'000, 0x40000000u});
  c = clx({}, pcds);
  w = word_with_clx(c.size(), 1'000'000'000, std::string(40'000, 'z'));
  e = extract(fixture::make_ole({{"WordDocument", w}, {"0Table", c}}));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->text.size(), w.size());
}
