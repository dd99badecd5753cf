/*
 * Builds binary PowerPoint files in memory, record by record, and checks what the reader makes of
 * them. Small helpers write little-endian numbers and records, Deck joins records into a stream
 * and remembers their offsets, and file wraps that stream with the optional user and picture
 * streams in an OLE container. Deck::finish has to come after the records it lists, and the offset
 * it returns goes into current_user so that the reader can find the edit. The tests cover style
 * parsing, slide and notes order, fallback to raw order, encryption, nesting limits, repeated
 * references and pictures.
 */
#include <gtest/gtest.h>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/ppt/ppt.hpp"
#include "dozavu/formats/ppt/styletext.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "log_capture.hpp"
#include "zip_builder.hpp"

using namespace dozavu;
namespace ppt = dozavu::formats::ppt;
namespace st = dozavu::formats::ppt::styletext;

namespace {
// Low byte first, the byte order of the whole format; put32 does the same for four bytes.
void put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
std::string u32s(std::initializer_list<uint32_t> vs) {
  std::string s;
  for (auto v : vs) put32(s, v);
  return s;
}
// The 8-byte header packs the instance above the 4-bit version, then holds the type and the body
// length without the header. Instance 1 with version 0xF gives 0x001F.
std::string rec(uint16_t type, const std::string& body, uint16_t instance = 0, uint16_t ver = 0) {
  std::string r;
  put16(r, uint16_t(instance << 4 | ver));
  put16(r, type);
  put32(r, uint32_t(body.size()));
  return r + body;
}
// Version 0xF marks a container, whose body is itself a run of records.
std::string box(uint16_t type, const std::string& body, uint16_t instance = 0) { return rec(type, body, instance, 0xF); }
std::string header(uint8_t text_type) { return rec(0x0F9F, u32s({text_type})); }
// Two bytes per UTF-16 unit, so the record length is twice the number of units.
std::string chars(std::u16string_view text) {
  std::string b;
  for (char16_t c : text) put16(b, c);
  return rec(0x0FA0, b);
}
// One byte per character: the deck's "Caf\xE9" is expected back as UTF-8 C3 A9.
std::string bytes_atom(std::string_view text) { return rec(0x0FA8, std::string(text)); }
// Ties a record's id in the persist directory to the slide id that notes pages refer to.
std::string persist(uint32_t persist_id, uint32_t slide_id) { return rec(0x03F3, u32s({persist_id, 0, 0, slide_id, 0})); }
// A TextMasterStyleAtom whose levels carry a bullet (masks bit 0) and bold (masks bit 0).
std::string master_levels(uint16_t instance, std::vector<std::pair<bool, bool>> levels) {
  std::string b;
  put16(b, uint16_t(levels.size()));
  for (auto [bullet, bold] : levels) {
    // Levels of instances 5 and up start with an extra 16-bit field; without it the masks after it
    // would be read two bytes off.
    if (instance >= 5) put16(b, 0);
    put32(b, 1);
    // The mask bit is set either way, so false means explicitly off, not unspecified.
    put16(b, bullet ? 1 : 0);
    put32(b, 1);
    put16(b, bold ? 1 : 0);
  }
  return rec(0x0FA3, b, instance);
}

// A presentation stream built record by record; offsets are known as parts are appended.
struct Deck {
  std::string stream;
  std::vector<std::pair<uint32_t, uint32_t>> persist;  // id → offset
  // Returns where the record starts. Id 0 appends the record without listing it in the directory,
  // as the directory itself needs.
  uint32_t add(uint32_t id, const std::string& record) {
    uint32_t at = uint32_t(stream.size());
    stream += record;
    if (id) persist.push_back({id, at});
    return at;
  }
  // Appends the persist directory and the edit; returns the edit's offset.
  uint32_t finish(uint32_t doc_id, uint32_t last_edit = 0) {
    std::string dir;
    // Each entry packs a count of 1 above the 20-bit id, followed by one offset.
    for (auto [id, off] : persist) dir += u32s({(1u << 20) | id, off});
    uint32_t dir_at = add(0, rec(0x1772, dir));
    uint32_t edit_at = uint32_t(stream.size());
    // last_edit links back to an older edit, with 0 for none; dir_at and doc_id lead to the
    // directory and the document record.
    stream += rec(0x0FF5, u32s({0, 0, last_edit, dir_at, doc_id, 0}));
    return edit_at;
  }
};
// The token is at byte 12 and the edit's offset at byte 16. The default token marks a plain file;
// the encryption test passes another.
std::string current_user(uint32_t edit, uint32_t token = 0xE391C05F) { return u32s({20, 0, 0, token, edit, 0}); }
// An empty user or pictures string leaves that stream out altogether, which differs from a stream
// of zero bytes.
std::string file(const std::string& stream, const std::string& user, const std::string& pictures = "") {
  std::vector<std::pair<std::string, std::string>> streams = {{"PowerPoint Document", stream}};
  if (!user.empty()) streams.push_back({"Current User", user});
  if (!pictures.empty()) streams.push_back({"Pictures", pictures});
  return fixture::make_ole(streams);
}
// A parse failure is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs.
std::string md(const std::string& bytes) {
  auto d = ppt::parse(bytes);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().display());
  return d.ok() ? render::markdown::document_to_markdown(std::move(*d)) : "";
}

