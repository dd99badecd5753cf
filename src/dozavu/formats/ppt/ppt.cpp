/*
 * Turns the record stream of a binary PowerPoint file into document blocks and picture assets. The
 * path runs from the current edit through the persist directory to the slide lists; when any link
 * of it is broken, the whole stream is walked in raw order instead. Text moves through stages held
 * in one extractor: atoms fill a pending shape, a finished shape becomes blocks or waiting list
 * entries, and the end of a slide or notes page seals these into a segment. Each stage must be
 * flushed before the next one closes, and the notes flag and master index must change only after
 * the previous segment has ended. Notes are matched to their slides at the very end.
 */
#include "dozavu/formats/ppt/ppt.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/ppt/styletext.hpp"
#include "dozavu/shared/assets.hpp"
#include "dozavu/shared/binary.hpp"
#include "dozavu/shared/list.hpp"
#include "dozavu/shared/officeart.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::ppt {

namespace {

namespace mi = model::inline_;
namespace mb = model::block;
using styletext::Tri;
constexpr std::string_view kTarget = "dozavu::formats::ppt";

constexpr uint16_t kDocument = 0x03E8, kSlide = 0x03EE, kSlideAtom = 0x03EF, kNotes = 0x03F0, kNotesAtom = 0x03F1,
                   kSlidePersist = 0x03F3, kMainMaster = 0x03F8, kTextHeader = 0x0F9F, kTextChars = 0x0FA0,
                   kStyleTextProp = 0x0FA1, kTextBytes = 0x0FA8, kHandout = 0x0FC9, kExtHyperlink = 0x0FD3,
                   kSlideList = 0x0FF0, kUserEdit = 0x0FF5, kPersistDir = 0x1772, kCrypt = 0x2F14, kFbse = 0xF007;

// Little-endian read without a bounds check; the caller must know that four bytes exist at this
// position. Bytes 01 02 00 00 give 513.
uint32_t u32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint16_t u16(std::string_view b, size_t at) {
  return uint16_t(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// One record: an 8-byte header and a body. The body is a view into the stream and owns nothing, so
// the stream must outlive it. The first header word packs two values: 0x002F is version 0xF, which
// marks a container, with instance 2.
struct Record {
  uint16_t ver_instance = 0, type = 0;
  uint32_t len = 0;
  size_t offset = 0;  // of the header
  std::string_view body;
  uint16_t ver() const { return ver_instance & 0xF; }
  uint16_t instance() const { return ver_instance >> 4; }
  bool container() const { return ver() == 0xF; }
};

// The record at `offset` when it lies wholly inside `data`.
std::optional<Record> record_at(std::string_view data, uint64_t offset) {
  // The offset is compared first so that the subtraction cannot wrap; the length check below
  // relies on the 8 header bytes found here in the same way.
  if (offset > data.size() || data.size() - offset < 8) return std::nullopt;
  Record r;
  r.offset = offset;
  r.ver_instance = u16(data, offset);
  r.type = u16(data, offset + 2);
  r.len = u32(data, offset + 4);
  if (r.len > data.size() - offset - 8) return std::nullopt;
  r.body = data.substr(offset + 8, r.len);
  return r;
}
// A range's records in order, up to the first that does not fit.
std::vector<Record> children(std::string_view body) {
  std::vector<Record> out;
  size_t pos = 0;
  while (auto r = record_at(body, pos)) {
    out.push_back(*r);
    // The header alone moves the position by 8, so even a run of empty records comes to an end.
    pos += 8 + r->len;
  }
  return out;
}

// The first child of `type`, scanning only up to it.
std::optional<Record> first_child(std::string_view body, uint16_t type) {
  size_t pos = 0;
  while (auto r = record_at(body, pos)) {
    if (r->type == type) return r;
    pos += 8 + r->len;
  }
  return std::nullopt;
}

// Text gathered since the last text header, with the style runs that apply to it. The text type
// picks the master's level list and decides whether the shape is a title.
struct PendingShape {
  std::u32string text;
  std::optional<styletext::StyleRuns> styles;
  uint8_t text_type = 1;
};
// The sealed blocks of one slide or notes page. The key is what pairs notes with a slide; without
// it a notes page goes to the end of the document.
struct Segment {
  std::vector<mb::Block> blocks;
  std::optional<uint32_t> slide_key;
  bool is_notes = false;
};
using PersistMap = std::unordered_map<uint32_t, uint64_t>;

// Style runs count UTF-16 units while the text is held as code points, so a character above U+FFFF
// counts as two.
uint64_t utf16_len(const std::u32string& s) {
  uint64_t n = 0;
  for (char32_t c : s) n += c > 0xFFFF ? 2 : 1;
  return n;
}

// Collects text into segments, either from a raw walk or from records fed in by SlideWalk.
// into_blocks closes the last segment and moves the contents out, so it is the final call.
class Extractor {
 public:
  Extractor(std::string_view stream, bool raw_order) : stream_(stream), raw_order_(raw_order) {}

  std::vector<Segment> segments;
  std::vector<mb::Block> blocks;
  // Bulleted paragraphs waiting to be turned into a list. They must be flushed before any other
  // block is added, or the order of the text would change.
  std::vector<shared::list::ListEntry> list_entries;
  // Master styles with the number by which slides name them; master_index points into this vector.
  std::vector<std::pair<uint32_t, std::shared_ptr<const styletext::MasterStyles>>> masters;
  std::optional<PendingShape> pending;
  size_t master_index = 0;
  uint64_t shape_seq = 0;
  // Counts records over all walks, including those SlideWalk reads itself, so the limit holds for
  // the whole document and not for each slide.
  uint64_t record_count = 0;
  bool in_notes = false;
  // Only noted during the walk; parse refuses the document afterwards and drops the text gathered
  // so far.
  bool encrypted = false;

  // Walks a range with its own stack; `base_depth` ranges are already open in enclosing walks,
  // so nested walks share the one depth limit.
  Status walk(std::string_view range, size_t base_depth = 0) {
    struct Open {
      std::string_view data;
      size_t pos;
    };
    std::vector<Open> stack{{range, 0}};
    while (!stack.empty()) {
      Open& top = stack.back();
      auto r = record_at(top.data, top.pos);
      // The end of a range and a record that does not fit look the same here: the range is left
      // and the enclosing one goes on.
      if (!r) {
        stack.pop_back();
        continue;
      }
      // Moved on before the child is opened: push_back may reallocate the stack and leave top
      // dangling, and the range must resume behind this record.
      top.pos += 8 + r->len;
      if (++record_count > max_records)
        return ConvertError::resource_limit("max_records", "record stream exceeds 16000000 records");
      if (!r->container()) {
        atom(r->type, r->body);
        continue;
      }
      switch (r->type) {
        case kNotes: {
          // With usable slide lists the notes are reached through their own list, so here they are
          // read only in raw order.
          if (!raw_order_) break;
          auto notes_atom = first_child(r->body, kNotesAtom);
          // Notes whose first field has its top bit set, 0x80000000 and above, are skipped.
          if (notes_atom && notes_atom->len >= 4 && static_cast<int32_t>(u32(notes_atom->body, 0)) < 0) break;
          if (base_depth + stack.size() >= max_record_depth) return depth_error();
          // end_segment stamps the current notes flag, so the slide text before this record is
          // sealed while the flag is still false.
          end_segment(std::nullopt);
          in_notes = true;
          // A nested walk and not a push, because the segment must be closed exactly when the
          // notes record ends. An outer depth of 3 with 2 ranges open here passes 5.
          if (auto s = walk(r->body, base_depth + stack.size()); !s) return s;
          end_segment(std::nullopt);
          in_notes = false;
          break;
        }
        case kMainMaster:
        case kHandout: break;
        case kSlideList:
          // Only instance 0 lists slides. locate takes instances 1 and 2 as the master and notes
          // lists, whose text must not mix with the slides.
          if (r->instance() != 0) break;
          [[fallthrough]];
        default:
          if (r->type == kCrypt) {
            encrypted = true;
            break;
          }
          if (base_depth + stack.size() >= max_record_depth) return depth_error();
          stack.push_back({r->body, 0});
      }
    }
    return {};
  }

  void atom(uint16_t type, std::string_view body) {
    switch (type) {
      case kTextHeader:
        // Shapes have no end marker of their own, so a new header is what completes the previous
        // shape.
        flush_shape();
        pending = PendingShape{{}, std::nullopt, body.size() >= 1 ? static_cast<uint8_t>(body[0]) : uint8_t(1)};
        return;
      case kTextChars: {
        std::u32string text;
        // Clears the lowest bit so that an odd trailing byte is ignored: 7 bytes are read as 6.
        const size_t n = body.size() & ~size_t(1);
        for (size_t i = 0; i < n; i += 2) {
          const uint16_t u = u16(body, i);
          if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
            const uint16_t lo = u16(body, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
              // 0x1F600. The extra step of two skips the low half.
              text += char32_t(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              i += 2;
              continue;
            }
          }
          text += (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u);
        }
        append_text(text);
        return;
      }
      case kTextBytes: {
        std::u32string text;
        // Each byte is taken directly as the code point of the same value, 0 to 255.
        for (unsigned char c : body) text += char32_t(c);
        append_text(text);
        return;
      }
      case kStyleTextProp:
        // The parser needs the length of the text, so styles count only when they follow their
        // text; without a pending shape they are dropped.
        if (pending) pending->styles = styletext::parse_style_runs(body, utf16_len(pending->text));
        return;
      case kExtHyperlink:
        core::log::debug(kTarget, "ppt hyperlink records present; targets are not resolved");
        return;
      default: return;
    }
  }

  // Flushing the shape may add list entries, so it must come before the list is flushed. A segment
  // without blocks is not stored, and its key is lost with it.
  void end_segment(std::optional<uint32_t> key) {
    flush_shape();
    shared::list::flush_list(blocks, list_entries);
    if (blocks.empty()) return;
    segments.push_back({std::exchange(blocks, {}), key, in_notes});
  }

  std::vector<mb::Block> into_blocks() {
    end_segment(std::nullopt);
    std::vector<mb::Block> out;
    std::vector<bool> placed(segments.size(), false);
    // Notes pages by the slide they name, in list order, so placing them is one pass.
    std::unordered_map<uint32_t, std::vector<size_t>> notes_for;
    for (size_t k = 0; k < segments.size(); ++k)
      if (segments[k].is_notes && segments[k].slide_key) notes_for[*segments[k].slide_key].push_back(k);
    for (auto& s : segments) {
      if (s.is_notes) continue;
      for (auto& b : s.blocks) out.push_back(std::move(b));
      if (!s.slide_key) continue;
      auto it = notes_for.find(*s.slide_key);
      if (it == notes_for.end()) continue;
      for (size_t k : it->second) {
        placed[k] = true;
        out.push_back(mb::Block{mb::Quote{std::move(segments[k].blocks)}});
      }
      // The notes have been moved out. Without the erase, a second segment with the same key would
      // add empty quotes.
      notes_for.erase(it);
    }
    // Notes that name no slide, or one without a segment, follow at the end so that their text is
    // kept.
    for (size_t k = 0; k < segments.size(); ++k)
      if (segments[k].is_notes && !placed[k]) out.push_back(mb::Block{mb::Quote{std::move(segments[k].blocks)}});
    return out;
  }

 private:
  std::string_view stream_;
  bool raw_order_;

  static ConvertError depth_error() {
    return ConvertError::resource_limit("max_record_depth", "record nesting exceeds 64");
  }

  void append_text(const std::u32string& text) {
    // Consecutive text atoms join into one shape; text that comes without a header gets type 1.
    if (pending) pending->text += text;
    else pending = PendingShape{text, std::nullopt, 1};
  }

  void flush_list() { shared::list::flush_list(blocks, list_entries); }

  // Ends the pending shape in two passes. The first goes through the characters in step with the
  // paragraph and character runs and cuts styled paragraphs; the second turns each paragraph into
  // a heading, a list entry or a plain block.
  void flush_shape() {
    if (!pending) return;
    PendingShape shape = std::move(*pending);
    pending.reset();
    if (shape.text.empty()) return;
    // Bullets of one shape share this number as their group, which tells them apart from those of
    // the next shape.
    const uint64_t list_id = ++shape_seq;
    const std::vector<styletext::MasterLevel>* levels = nullptr;
    if (master_index < masters.size()) {
      auto it = masters[master_index].second->find(shape.text_type);
      if (it != masters[master_index].second->end()) levels = &it->second;
    }
    // Null when the shape has no master styles or the indent lies beyond the levels known; callers
    // then use only the paragraph's own settings.
    auto level_at = [&](uint16_t indent) -> const styletext::MasterLevel* {
      return levels && indent < levels->size() ? &(*levels)[indent] : nullptr;
    };
    styletext::StyleRuns empty;
    const styletext::StyleRuns& runs = shape.styles ? *shape.styles : empty;
    size_t pi = 0, ci = 0;
    uint64_t p_left = runs.paragraphs.empty() ? 0 : runs.paragraphs[0].count;
    uint64_t c_left = runs.characters.empty() ? 0 : runs.characters[0].count;
    // Moves a run cursor by the units of one character. With counts 3 and 5, three single units
    // lead to the second run with 5 left. Behind the last run the index stays at the end, and the
    // text takes its style from the master.
    auto advance = [](const auto& list, size_t& idx, uint64_t& left, uint64_t units) {
      if (idx >= list.size()) return;
      if (left <= units) {
        ++idx;
        left = idx < list.size() ? list[idx].count : 0;
      } else {
        left -= units;
      }
    };
    struct Para {
      std::vector<mi::Inline> inlines;
      uint16_t indent = 0;
      Tri bullet;
    };
    std::vector<Para> paras;
    std::vector<mi::Inline> inlines;
    std::string run;
    bool run_bold = false, run_italic = false;
    // Text that cleans to nothing adds no inline, so a paragraph of such text can still be
    // recognised as empty.
    auto flush_run = [&] {
      if (run.empty()) return;
      std::string cleaned = shared::text::clean_text(run);
      run.clear();
      if (!cleaned.empty()) inlines.push_back(mi::text(std::move(cleaned), mi::TextStyle{run_bold, run_italic, false, false}));
    };
    auto close_para = [&] {
      const auto* pp = pi < runs.paragraphs.size() ? &runs.paragraphs[pi] : nullptr;
      paras.push_back({std::exchange(inlines, {}), pp ? pp->indent_level : uint16_t(0), pp ? pp->bullet : Tri()});
    };
    for (char32_t c : shape.text) {
      const auto* pp = pi < runs.paragraphs.size() ? &runs.paragraphs[pi] : nullptr;
      const auto* cp = ci < runs.characters.size() ? &runs.characters[ci] : nullptr;
      const auto* level = level_at(pp ? pp->indent_level : 0);
      // The run's own setting wins, even when it is an explicit false; then comes the master
      // level's, and then false.
      auto resolve = [&](Tri own, Tri master) { return own ? *own : (level && master ? *master : false); };
      const bool bold = resolve(cp ? cp->bold : Tri(), level ? level->bold : Tri());
      const bool italic = resolve(cp ? cp->italic : Tri(), level ? level->italic : Tri());
      if (c == 0x0B) {
        flush_run();
        inlines.push_back(mi::Inline{mi::LineBreak{}});
      } else if (c == 0x0D) {
        // The paragraph is closed before the cursors count this mark, so the run that covers the
        // mark still supplies its indent and bullet.
        flush_run();
        close_para();
      } else {
        // flush_run uses the stored style, so the old text must leave before the new style is set.
        // Neighbours with equal style stay in one inline.
        if (!run.empty() && (run_bold != bold || run_italic != italic)) flush_run();
        run_bold = bold;
        run_italic = italic;
        core::text::append_utf8(run, c);
      }
      const uint64_t units = c > 0xFFFF ? 2 : 1;
      advance(runs.paragraphs, pi, p_left, units);
      advance(runs.characters, ci, c_left, units);
    }
    flush_run();
    // The last paragraph often has no mark. After a final mark there are no inlines left, and no
    // empty paragraph is added.
    if (!inlines.empty()) close_para();

    const bool title = shape.text_type == 0 || shape.text_type == 6;
    for (auto& p : paras) {
      // An empty paragraph produces no block but still ends the list before it.
      if (p.inlines.empty() || mi::inlines_are_empty(p.inlines)) {
        flush_list();
        continue;
      }
      const auto* level = level_at(p.indent);
      if (title) {
        flush_list();
        if (level)
          shared::delta::rebase_emphasis(p.inlines, mi::TextStyle{level->bold.value_or(false),
                                                                  level->italic.value_or(false), false, false});
        blocks.push_back(mb::Block{mb::Heading{std::move(p.inlines), std::nullopt, 2}});
        continue;
      }
      Tri bullet = p.bullet;
      // The master decides only when the paragraph leaves its bullet unset; a bullet switched off
      // explicitly stays off.
      if (!bullet && level) bullet = level->bullet;
      if (bullet.value_or(false)) {
        shared::list::ListEntry e;
        e.blocks.push_back(mb::paragraph(std::move(p.inlines)));
        e.group = list_id;
        e.kind = model::list::MarkerKind::Bullet;
        e.level = p.indent;
        list_entries.push_back(std::move(e));
      } else {
        flush_list();
        blocks.push_back(mb::paragraph(std::move(p.inlines)));
      }
    }
  }
};

// What the slide walk needs. The two views point into the stream, and the map gives the stream
// offset of each persist number.
struct Located {
  PersistMap persist;
  std::string_view slides, notes;
  bool has_notes = false;
  std::vector<std::pair<uint32_t, std::shared_ptr<const styletext::MasterStyles>>> masters;
};

// The road from the current edit to the document's slide lists; none means raw order.
std::optional<Located> locate(std::string_view stream, std::string_view current_user) {
  // The offset of the newest edit record occupies bytes 16 to 19.
  if (current_user.size() < 20) return std::nullopt;
  Located out;
  uint64_t edit = u32(current_user, 16);
  std::optional<uint32_t> doc_ref;
  // Follows the edits from newest to oldest. Offset 0 ends the chain, and the cap of 100 stops one
  // that runs in a circle.
  for (int i = 0; i < 100 && edit != 0; ++i) {
    auto ue = record_at(stream, edit);
    if (!ue || ue->type != kUserEdit) return std::nullopt;
    if (ue->len < 16) return std::nullopt;
    // This view includes the 8-byte header, so position 16 here is body byte 8. The 16 body bytes
    // required above cover reads up to position 23, and the document reference at 24 needs 20.
    const std::string_view rec = stream.substr(edit, 8 + ue->len);
    if (!doc_ref && ue->len >= 20) doc_ref = u32(rec, 24);
    const uint32_t last = u32(rec, 16);
    const uint32_t dir_at = u32(rec, 20);
    if (auto dir = record_at(stream, dir_at); dir && dir->type == kPersistDir && dir->len >= 4) {
      std::string_view b = dir->body;
      size_t p = 0;
      while (b.size() - p >= 4) {
        const uint32_t head = u32(b, p);
        p += 4;
        // The low 20 bits are the first number and the high 12 bits the count: 0x00300005 covers
        // 5, 6 and 7, with one offset each.
        const uint32_t id = head & 0xFFFFF, count = head >> 20;
        if (uint64_t(count) * 4 > b.size() - p) return std::nullopt;
        // try_emplace keeps the entry already there. Newer edits are read first, so their offsets
        // win over older ones.
        for (uint32_t k = 0; k < count; ++k, p += 4) out.persist.try_emplace(id + k, u32(b, p));
      }
    }
    if (last == edit) break;
    edit = last;
  }
  if (!doc_ref || out.persist.empty()) return std::nullopt;
  auto doc_at = out.persist.find(*doc_ref);
  if (doc_at == out.persist.end()) return std::nullopt;
  auto doc = record_at(stream, doc_at->second);
  if (!doc || doc->type != kDocument) return std::nullopt;
  std::optional<Record> slides, notes, masters;
  for (auto& c : children(doc->body)) {
    if (c.type != kSlideList) continue;
    if (c.instance() == 0 && !slides) slides = c;
    if (c.instance() == 2 && !notes) notes = c;
    if (c.instance() == 1 && !masters) masters = c;
  }
  // Without a slide list the caller falls back to raw order; missing notes or masters are
  // tolerated.
  if (!slides) return std::nullopt;
  out.slides = slides->body;
  if (notes) out.notes = notes->body, out.has_notes = true;

  // A master record is read once per offset, however many entries name it.
  std::unordered_map<uint64_t, std::shared_ptr<const styletext::MasterStyles>> by_offset;
  auto styles_at = [&](uint64_t offset) -> std::shared_ptr<const styletext::MasterStyles> {
    if (auto it = by_offset.find(offset); it != by_offset.end()) return it->second;
    auto r = record_at(stream, offset);
    std::shared_ptr<const styletext::MasterStyles> s;
    if (r && r->type == kMainMaster) s = std::make_shared<styletext::MasterStyles>(styletext::master_styles(r->body));
    // A null result is stored as well, so an offset that holds no master is not examined again.
    by_offset.emplace(offset, s);
    return s;
  };
  if (masters)
    for (auto& c : children(masters->body)) {
      if (c.type != kSlidePersist || c.len < 16) continue;
      auto at = out.persist.find(u32(c.body, 0));
      if (at == out.persist.end()) continue;
      if (auto s = styles_at(at->second)) out.masters.emplace_back(u32(c.body, 12), s);
    }
  // With no usable master list, every persist offset is tried. Sorting makes the result
  // independent of the hash map's order. The key is 0, so a slide that names another number ends
  // up with the first master.
  if (out.masters.empty()) {
    std::vector<uint64_t> offsets;
    for (auto& [id, off] : out.persist) offsets.push_back(off);
    std::sort(offsets.begin(), offsets.end());
    for (uint64_t off : offsets)
      if (auto s = styles_at(off)) out.masters.emplace_back(0, s);
  }
  return out;
}

// Walks a slide or notes list and feeds the extractor. It keeps references to the extractor, the
// stream and the persist map, which must all outlive it.
class SlideWalk {
 public:
  SlideWalk(Extractor& ex, std::string_view stream, const PersistMap& persist)
      : ex_(ex), stream_(stream), persist_(persist) {}

  Status walk_slide_list(std::string_view body, bool is_notes, uint16_t expected) {
    // The persist number and the key of the entry being read; its text atoms follow it in the
    // list, and its own record is walked when the entry ends.
    std::optional<std::pair<uint32_t, uint32_t>> current;
    if (body.size() < 8) return {};
    for (auto& c : children(body)) {
      if (c.type == kSlidePersist) {
        // A new entry closes the one before it. The first entry finds nothing open and gets no
        // key.
        auto key = finish_slide(current, expected, is_notes);
        if (!key) return std::move(key).error();
        ex_.end_segment(*key);
        // The flag and the master index change only now, because finishing the previous entry
        // still used the old values.
        ex_.in_notes = is_notes;
        current.reset();
        // An entry shorter than 16 bytes has no key field and gets 0, which finish_slide treats as
        // no key.
        if (c.len >= 4) current.emplace(u32(c.body, 0), c.len >= 16 ? u32(c.body, 12) : 0);
        if (!is_notes) ex_.master_index = master_for(current);
        continue;
      }
      if (++ex_.record_count > max_records)
        return ConvertError::resource_limit("max_records", "record stream exceeds 16000000 records");
      if (!c.container()) {
        ex_.atom(c.type, c.body);
        continue;
      }
      if (c.type == kNotes || c.type == kMainMaster || c.type == kHandout) continue;
      if (c.type == kSlideList && c.instance() != 0) continue;
      if (c.type == kCrypt) {
        ex_.encrypted = true;
        continue;
      }
      if (auto s = ex_.walk(c.body); !s) return s;
    }
    // No further entry closes the last slide, so it is finished here.
    auto key = finish_slide(current, expected, is_notes);
    if (!key) return std::move(key).error();
    ex_.end_segment(*key);
    return {};
  }

 private:
  Extractor& ex_;
  std::string_view stream_;
  const PersistMap& persist_;
  // Slide and notes records already walked: a record named again adds no text.
  std::unordered_set<uint64_t> walked_;
  std::unordered_map<uint64_t, size_t> master_by_offset_;
  std::unordered_map<uint64_t, std::optional<uint32_t>> notes_key_by_offset_;

  // Gives the index of the master that the slide's atom names. A failed lookup gives 0, the first
  // master, and that result is cached too once the slide has an offset.
  size_t master_for(const std::optional<std::pair<uint32_t, uint32_t>>& slide) {
    if (!slide || ex_.masters.empty()) return 0;
    auto at = persist_.find(slide->first);
    if (at == persist_.end()) return 0;
    // Persist entries may name one slide many times: its master is looked up once.
    if (auto known = master_by_offset_.find(at->second); known != master_by_offset_.end()) return known->second;
    size_t index = 0;
    auto rec = record_at(stream_, at->second);
    if (rec && rec->type == kSlide)
      if (auto atom = first_child(rec->body, kSlideAtom); atom && atom->len >= 16) {
        const uint32_t master = u32(atom->body, 12);
        for (size_t k = 0; k < ex_.masters.size(); ++k)
          if (ex_.masters[k].first == master) {
            index = k;
            break;
          }
      }
    master_by_offset_.emplace(at->second, index);
    return index;
  }

  Result<std::optional<uint32_t>> finish_slide(const std::optional<std::pair<uint32_t, uint32_t>>& slide,
                                               uint16_t expected, bool is_notes) {
    using Key = std::optional<uint32_t>;
    if (!slide) return Key();
    // A slide takes its key from the list entry. A notes page instead takes the slide number in
    // its own atom, read below, and so has no key if its record cannot be used.
    Key key = slide->second != 0 && !is_notes ? Key(slide->second) : Key();
    if (persist_.empty()) return key;
    auto at = persist_.find(slide->first);
    if (at == persist_.end()) return key;
    auto rec = record_at(stream_, at->second);
    if (!rec || rec->type != expected) return key;
    if (is_notes) {
      auto known = notes_key_by_offset_.find(at->second);
      if (known == notes_key_by_offset_.end()) {
        std::optional<uint32_t> k;
        // A first field of 0 names no slide, so the key stays empty and the notes are placed at
        // the end.
        if (auto atom = first_child(rec->body, kNotesAtom); atom && atom->len >= 4 && u32(atom->body, 0) != 0)
          k = u32(atom->body, 0);
        known = notes_key_by_offset_.emplace(at->second, k).first;
      }
      key = known->second;
    }
    // The offset is marked before the walk. A repeated entry still returns its key but does not
    // read the record again.
    if (!walked_.insert(at->second).second) return key;
    if (auto s = ex_.walk(rec->body); !s) return std::move(s).error();
    return key;
  }
};

Status read_pictures(shared::binary::OleFile& ole, shared::assets::AssetSink& sink) {
  auto stream = shared::binary::read_ole_stream(ole, "Pictures");
  // A presentation without this stream has no pictures to read, which is a success.
  if (!stream) return {};
  std::string_view data = *stream;
  size_t pos = 0;
  uint64_t counter = 0;
  while (auto r = record_at(data, pos)) {
    // The counter includes records that are skipped later, so asset names can have gaps: if the
    // second of three fails, pictures/1 and pictures/3 remain.
    pos += 8 + r->len;
    if (++counter > 100'000) break;
    std::optional<shared::officeart::DecodedBlip> blip;
    // This record wraps a picture record behind a 36-byte part and a name whose length is in byte
    // 33. With a 10-byte name the inner header starts at 46 and the data at 54. Each length check
    // covers the reads that follow it.
    if (r->type == kFbse) {
      const std::string_view b = r->body;
      if (r->len >= 34) {
        const size_t name = static_cast<unsigned char>(b[33]);
        if (r->len >= name + 44) {
          const uint32_t inner = u32(b, name + 40);
          if (uint64_t(r->len) >= name + 44 + uint64_t(inner))
            blip = shared::officeart::decode_blip(u16(b, name + 36), u16(b, name + 38), b.substr(name + 44, inner),
                                                  shared::assets::max_asset_total_bytes);
        }
      }
    } else {
      blip = shared::officeart::decode_blip(r->ver_instance, r->type, r->body, shared::assets::max_asset_total_bytes);
    }
    // An undecodable picture is skipped, whereas a refusal by the sink below ends the conversion.
    if (!blip) {
      // The type has 16 bits, so four hex digits and the terminator fit.
      char hex[8];
      snprintf(hex, sizeof hex, "%04X", r->type);
      core::log::debug(kTarget, std::string("skipping unsupported Pictures record 0x") + hex);
      continue;
    }
    auto id = sink.add(std::string(blip->media_type),
                       "pictures/" + std::to_string(counter) + "." + std::string(blip->extension), blip->bytes());
    if (!id) return std::move(id).error();
  }
  return {};
}

}  // namespace

Result<model::Document> parse(std::string_view input) {
  std::string reason;
  auto ole = shared::binary::OleFile::open(input, &reason);
  if (!ole) return ConvertError::malformed("not an OLE2 compound file: " + reason);
  auto doc_stream = shared::binary::read_ole_stream(*ole, "PowerPoint Document");
  if (!doc_stream) return std::move(doc_stream).error();
  const std::string_view stream = *doc_stream;
  std::string current_user;
  // If this stream is missing, the string stays empty; locate then finds no edit, and the text is
  // read in raw order.
  if (auto cu = shared::binary::read_ole_stream(*ole, "Current User")) current_user = std::move(*cu);
  if (current_user.size() >= 16 && u32(current_user, 12) == 0xF3D1C4DF) return ConvertError::encrypted();

  auto located = locate(stream, current_user);
  std::optional<Extractor> ex;
  if (located) {
    ex.emplace(stream, false);
    // Set before any walk, since flush_shape looks up the master styles as it builds each shape.
    ex->masters = located->masters;
    // One walker serves both lists, so its record of offsets already walked covers slides and
    // notes together.
    SlideWalk slides(*ex, stream, located->persist);
    if (auto s = slides.walk_slide_list(located->slides, false, kSlide); !s) return std::move(s).error();
    if (located->has_notes)
      if (auto s = slides.walk_slide_list(located->notes, true, kNotes); !s) return std::move(s).error();
  } else {
    core::log::warn(kTarget, "ppt persist directory unusable; recovering text in raw stream order");
    ex.emplace(stream, true);
    if (auto s = ex->walk(stream); !s) return std::move(s).error();
    ex->end_segment(std::nullopt);
  }
  // Checked after the walk, because the flag comes from records met on the way.
  if (ex->encrypted) return ConvertError::encrypted();
  shared::assets::AssetSink sink;
  if (auto s = read_pictures(*ole, sink); !s) return std::move(s).error();
  model::Document doc;
  doc.blocks = ex->into_blocks();
  doc.assets = sink.take_assets();
  return doc;
}

}  // namespace dozavu::formats::ppt
