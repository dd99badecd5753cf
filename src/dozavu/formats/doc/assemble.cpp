/*
 * Walks a range of decoded characters once, collecting text, fields, pictures and note references
 * into the current paragraph. At a paragraph-ending character, that mark's properties decide
 * whether the content becomes a table cell part, a heading, a list entry or a plain paragraph.
 * List entries and table rows wait in local buffers until a block of another kind follows, which
 * keeps the output in source order. The picture cache, list counters and asset sink outlive one
 * call, so numbering and decoded pictures carry over from range to range.
 */
#include "dozavu/formats/doc/assemble.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/shared/fields.hpp"
#include "dozavu/shared/grid.hpp"
#include "dozavu/shared/list.hpp"
#include "dozavu/shared/officeart.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::doc {
namespace {

namespace mi = model::inline_;
using model::block::Block;

// The paragraph being built: pending text with its flags, inlines, and the shared field stack.
class ParaBuilder {
 public:
  void append(char32_t c, const CharFlags& flags) {
    // The old text must be flushed before the flags change, because flush_text styles the whole
    // pending run with pending_flags_.
    if (flags != pending_flags_) {
      flush_text();
      pending_flags_ = flags;
    }
    core::text::append_utf8(pending_, c);
  }
  void flush_text() {
    if (pending_.empty()) return;
    mi::Inline in = mi::text(std::move(pending_), mi::TextStyle{pending_flags_[0] == 1, pending_flags_[1] == 1,
                                                                pending_flags_[2] == 1, pending_flags_[3] == 1});
    // A moved-from string has an unspecified value, so it is cleared before it is reused.
    pending_.clear();
    if (!fields_.open()) inlines_.push_back(std::move(in));
    else if (in_instruction()) fields_.instruction(mi::inlines_to_plain_text({in}));
    else fields_.add(std::move(in));
  }
  // Pending text goes first to keep source order. An inline that falls inside a field instruction
  // is dropped, since an instruction takes text only.
  void push_inline(mi::Inline in) {
    flush_text();
    if (!fields_.open()) inlines_.push_back(std::move(in));
    else if (!in_instruction()) fields_.add(std::move(in));
  }
  void field_begin() {
    flush_text();
    // A begin past the nesting cap leaves the depth unchanged. Comparing depths keeps separated_
    // in step with the levels really opened.
    const size_t before = fields_.depth();
    fields_.begin();
    if (fields_.depth() > before) separated_.push_back(false);
  }
  void field_separate() {
    flush_text();
    // With overflow pending, this separator belongs to a field past the cap, so the innermost
    // tracked field keeps its flag.
    if (fields_.overflow() == 0 && !separated_.empty()) separated_.back() = true;
    fields_.separate();
  }
  void field_end() {
    flush_text();
    close_one();
  }
  // Closes fields the paragraph left open, so their content is still collected, then moves the
  // inlines out. The caller starts a new builder for the next paragraph.
  std::vector<mi::Inline> finish() {
    flush_text();
    while (fields_.open() || fields_.overflow() > 0) close_one();
    return std::move(inlines_);
  }

 private:
  // Text inside a field goes to its instruction until the separator; past the nesting cap it
  // joins the innermost open field's result.
  bool in_instruction() const { return fields_.overflow() == 0 && !separated_.empty() && !separated_.back(); }
  // Ends one field. While overflow is pending the end mark belongs to an untracked field, so no
  // flag is popped; an end mark with no open field is ignored.
  void close_one() {
    if (fields_.overflow() == 0) {
      if (!fields_.open()) return;
      separated_.pop_back();
    }
    auto out = fields_.end();
    // Content reaches the paragraph once the outermost field has closed.
    if (!fields_.open())
      for (auto& i : out) inlines_.push_back(std::move(i));
  }

  std::vector<mi::Inline> inlines_;
  shared::fields::FieldStack fields_;
  // One entry per tracked open field, true once its separator was seen.
  std::vector<bool> separated_;
  std::string pending_;
  CharFlags pending_flags_{0, 0, 0, 0};
};

// A collected row. The table properties come from its row-end mark and are absent when the row was
// cut off before one.
struct DocRow {
  std::vector<std::vector<Block>> cells;
  std::optional<Tap> table;
  bool header = false;

  shared::grid::GridRow into_grid_row() && {
    shared::grid::GridRow row;
    row.header = table ? header : false;
    for (size_t j = 0; j < cells.size(); ++j) {
      shared::grid::CellProp prop;
      // Entry 0 of the edges is the left border, so cell j ends at entry j + 1. Without that
      // entry, evenly spaced edges stand in: cell 0 ends at 1000, cell 1 at 2000.
      prop.right_edge = table && table->edges.size() > j + 1 ? table->edges[j + 1] : int64_t(j + 1) * 1000;
      if (table && j < table->cells.size()) {
        const TapCell& c = table->cells[j];
        prop.h_merge_start = c.first_horizontal;
        prop.h_merge_cont = c.merged_previous;
        prop.v_merge_start = c.first_vertical;
        prop.v_merge_cont = c.merged_above;
      }
      row.cells.emplace_back(std::move(cells[j]), prop);
    }
    return row;
  }
};

}  // namespace

