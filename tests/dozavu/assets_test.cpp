/*
 * Builds OfficeArt records, raw deflate streams and a small zip package in memory, then checks how
 * embedded pictures are stored, typed, looked up and decoded. The byte helpers stack: integers are
 * written low byte first, a record puts an 8-byte header before its body, and containers and PNG
 * pictures are records in turn. The sink tests fill a sink up to its cap, and the picture tests
 * pass that same number as the output limit unless a smaller one is being tried.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "dozavu/package/archive.hpp"
#include "dozavu/package/relationships.hpp"
#include "dozavu/shared/assets.hpp"
#include "dozavu/shared/officeart.hpp"
#include "zip_builder.hpp"

using namespace dozavu;
using shared::assets::AssetSink;
using shared::assets::media_type_for;
using shared::officeart::decode_blip;
using shared::officeart::first_blip;

namespace {
// 128 * 1024 * 1024 bytes. It has to equal the sink's own cap, because the tests fill a sink to
// exactly this size and expect the next byte to be refused.
constexpr uint64_t kLimit = 134'217'728;

// Low byte first, so type 0xF01E is stored as 1E F0.
void put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
// One OfficeArt record: header (ver/instance, type, length) and body.
std::string record(uint16_t ver_instance, uint16_t type, const std::string& body) {
  std::string r;
  put16(r, ver_instance);
  put16(r, type);
  // The length field counts the body alone, without the 8 header bytes, so nested records add up
  // only when the inner record is complete before it is wrapped.
  put32(r, uint32_t(body.size()));
  return r + body;
}
// The low four bits of the first field are the record version, and 0xF there marks a body that is
// itself a run of records.
std::string container(const std::string& body) { return record(0x000F, 0xF000, body); }
// A PNG BLIP with one UID (instance 0x6E0) and the tag byte before the picture.
std::string png_blip(const std::string& picture) {
  // The instance sits above the four version bits, so 0x6E0 is written as 0x6E00. The picture
  // starts at body offset 17: 16 UID bytes and one tag byte.
  return record(0x6E00, 0xF01E, std::string(16, 'U') + "\xFF" + picture);
}
// A metafile BLIP body: UIDs, the 34-byte header (declared size, compression byte), data.
std::string metafile_body(size_t uids, uint32_t declared, uint8_t compression, const std::string& data) {
  // The argument counts UID bytes, not UIDs: 16 for one, 32 for two. With the 4 + 28 + 1 + 1
  // header bytes that follow, the data begins at offset 50 or 66.
  std::string b(uids, 'U');
  put32(b, declared);
  b += std::string(28, '\0');  // bounds, size in EMUs, compressed size
  // The cases below use 0 for deflated data and 0xFE for data stored as it is.
  b += char(compression);
  b += char(0xFE);  // filter
  return b + data;
}
std::string raw_deflate(const std::string& in) {
  z_stream zs{};
  // Negative window bits make zlib write a bare deflate stream, with no zlib header or checksum
  // around it.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call has room for the whole
  // stream; the string is then cut to what was really written.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
}  // namespace

// Ids are positions in order of first insertion. A repeated key gets its earlier id back and its
// new data is dropped, so the first data stays and is counted once.
TEST(AssetSink, StoresEachKeyOnceAndHoldsTheRetainedCap) {
  AssetSink sink;
  auto a = sink.add("image/png", "word/media/image1.png", "first");
  auto b = sink.add("image/png", "word/media/image1.png", "different data");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, 0u);
  EXPECT_EQ(*b, 0u);
  ASSERT_EQ(sink.assets().size(), 1u);
  EXPECT_EQ(sink.assets()[0].data, "first");
  EXPECT_EQ(sink.retained_bytes(), 5u);

  // Filling to exactly the cap is accepted; one byte more under a new key is refused, and the
  // refusal sticks for later new keys while known keys keep answering.
  std::string big(kLimit - 5, 'x');
  // The 5 bytes of "first" plus kLimit - 5 make exactly the cap.
  auto full = sink.add("application/octet-stream", "big", big);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, 1u);
  for (auto key : {"one-more", "small-later"}) {
    auto over = sink.add("image/png", key, "z");
    ASSERT_FALSE(over.ok()) << key;
    EXPECT_EQ(over.error().kind, ConvertError::Kind::ResourceLimit);
    EXPECT_EQ(over.error().limit, "max_asset_total_bytes");
    EXPECT_EQ(over.error().detail, "embedded assets exceed the retained-bytes cap");
  }
  // The key lookup has to come before the cap check, or a full sink would refuse pictures it
  // already holds. The empty data also shows that only the key decides the answer.
  auto again = sink.add("image/png", "word/media/image1.png", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  auto taken = sink.take_assets();
  // The refused keys left no entry behind.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].id, 1u);
  EXPECT_EQ(taken[1].key, "big");
}

// Extensions match without regard to case, and a name that is only an extension, such as ".png",
// still counts. For "a.tar.gz" just "gz" is looked at, and a dot in a directory name, as in
// "dir.v2/picture", does not yield a known type. Whatever is not recognised falls back to
// application/octet-stream.
TEST(AssetSink, MediaTypeByLastDot) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"media/Image1.JPG", "image/jpeg"},   {"x.jpeg", "image/jpeg"},
      {"a.png", "image/png"},               {".png", "image/png"},
      {"a.gif", "image/gif"},               {"a.BMP", "image/bmp"},
      {"a.tif", "image/tiff"},              {"a.tiff", "image/tiff"},
      {"a.svg", "image/svg+xml"},           {"a.emf", "image/emf"},
      {"a.wmf", "image/wmf"},               {"a.webp", "image/webp"},
      {"a.tar.gz", "application/octet-stream"}, {"nodot", "application/octet-stream"},
      {"dir.v2/picture", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
  };
  for (auto& [path, type] : cases) EXPECT_EQ(media_type_for(path), type) << path;
}

TEST(AssetSink, ImageRelationshipsBecomeSources) {
  // rId1 is relative to the folder of word/document.xml and rId2 is absolute from the package
  // root, yet both resolve to word/media/image1.png.
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="/word/media/image1.png"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="https://example.com/a.png?x=1" TargetMode="External"/>)"
      R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="" TargetMode="External"/>)"
      R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/missing.png"/>)"
      R"(<Relationship Id="rId6" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="%2e%2e/x.png"/>)"
      R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/photo.JPEG"/>)"
      R"(</Relationships>)";
  std::string zip = fixture::make_zip({{"word/document.xml", "<w/>"},
                                       {"word/_rels/document.xml.rels", rels},
                                       {"word/media/image1.png", "PNGDATA"},
                                       {"word/media/photo.JPEG", "JPG"}});
  auto pkg = package::archive::Package::open(zip);
  ASSERT_TRUE(pkg.ok());
  auto r = package::relationships::read_rels(*pkg, "word/_rels/document.xml.rels");
  ASSERT_TRUE(r.ok());
  AssetSink sink;
  // Two outcomes are kept apart: an error result fails the test here, while a successful result
  // with no source comes back as an empty optional.
  auto src = [&](std::string_view id) {
    auto s = shared::assets::rel_image_source(*pkg, *r, "word/document.xml", sink, id);
    EXPECT_TRUE(s.ok()) << id;
    return s.ok() ? *s : std::nullopt;
  };
  using Kind = model::inline_::ImageSource::Kind;
  // The order fixes the ids: the PNG is stored as 0, rId2 reuses it, the external URL takes no
  // slot, and the JPEG becomes 1.
  auto one = src("rId1"), two = src("rId2"), web = src("rId3"), jpeg = src("rId7");
  ASSERT_TRUE(one && two && web && jpeg);
  EXPECT_EQ(one->kind, Kind::Asset);
  EXPECT_EQ(two->kind, Kind::Asset);
  EXPECT_EQ(one->asset, 0u);
  EXPECT_EQ(two->asset, 0u);
  EXPECT_EQ(web->kind, Kind::Url);
  EXPECT_EQ(web->url, "https://example.com/a.png?x=1");
  EXPECT_EQ(jpeg->asset, 1u);
  // An unusable target is not an error but simply gives no source: an empty external target, a
  // missing part, an escaped parent path with no such part in the package, and an id that is not
  // in the relationships.
  for (auto id : {"rId4", "rId5", "rId6", "rId99"}) EXPECT_FALSE(src(id)) << id;
  ASSERT_EQ(sink.assets().size(), 2u);
  EXPECT_EQ(sink.assets()[0].key, "word/media/image1.png");
  EXPECT_EQ(sink.assets()[0].media_type, "image/png");
  EXPECT_EQ(sink.assets()[0].data, "PNGDATA");
  EXPECT_EQ(sink.assets()[1].media_type, "image/jpeg");

  // The cap error passes through to the caller.
  AssetSink full;
  // The filler uses up the whole cap, so the 7 bytes of image1.png no longer fit.
  ASSERT_TRUE(full.add("x", "filler", std::string(kLimit, 'f')).ok());
  auto refused = shared::assets::rel_image_source(*pkg, *r, "word/document.xml", full, "rId1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().limit, "max_asset_total_bytes");
}

TEST(OfficeArt, DecodeBlipRecords) {
  // 209 bytes long. The first 9 are distinct, so output cut at 9 or at 4 bytes is easy to
  // recognise.
  const std::string metafile = "METAFILE-" + std::string(200, 'm');
  const std::string packed = raw_deflate(metafile);
  struct Case {
    const char* name;
    uint16_t ver_instance, type;
    std::string payload;
    uint64_t limit;
    // No value means the record must be refused. An empty string is different: the record decodes
    // to a picture of zero bytes, as when a two-UID JPEG body ends right after its 33 leading
    // bytes.
    std::optional<std::string> bytes;
    std::string media_type, ext;
  };
  std::string forty(40, 'a');
  // Two UIDs and the tag take 32 + 1 bytes, so the 7 letters fill offsets 33 to 39, the end of the
  // body.
  forty.replace(33, 7, "PICTURE");
  // The declared size of 999 does not match the 8 data bytes on purpose: for uncompressed data it
  // is not used.
  std::string emf_plain = metafile_body(16, 999, 0xFE, "EMFBYTES");
  // For packed data the output stops at the smaller of declared size and limit: 9 gives
  // "METAFILE-", while 5000 with a limit of 4 gives "META". A stream that breaks or ends before
  // that point gives nothing, not a partial picture. The short-header case has 32 + 33 bytes, one
  // less than two UIDs and the header need.
  std::vector<Case> cases = {
      {"png two uids", 0x6E10, 0xF01E, forty, kLimit, "PICTURE", "image/png", "png"},
      {"png two uids, short", 0x6E10, 0xF01E, std::string(20, 'a'), kLimit, std::nullopt, "", ""},
      {"png one uid", 0x6E00, 0xF01E, std::string(17, 'h') + "P", kLimit, "P", "image/png", "png"},
      {"jpeg two uids", 0x46B0, 0xF01D, std::string(33, 'h') + "J", kLimit, "J", "image/jpeg", "jpg"},
      {"jpeg 0x6E3", 0x6E30, 0xF01D, std::string(33, 'h'), kLimit, "", "image/jpeg", "jpg"},
      {"jpeg one uid", 0x46A0, 0xF01D, std::string(17, 'h') + "JJ", kLimit, "JJ", "image/jpeg", "jpg"},
      {"emf plain", 0x3D40, 0xF01A, emf_plain, kLimit, "EMFBYTES", "image/emf", "emf"},
      {"wmf two uids packed", 0x2170, 0xF01B, metafile_body(32, uint32_t(metafile.size()), 0, packed), kLimit, metafile,
       "image/wmf", "wmf"},
      {"emf packed, declared size stops it", 0x3D40, 0xF01A, metafile_body(16, 9, 0, packed), kLimit, "METAFILE-",
       "image/emf", "emf"},
      {"emf packed, limit stops it", 0x3D40, 0xF01A, metafile_body(16, 5000, 0, packed), 4, "META", "image/emf", "emf"},
      {"emf packed, damaged", 0x3D40, 0xF01A, metafile_body(16, 5000, 0, "\xFF\xFF\xFF\xFF garbage"), kLimit,
       std::nullopt, "", ""},
      {"emf packed, truncated", 0x3D40, 0xF01A, metafile_body(16, 5000, 0, packed.substr(0, packed.size() / 2)), kLimit,
       std::nullopt, "", ""},
      {"emf header too short", 0x3D50, 0xF01A, std::string(32 + 33, 'h'), kLimit, std::nullopt, "", ""},
      {"dib", 0x7A80, 0xF01F, std::string(100, 'd'), kLimit, std::nullopt, "", ""},
      {"tiff", 0x6E40, 0xF029, std::string(100, 'd'), kLimit, std::nullopt, "", ""},
  };
  for (auto& c : cases) {
    auto b = decode_blip(c.ver_instance, c.type, c.payload, c.limit);
    ASSERT_EQ(b.has_value(), c.bytes.has_value()) << c.name;
    if (!b) continue;
    EXPECT_EQ(b->bytes(), *c.bytes) << c.name;
    EXPECT_EQ(b->media_type, c.media_type) << c.name;
    EXPECT_EQ(b->extension, c.ext) << c.name;
  }
  // Plain pictures are views into the caller's data; inflated ones are owned.
  auto view = decode_blip(0x3D40, 0xF01A, emf_plain, kLimit);
  ASSERT_TRUE(view);
  // 16 UID bytes and the 34-byte header come first. Equal addresses prove that nothing was copied,
  // so such a result is valid only while the caller's buffer lives.
  EXPECT_EQ(view->bytes().data(), emf_plain.data() + 50);
}

TEST(OfficeArt, FirstBlipWalksContainersAndFileStoreEntries) {
  // A file-store entry: 33 bytes of fields, the name length, two more bytes, the name, the BLIP.
  auto bse = [](const std::string& name, const std::string& blip) {
    // The fixed part is 33 + 1 + 2 = 36 bytes, with the name length at offset 33. The picture
    // record follows the name, so a reader must skip the name by that length.
    std::string body(33, '\0');
    body += char(name.size());
    body += std::string(2, '\0');
    return record(0x0062, 0xF007, body + name + blip);
  };
  auto nested = [](int depth, const std::string& inner) {
    std::string s = inner;
    // Wraps from the inside out, so the picture ends up under exactly `depth` containers.
    for (int i = 0; i < depth; ++i) s = container(s);
    return s;
  };
  // Neither a container nor a picture: the search must step over its 12 bytes and go on.
  const std::string atom = record(0x0000, 0xF00B, "abcd");
  std::string many_atoms;
  // With 9,999 atoms in front, the picture is record 10,000, the last one read; the next case adds
  // one atom and pushes it out of reach.
  for (int i = 0; i < 9'999; ++i) many_atoms += atom;
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> bytes;
  };
  // Search is in file order and passes over picture types it cannot decode. Both bounds are tried
  // from each side: 15 containers against 16, and 10,000 records against 10,001. Damaged input
  // gives no picture: in the cut container the header promises 26 body bytes but only 12 are left,
  // and the last case has 5 bytes of an 8-byte header.
  std::vector<Case> cases = {
      {"bse in a container of containers", container(atom + container(atom + bse("n\0", png_blip("IN-BSE")))),
       "IN-BSE"},
      {"first of two", atom + png_blip("ONE") + png_blip("TWO"), "ONE"},
      {"unknown blip skipped", record(0x7A80, 0xF01F, "dib") + png_blip("NEXT"), "NEXT"},
      {"15 nested containers", nested(15, png_blip("DEEP")), "DEEP"},
      {"16 nested containers", nested(16, png_blip("DEEP")), std::nullopt},
      {"record 10,000 is read", many_atoms + png_blip("LAST"), "LAST"},
      {"record 10,001 is not", many_atoms + atom + png_blip("LAST"), std::nullopt},
      {"bse without room for its name", bse(std::string(200, 'n'), ""), std::nullopt},
      {"body past the end", container(png_blip("X")).substr(0, 20), std::nullopt},
      {"empty", "", std::nullopt},
      {"lone truncated header", std::string("\x0F\x00\x00\xF0\x10", 5), std::nullopt},
  };
  for (auto& c : cases) {
    auto b = first_blip(c.data, kLimit);
    ASSERT_EQ(b.has_value(), c.bytes.has_value()) << c.name;
    if (b) EXPECT_EQ(b->bytes(), *c.bytes) << c.name;
  }
}