// Two slides with a title and a body each; notes for the second slide, then two for the first,
// then notes naming no slide;
// a master whose body level 0 is bulleted and whose title level is bold.
Deck sample_deck() {
  // Directory id 1 is the master, 2 and 3 are the slides, 4, 5, 7 and 8 the notes, and 6 the
  // document. Callers therefore end the deck with finish(6).
  Deck d;
  d.add(1, box(0x03F8, master_levels(0, {{false, true}}) + master_levels(1, {{true, false}, {true, false}})));
  d.add(2, box(0x03EE, rec(0x03EF, u32s({0, 0, 0, 7})) + box(0xF002, header(4) + chars(u"Drawing text"))));
  d.add(3, box(0x03EE, rec(0x03EF, u32s({0, 0, 0, 7}))));
  d.add(4, box(0x03F0, rec(0x03F1, u32s({257})) + box(0xF002, header(2) + chars(u"Second notes"))));
  d.add(5, box(0x03F0, rec(0x03F1, u32s({256})) + box(0xF002, header(2) + chars(u"First notes"))));
  d.add(7, box(0x03F0, rec(0x03F1, u32s({256})) + box(0xF002, header(2) + chars(u"More first notes"))));
  d.add(8, box(0x03F0, rec(0x03F1, u32s({999})) + box(0xF002, header(2) + chars(u"Orphan notes"))));
  // The text records after a persist atom belong to that slide until the next atom; the carriage
  // return splits the body into two paragraphs.
  std::string slides = persist(2, 256) + header(0) + chars(u"Welcome") + header(1) + chars(u"Point one\rPoint two") +
                       persist(3, 257) + header(0) + chars(u"Agenda") + header(1) + bytes_atom("Caf\xE9");
  // The instance tells the three lists apart: 1 for masters, 0 for slides, 2 for notes. The notes
  // atoms carry slide id 0, since each notes page names its slide in its own 0x03F1 record.
  std::string doc = box(0x0FF0, rec(0x03F3, u32s({1, 0, 0, 7, 0})), 1) + box(0x0FF0, slides, 0) +
                    box(0x0FF0, persist(4, 0) + persist(5, 0) + persist(7, 0) + persist(8, 0), 2);
  d.add(6, box(0x03E8, doc));
  return d;
}
}  // namespace

