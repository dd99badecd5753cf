/*
 * Opens the container, reads the header, text, property runs, styles and lists in dependency
 * order, then builds the Document. Note references are mapped to character indexes before any
 * block is built, because the assembler replaces those characters as it walks. One assembler
 * handles the main text and then the note bodies, sharing list counters and the asset sink, which
 * is emptied last.
 */
#include "dozavu/formats/doc/doc.hpp"

#include "dozavu/formats/doc/assemble.hpp"

namespace dozavu::formats::doc {

// Returns an empty list and a count of 0 when the location fields are cut off, the structure is
// under 8 bytes or it runs past the table stream.
std::pair<std::vector<uint32_t>, size_t> parse_plc(std::string_view word, std::string_view table, size_t f,
                                                   size_t d) {
  const uint64_t fc = read_u32(word, f).value_or(0);
  if (word.size() < f + 8) return {};
  const uint64_t lcb = *read_u32(word, f + 4);
  if (lcb <= 7 || fc + lcb > table.size()) return {};
  // The structure holds n + 1 positions followed by n items. With 22 bytes and 2-byte items, (22 -
  // 4) / 6 gives 3 items and 4 positions; with no items, 16 bytes also give n = 3.
  const size_t n = d > 0 ? (lcb - 4) / (4 + d) : lcb / 4 - 1;
  std::vector<uint32_t> cps(n + 1, 0);
  for (size_t j = 0; j <= n; ++j)
    if (4 * j + 3 < lcb) cps[j] = *read_u32(table, fc + 4 * j);
  return {std::move(cps), n};
}

Result<model::Document> parse(std::string_view bytes) {
  auto opened = open_document(bytes);
  if (!opened) return std::move(opened).error();
  const std::string& word = opened->word_document;
  const Fib& fib = opened->fib;
  const std::string table = read_table_stream(opened->ole, fib);
  auto pieces = read_piece_table(fib, word, table);
  if (!pieces) return std::move(pieces).error();
  const TextStream text = extract_text(word, pieces->pieces, code_page(fib), fib.text_end());
  const std::string data = read_data_stream(opened->ole);
  const std::vector<Run> chp_runs = parse_fkps(word, kFibPlcfBteChpx, FkpKind::Character, table, data);
  const std::vector<Run> pap_runs = parse_fkps(word, kFibPlcfBtePapx, FkpKind::Paragraph, table, data);
  const stsh::Stylesheet styles = stsh::parse(word, table);
  const auto lists = lists::parse(word, table);

  struct NoteSpan {
    size_t start, end;
    std::string id;
    model::NoteKind kind;
  };
  // Where one kind of note is found: header offsets of its reference and text position lists, and
  // the character position at which its subdocument begins.
  struct Source {
    const char* name;
    size_t ref_plc, txt_plc;
    uint64_t base;
    model::NoteKind kind;
  };
  // Footnotes must come first: their text precedes the endnotes, and last_body_end only moves
  // forward. The prefixes keep ids apart, as in fn0 and en0.
  const Source sources[] = {{"fn", 170, 178, fib.ccp_text, model::NoteKind::Footnote},
                            {"en", 522, 530, fib.endnote_base(), model::NoteKind::Endnote}};
  // Converts a character position to an index in the text; a position too large for 32 bits
  // becomes the end of the text.
  auto index_of = [&](uint64_t cp) {
    return cp > UINT32_MAX ? text.size() : text.index_of_cp(static_cast<uint32_t>(cp));
  };
  std::unordered_map<size_t, std::string> note_refs;
  std::vector<NoteSpan> spans;
  size_t last_body_end = 0;
  for (const Source& s : sources) {
    auto [ref_cps, ref_count] = parse_plc(word, table, s.ref_plc, 2);
    auto [txt_cps, txt_count] = parse_plc(word, table, s.txt_plc, 0);
    const uint64_t sub_end = s.kind == model::NoteKind::Footnote ? uint64_t(fib.ccp_text) + fib.ccp_ftn : fib.text_end();
    for (size_t i = 0; i < ref_count; ++i) {
      std::string id = s.name + std::to_string(i);
      // The reference is recorded before its body is checked, so it stays in the text even if the
      // body is skipped below.
      note_refs[index_of(ref_cps[i])] = id;
      if (i + 1 >= txt_cps.size()) continue;
      // Text positions are relative to the subdocument. With a base of 1000 and positions 0 and
      // 20, the first body covers 1000 to 1020.
      const uint64_t from = s.base + txt_cps[i], to = s.base + txt_cps[i + 1];
      // A body is read only inside its own subdocument and from the previous body's end on, so
      // overlapping or repeated bodies cannot multiply the work.
      if (to < from || to > sub_end || from < last_body_end) continue;
      last_body_end = to;
      spans.push_back({index_of(from), index_of(to), std::move(id), s.kind});
    }
  }

  Counters counters;
  shared::assets::AssetSink assets;
  // The assembler holds references to these locals, so they must outlive it.
  Assembler assembler(text, chp_runs, pap_runs, styles, lists, *pieces, note_refs, data, counters, assets);
  model::Document doc;
  // Stops at the end of the main text; the note bodies behind it are built separately below.
  auto main = assembler.build_blocks(0, index_of(fib.ccp_text));
  if (!main) return std::move(main).error();
  doc.blocks = std::move(*main);
  for (auto& span : spans) {
    const size_t end = std::min(span.end, text.size());
    if (span.start >= end) continue;
    auto blocks = assembler.build_blocks(span.start, end);
    if (!blocks) return std::move(blocks).error();
    doc.notes.push_back(model::Note{std::move(span.id), std::move(*blocks), span.kind});
  }
  // Taken after the last build, since note bodies can add pictures too.
  doc.assets = assets.take_assets();
  return doc;
}

}  // namespace dozavu::formats::doc