// Builds the blocks for characters [start, end), with end clamped to the text. A failed table
// build or asset store ends the call with that error and no blocks.
Result<std::vector<Block>> Assembler::build_blocks(size_t start, size_t end) {
  end = std::min(end, text_.size());
  stsh::PropertySources src{styles_, chp_runs_, pap_runs_, pieces_, text_};
  std::vector<Block> out;
  std::vector<Block> cell;
  std::vector<std::vector<Block>> row;
  std::vector<DocRow> rows;
  std::vector<shared::list::ListEntry> entries;
  ParaBuilder para;

  auto flush_lists = [&] { shared::list::flush_list(out, entries); };
  // Turns the buffered rows into one table block. A cell or row still open becomes a last row
  // without properties; with nothing buffered it succeeds and adds nothing, so it can be called
  // before any ordinary paragraph.
  auto flush_table = [&]() -> Status {
    if (!cell.empty()) row.push_back(std::move(cell));
    cell.clear();
    if (!row.empty()) rows.push_back(DocRow{std::move(row), std::nullopt, false});
    row.clear();
    if (rows.empty()) return {};
    std::vector<shared::grid::GridRow> grid;
    for (auto& r : rows) grid.push_back(std::move(r).into_grid_row());
    rows.clear();
    auto t = shared::grid::build_edge_table(std::move(grid));
    if (!t) return std::move(t).error();
    if (*t) out.push_back(std::move(**t));
    return {};
  };

  for (size_t i = start; i < end; ++i) {
    // The map decides, not the character value: the character at a reference index is replaced by
    // the note reference and never reaches the switch.
    if (auto it = note_refs_.find(i); it != note_refs_.end()) {
      para.push_inline({mi::NoteRef{it->second}});
      continue;
    }
    const char32_t c = text_.chars[i];
    switch (c) {
      case 0x01: {
        // Character runs are keyed by byte offset in the file, not by character index. If the
        // picture location occurs twice in the run, the last one wins.
        const Run* run = find_run(chp_runs_, text_.offsets[i]);
        std::optional<uint32_t> loc;
        if (run)
          sprm::walk(run->grpprl, [&](uint16_t code, std::string_view op) {
            if (code == 0x6A03 && op.size() == 4) loc = *read_u32(op, 0);
          });
        // Six bytes must be present: the four-byte record length and the two-byte header size read
        // below.
        if (!loc || data_.size() < uint64_t(*loc) + 6) break;
        // The slot is created before decoding, so a picture that fails leaves an empty entry and
        // later references to that offset are skipped without another attempt.
        auto [slot, fresh] = pictures_.try_emplace(*loc);
        if (fresh) {
          const uint64_t lcb = *read_u32(data_, *loc);
          const uint64_t cb_header = *read_u16(data_, *loc + 4);
          if (*loc + lcb > data_.size()) {
            core::log::debug(kLogTarget, "picture data out of bounds in the Data stream");
            break;
          }
          // Capping the header size at the record length keeps the start inside the record. A
          // length of 100 with a header of 68 leaves 32 bytes to search; a header of 200 leaves
          // none.
          const uint64_t from = *loc + std::min(lcb, cb_header);
          auto blip = shared::officeart::first_blip(data_.substr(from, *loc + lcb - from), 134'217'728);
          if (!blip) {
            core::log::debug(kLogTarget, "skipping picture with no supported blip payload");
            break;
          }
          // The offset makes the name distinct for each stored picture.
          auto added = assets_.add(std::string(blip->media_type),
                                   "data/pic" + std::to_string(*loc) + "." + std::string(blip->extension), blip->bytes());
          if (!added) return std::move(added).error();
          slot->second = *added;
        }
        if (!slot->second) break;
        const model::asset::AssetId id = *slot->second;
        para.push_inline({mi::Image{"", mi::ImageSource{mi::ImageSource::Kind::Asset, {}, id}}});
        break;
      }
      case 0x09: para.append(U' ', stsh::char_style(src, i)); break;
      case 0x0B: para.push_inline({mi::LineBreak{}}); break;
      case 0x13: para.field_begin(); break;
      case 0x14: para.field_separate(); break;
      case 0x15: para.field_end(); break;
      case 0x1E: para.append(U'-', stsh::char_style(src, i)); break;
      // All four characters end a paragraph, and the properties are looked up at the mark itself.
      // 0x07 also ends a table cell or row.
      case 0x07: case 0x0C: case 0x0D: case 0x0E: {
        stsh::ParagraphProps props = stsh::paragraph_props(src, i);
        const PapDelta& p = props.pap;
        std::vector<mi::Inline> ins = para.finish();
        para = ParaBuilder();
        const bool empty = mi::inlines_are_empty(ins);
        if (c == 0x07 || p.in_table == 1) {
          // List items pending before a table come out before it, not after it.
          flush_lists();
          // Inner tables are flattened: their paragraphs join the current outer cell, and their
          // cell and row marks close nothing in the outer table.
          const bool nested = (p.itap && *p.itap > 1) || p.inner_cell == 1 || p.inner_row_end == 1;
          if (nested) {
            if (!empty) cell.push_back(model::block::paragraph(std::move(ins)));
          } else if (c == 0x07 && p.row_end == 1) {
            // The row-end mark supplies the properties for the cells gathered before it. Its own
            // text is not used, and a row without cells adds nothing.
            if (!row.empty()) rows.push_back(DocRow{std::move(row), p.table, p.table ? p.table->header : false});
            row.clear();
          } else if (c == 0x07) {
            if (!empty) cell.push_back(model::block::paragraph(std::move(ins)));
            // An empty cell is still added, because cells are matched to edges and merge flags by
            // position.
            row.push_back(std::move(cell));
            cell.clear();
          } else if (!empty) {
            cell.push_back(model::block::paragraph(std::move(ins)));
          }
          break;
        }
        // The first paragraph mark outside a table closes the table, even when that paragraph is
        // empty.
        if (Status s = flush_table(); !s) return std::move(s).error();
        if (empty) {
          flush_lists();
          break;
        }
        const stsh::ResolvedStyle& style = styles_.lookup(props.istd);
        std::optional<uint8_t> level;
        // A heading style takes precedence over the paragraph's own outline level.
        if (style.heading) level = style.heading_level;
        else if (p.outline == 1) level = p.outline_level;
        // The values 0 and 0xF801 both count as not being in a list.
        const bool listed = p.ilfo && *p.ilfo != 0 && static_cast<uint16_t>(*p.ilfo) != 0xF801;
        const uint8_t ilvl = p.ilvl.value_or(0);
        if (level) {
          flush_lists();
          shared::delta::rebase_emphasis(ins, mi::TextStyle{style.flags[0] == 1, style.flags[1] == 1, style.flags[2] == 1, false});
          if (listed)
            if (auto it = lists_.find(static_cast<uint16_t>(*p.ilfo)); it != lists_.end()) {
              const LevelDef& lvl = it->second.levels[std::min<uint8_t>(ilvl, 8)];
              // A heading is not a list entry, so its number is written into the text, as in "2.1
              // " before the title. Bullet and unnumbered levels add no prefix and leave the
              // counters alone.
              if (lvl.kind != 0 && lvl.kind != kNoNumber) {
                auto [value, label] = counters_.next(static_cast<uint16_t>(*p.ilfo), it->second, ilvl);
                std::string prefix = label ? *label : model::list::label(static_cast<model::list::MarkerKind>(lvl.kind), value);
                ins.insert(ins.begin(), mi::text(prefix + " "));
              }
            }
          out.push_back({model::block::Heading{std::move(ins), std::nullopt, *level}});
          break;
        }
        if (listed) {
          const uint16_t ilfo = static_cast<uint16_t>(*p.ilfo);
          ListDef fallback;
          // Complementing the unknown number gives its items a common id, different from that of
          // other unknown numbers: 3 becomes 0xFFFFFFFC. lists::parse uses the same rule for
          // unresolved definitions.
          fallback.list_id = ~uint32_t(ilfo);
          auto it = lists_.find(ilfo);
          const ListDef& def = it != lists_.end() ? it->second : fallback;
          const uint8_t kind = def.levels[std::min<uint8_t>(ilvl, 8)].kind;
          // An unnumbered level falls through to the plain paragraph below; ins has not been moved
          // from on that path.
          if (kind != kNoNumber) {
            uint64_t value = 0;
            std::optional<std::string> label;
            // Bullets, kind 0, do not advance the counters and keep the value 0.
            if (kind != 0) std::tie(value, label) = counters_.next(ilfo, def, ilvl);
            shared::list::ListEntry e;
            e.blocks.push_back(model::block::paragraph(std::move(ins)));
            e.label = std::move(label);
            e.group = def.list_id;
            e.kind = static_cast<model::list::MarkerKind>(kind);
            e.level = ilvl;
            e.number = value;
            entries.push_back(std::move(e));
            break;
          }
        }
        flush_lists();
        out.push_back(model::block::paragraph(std::move(ins)));
        break;
      }
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) break;  // 02, 05, 08, 1F and other controls
        para.append(c, stsh::char_style(src, i));
    }
  }
  // Text after the last mark has no paragraph properties and becomes a plain paragraph after any
  // pending table or list. Those two are never pending together, since table marks flush lists and
  // other marks flush tables.
  std::vector<mi::Inline> ins = para.finish();
  if (Status s = flush_table(); !s) return std::move(s).error();
  flush_lists();
  if (!mi::inlines_are_empty(ins)) out.push_back(model::block::paragraph(std::move(ins)));
  return out;
}

}  // namespace dozavu::formats::doc