TEST(PptStyleText, ExceptionsAndRuns) {
  auto pf = [](uint32_t masks, std::string rest) {
    std::string b;
    put32(b, masks);
    return b + rest;
  };
  std::string flags1;
  put16(flags1, 1);
  auto on = st::parse_pf_exception(pf(1, flags1), 0);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->bullet, true);
  EXPECT_EQ(on->end, 6u);
  // Mask bit 1 also brings in the flags field, so two bytes are consumed, but bit 0 is unset and
  // the bullet stays unspecified although the flag's value is 1.
  auto unspecified = st::parse_pf_exception(pf(2, flags1), 0);
  ASSERT_TRUE(unspecified);
  EXPECT_FALSE(unspecified->bullet);
  EXPECT_EQ(unspecified->end, 6u);
  // A count of 3 and three 4-byte tab stops make 14 bytes after the 4-byte mask.
  std::string tabs;
  put16(tabs, 3);
  tabs += std::string(12, '\0');
  auto tabbed = st::parse_pf_exception(pf(1u << 20, tabs), 0);
  ASSERT_TRUE(tabbed);
  EXPECT_EQ(tabbed->end, 4u + 14u);
  // A count cut to one byte, and below it a flags field that is absent, must fail rather than give
  // a partial result.
  EXPECT_FALSE(st::parse_pf_exception(pf(1u << 20, "\x03"), 0));
  EXPECT_FALSE(st::parse_pf_exception(pf(1, ""), 0));

  // Paragraph runs: (count, indent, pf); character runs: (count, cf).
  auto para = [&](uint32_t count, uint16_t indent, uint32_t masks, std::string rest) {
    std::string b;
    put32(b, count);
    put16(b, indent);
    return b + pf(masks, rest);
  };
  auto chr = [&](uint32_t count, uint32_t masks, std::string rest) {
    std::string b;
    put32(b, count);
    return b + pf(masks, rest);
  };
  std::string style3;
  put16(style3, 3);
  // Ten units of text: runs of 6 and 5 are read, a third is not.
  auto runs = st::parse_style_runs(para(6, 0, 1, flags1) + para(5, 1, 0, "") + para(9, 2, 0, "") +
                                       chr(6, 0x10003, style3 + "ff") + chr(5, 4, style3) + chr(1, 0, ""),
                                   10);
  ASSERT_EQ(runs.paragraphs.size(), 2u);
  EXPECT_EQ(runs.paragraphs[1].indent_level, 1);
  // The zero-count paragraph run is kept and ends the paragraph part, so the next bytes are read
  // as character runs. Mask bit 16 adds the two bytes "ff", which must be skipped for the second
  // run to line up. That run has the style value 3 but no mask bits for bold or italic, so both
  // stay unset.
  auto clean = st::parse_style_runs(para(0, 0, 0, "") + chr(6, 0x10003, style3 + "ff") + chr(5, 4, style3), 10);
  ASSERT_EQ(clean.paragraphs.size(), 1u);
  ASSERT_EQ(clean.characters.size(), 2u);
  EXPECT_EQ(clean.characters[0].bold, true);
  EXPECT_EQ(clean.characters[0].italic, true);
  EXPECT_FALSE(clean.characters[1].bold);
  EXPECT_FALSE(clean.characters[1].italic);

  LogCapture logs;
  // The second run holds one byte of its two-byte flags. The first run survives, but no character
  // runs are read, because their start is no longer known.
  auto cut = st::parse_style_runs(para(3, 0, 1, flags1) + para(3, 0, 1, "\x01"), 10);
  EXPECT_EQ(cut.paragraphs.size(), 1u);
  EXPECT_TRUE(cut.characters.empty());
  // Five bytes cannot hold the count and mask of a character run, which take eight.
  auto tail = st::parse_style_runs(para(0, 0, 0, "") + "abcde", 10);
  EXPECT_TRUE(tail.characters.empty());
  EXPECT_EQ(logs.count("unparseable paragraph style run; keeping styling parsed so far"), 1u);
  EXPECT_EQ(logs.count("unparseable character style run; dropping remaining styling"), 1u);

  std::vector<std::pair<bool, bool>> twelve(12, {true, false});
  // Twelve levels are cut to ten, instance 5 exercises the extra field, and of the two records for
  // instance 0 the first one wins.
  auto masters = st::master_styles(master_levels(1, twelve) + master_levels(5, {{true, true}}) +
                                   master_levels(0, {{false, true}}) + master_levels(0, {{true, false}}));
  EXPECT_EQ(masters[1].size(), 10u);
  ASSERT_EQ(masters[5].size(), 1u);
  EXPECT_EQ(masters[5][0].bold, true);
  ASSERT_EQ(masters[0].size(), 1u);
  EXPECT_EQ(masters[0][0].bullet, false);
}

TEST(PptReader, SlidesMastersNotesAndRawOrder) {
  Deck d = sample_deck();
  const std::string stream = d.stream;
  const uint32_t edit = d.finish(6);
  const std::string full = d.stream;
  EXPECT_EQ(md(file(full, current_user(edit))),
            "## Welcome\n\n- Point one\n- Point two\n\nDrawing text\n\n> First notes\n\n> More first notes\n\n"
            "## Agenda\n\n- Caf\xC3\xA9\n\n> Second notes\n\n> Orphan notes\n");

  // Without a usable current edit the stream is read in raw order: slide records and lists as
  // they stand, no master styles (so no bullets), notes pages last.
  LogCapture logs;
  // Zeros leave neither a valid token nor an edit offset. The drawing now comes first because the
  // slide record precedes the document record in the stream.
  EXPECT_EQ(md(file(full, std::string(20, '\0'))),
            "Drawing text\n\n## Welcome\n\nPoint one\n\nPoint two\n\n## Agenda\n\nCaf\xC3\xA9\n\n> Second notes\n\n"
            "> First notes\n\n> More first notes\n\n> Orphan notes\n");
  EXPECT_EQ(md(file(full, "")), md(file(full, std::string(20, '\0'))));
  // One warning per parse: the comparison with zeros above, then both sides of the comparison with
  // a missing user stream.
  EXPECT_EQ(logs.count("ppt persist directory unusable; recovering text in raw stream order"), 3u);

  // Two edits listing one persist id: the newer edit (reached first) wins.
  Deck two = sample_deck();
  const uint32_t older = two.finish(6);
  // The new directory lists id 2 alone, so the master, the other slide, the notes and the document
  // must be found through the link to the older edit.
  two.persist = {{2, two.add(0, box(0x03EE, box(0xF002, header(4) + chars(u"Newer drawing"))))}};
  const uint32_t newer = two.finish(6, older);
  EXPECT_NE(md(file(two.stream, current_user(newer))).find("Newer drawing"), std::string::npos);

  for (auto token : {0xF3D1C4DFu}) {
    auto enc = ppt::parse(file(full, current_user(edit, token)));
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().kind, ConvertError::Kind::Encrypted);
  }
  Deck crypt = sample_deck();
  crypt.add(0, "");
  // Entry 1 is id 2, the first slide. Pointing it at a record that holds a 0x2F14 container must
  // report encryption even though the user token is the plain one.
  crypt.persist[1].second = crypt.add(0, box(0x03EE, chars(u"x") + box(0x2F14, "")));
  auto locked = ppt::parse(file(crypt.stream, current_user(crypt.finish(6))));
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().kind, ConvertError::Kind::Encrypted);

  auto not_ole = ppt::parse("plain bytes, not a compound file");
  ASSERT_FALSE(not_ole.ok());
  EXPECT_TRUE(not_ole.error().display().starts_with("malformed document: not an OLE2 compound file: "));
  // The container is valid but has no "PowerPoint Document" stream, which counts as a missing part
  // and not as malformed input.
  auto missing = ppt::parse(fixture::make_ole({{"Current User", current_user(0)}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ConvertError::Kind::MissingPart);
}

TEST(PptReader, DepthRecordsAndRepeatedReferences) {
  auto nest = [](size_t depth, uint16_t type, const std::string& inner) {
    std::string s = inner;
    for (size_t i = 0; i < depth; ++i) s = box(type, s);
    return s;
  };
  auto raw = [](const std::string& stream) { return ppt::parse(file(stream, std::string(20, '\0'))); };
  // 63 containers and the text atom make 64 levels, the deepest nesting accepted; one more
  // container fails.
  auto ok = raw(nest(63, 0xF000, chars(u"deep")));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(render::markdown::document_to_markdown(std::move(*ok)), "deep\n");
  auto too_deep = raw(nest(64, 0xF000, chars(u"deep")));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().limit, "max_record_depth");
  EXPECT_EQ(too_deep.error().detail, "record nesting exceeds 64");

  // Notes pages nested a million deep share the depth limit instead of recursing.
  const size_t million = 1'000'000;
  std::string notes = chars(u"n");
  std::string prefix, suffix;
  {
    // Build the headers outside-in: each container's length is 8 bytes per level inside it.
    std::vector<std::string> headers;
    // Headers are made from the innermost outwards: the text record is 10 bytes, so the lengths
    // run 10, 18, 26 and so on. Wrapping with box would copy the growing string a million times.
    uint32_t len = uint32_t(notes.size());
    for (size_t i = 0; i < million; ++i) {
      std::string h;
      put16(h, 0x000F);
      put16(h, 0x03F0);
      put32(h, len);
      headers.push_back(h);
      len += 8;
    }
    // Reversed, because the outermost header must come first in the stream.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) prefix += *it;
  }
  auto deep_notes = raw(prefix + notes);
  ASSERT_FALSE(deep_notes.ok());
  EXPECT_EQ(deep_notes.error().limit, "max_record_depth");

  // A million persist atoms naming one slide with a large text and many records: its text is
  // read once and its master looked up once.
  Deck d;
  d.add(1, box(0x03F8, master_levels(4, {{true, false}})));
  std::string filler;
  for (int i = 0; i < 50'000; ++i) filler += rec(0x0FF2, "");
  d.add(2, box(0x03EE, filler + rec(0x03EF, u32s({0, 0, 0, 0})) +
                           box(0xF002, header(4) + bytes_atom(std::string(1'000'000, 'w')))));
  std::string slides;
  // Each atom is 28 bytes, so the list is about 28 MB, while every atom names the same slide.
  for (size_t i = 0; i < million; ++i) slides += persist(2, 256);
  d.add(6, box(0x03E8, box(0x0FF0, slides, 0)));
  const uint32_t edit = d.finish(6);
  auto once = ppt::parse(file(d.stream, current_user(edit)));
  ASSERT_TRUE(once.ok());
  // One block shows that the repeated references did not repeat the text.
  EXPECT_EQ(once->blocks.size(), 1u);
}

TEST(PptReader, PicturesBecomeAssets) {
  // 17 bytes stand between the record header and the picture data; they must not turn up in the
  // asset.
  auto blip = [](uint16_t type, uint16_t instance, const std::string& picture) {
    return rec(type, std::string(17, 'U') + picture, instance);
  };
  // Wraps a picture record behind a 36-byte prefix, to check that the reader also finds pictures
  // nested in such an entry.
  auto fbse = [](const std::string& inner) {
    std::string body(33, '\0');
    body += char(0);
    body += std::string(2, '\0');
    return rec(0xF007, body + inner, 0, 2);
  };
  LogCapture logs;
  Deck d = sample_deck();
  const uint32_t edit = d.finish(6);
  // Keys number the records by position, counting skipped ones: the unsupported second record
  // leaves a gap, so the PNG becomes 3.
  auto doc = ppt::parse(file(d.stream, current_user(edit),
                             blip(0xF01D, 0x46A, "JPEGDATA") + rec(0xF01F, "dib", 0x7A8) +
                                 fbse(blip(0xF01E, 0x6E0, "PNGDATA"))));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->assets.size(), 2u);
  EXPECT_EQ(doc->assets[0].key, "pictures/1.jpg");
  EXPECT_EQ(doc->assets[0].data, "JPEGDATA");
  EXPECT_EQ(doc->assets[1].key, "pictures/3.png");
  EXPECT_EQ(doc->assets[1].media_type, "image/png");
  EXPECT_EQ(logs.count("skipping unsupported Pictures record 0xF01F"), 1u);

  // The public entry point must reach the same reader when the format is named.
  auto out = to_markdown_bytes(file(d.stream, current_user(edit)), Format::Ppt);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->starts_with("## Welcome\n"));
}
