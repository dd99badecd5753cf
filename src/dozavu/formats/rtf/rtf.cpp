/*
 * Converts RTF to a document in one pass over the tokens, after pre-scans for the code page,
 * fonts, styles and lists. Raw bytes gather in pending_ until a change of state flushes them; they
 * are then decoded with the current font's encoding and sent where the current sink points, for
 * body text into para_. Paragraph and cell ends empty para_ into the body, the pending list or a
 * table cell. Braces save and restore the character state, and the depth of that stack tells when
 * a field, note or picture ends. Errors are parked in failure_, which run checks after each token.
 */
#include "dozavu/formats/rtf/rtf.hpp"

#include <limits>
#include <unordered_map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/rtf/lexer.hpp"
#include "dozavu/formats/rtf/tables.hpp"
#include "dozavu/shared/assets.hpp"
#include "dozavu/shared/fields.hpp"
#include "dozavu/shared/grid.hpp"
#include "dozavu/shared/list.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::rtf {

namespace {

using lexer::Token;
using model::list::MarkerKind;
namespace mi = model::inline_;
namespace mb = model::block;
using Inlines = std::vector<mi::Inline>;
using Blocks = std::vector<mb::Block>;
constexpr std::string_view kTarget = "dozavu::formats::rtf";
// Numbering from the older pn words lives in the same counter map as the list overrides, under
// this key.
constexpr int32_t kLegacyKey = std::numeric_limits<int32_t>::max();
constexpr uint64_t kLegacyGroup = ~uint64_t(0);
constexpr uint64_t kLiteralLabelGroup = ~uint64_t(0) - 1;

// Where decoded text goes. The sink is part of the character state, so a closing brace puts the
// surrounding group's sink back.
enum Sink : uint8_t { Body, ListLabel, FieldInst, Bookmark, Picture };
enum PnKind : uint8_t { PnNone, PnBullet, PnDecimal };

// One per open group, so ten million nested groups cost ten million of these: kept to 16 bytes.
struct CharState {
  int32_t font = 0;
  int32_t list_override = 0;
  uint32_t uc = 1;
  // Four bits suffice for itap and ilvl only because both are clamped to 0 to 8 before they are
  // stored.
  uint32_t has_font : 1 = 0, has_list_override : 1 = 0, itap : 4 = 1, ilvl : 4 = 0;
  uint32_t bold : 1 = 0, italic : 1 = 0, strike : 1 = 0;
  // Emphasis as it stood right after the paragraph style was applied; a heading is rebased against
  // it, so only deviations from the style remain.
  uint32_t style_bold : 1 = 0, style_italic : 1 = 0, style_strike : 1 = 0;
  uint32_t heading : 4 = 0;  // 0: none, else 1 to 9
  uint32_t in_table : 1 = 0, skip : 1 = 0, note : 1 = 0, sink : 3 = Body, pn_kind : 2 = PnNone;
};
// The bit fields use 28 of their 32 bits, so four more can be added before the size grows.
static_assert(sizeof(CharState) == 16);

bool all_empty(const Inlines& in) { return in.empty() || mi::inlines_are_empty(in); }

struct TableBuild {
  std::vector<shared::grid::GridRow> rows;
  // Cell properties of the row definition, one per \cellx; cursor is the index of the entry for
  // the next cell to end.
  std::vector<shared::grid::CellProp> definition;
  shared::grid::GridRow current;
  // Merge flags come before the \cellx they belong to and wait here for it.
  shared::grid::CellProp pending;
  size_t cursor = 0;
  bool header = false;
};

struct FieldFrame {
  std::string instruction;
  // depth is the group depth at which the field opened, and start is the length of para_ at that
  // moment: everything from there on is the field's result. NoteFrame works the same way.
  size_t depth = 0, start = 0;
};
struct NoteFrame {
  size_t depth = 0, start = 0;
  bool endnote = false;
};
struct PictState {
  std::string hex;
  std::optional<std::string> binary;
  // Data counts only at exactly this depth, so text in groups nested inside the picture does not
  // mix with its digits.
  size_t depth = 0;
  // Both point at string literals. An empty media type marks a format that is not converted.
  std::string_view media_type, extension;
};
struct LevelCounters {
  std::array<uint64_t, 9> value{};
  std::array<bool, 9> started{};
};

class Parser {
 public:
  // The document's code page is read first because the font and list scans take it as their
  // fallback or default. The input is only borrowed and must outlive the parser.
  Parser(std::string_view input) : input_(input) {
    doc_cp_ = lexer::document_code_page(input);
    fonts_ = lexer::font_code_pages(input, doc_cp_);
    styles_ = tables::read_stylesheet(input);
    lists_ = tables::read_lists(input, doc_cp_);
  }

  Result<model::Document> run() {
    lexer::Lexer lx(input_);
    while (auto t = lx.next_token()) {
      token(*t);
      if (failure_) return std::move(*failure_);
    }
    // Unbalanced braces are only logged; whatever was read is still converted.
    if (!stack_.empty() || unbalanced_) core::log::warn(kTarget, "recovered unbalanced rtf groups");
    flush_pending();
    end_paragraph();
    // Rows still open at the end of the input are closed from the deepest table outwards. table_at
    // grows cells_ together with tables_, so one index is valid in both.
    for (size_t d = tables_.size(); d >= 1 && !failure_; --d)
      if (!cells_[d - 1].empty() || !tables_[d - 1].current.cells.empty()) end_row(d);
    for (size_t d = tables_.size(); d >= 2 && !failure_; --d) flush_into_cell(d, d - 1);
    if (!failure_) flush_top_table();
    if (failure_) return std::move(*failure_);
    shared::list::flush_list(body_, pending_list_);
    model::Document doc;
    doc.blocks = std::move(body_);
    doc.notes = std::move(notes_);
    doc.assets = sink_.take_assets();
    return doc;
  }

 private:
  std::string_view input_;
  std::string_view doc_cp_;
  std::unordered_map<int32_t, std::string_view> fonts_;
  std::unordered_map<int32_t, tables::StyleDef> styles_;
  std::unordered_map<int32_t, tables::ListDef> lists_;

  // The states saved at each opening brace. Its size is the current group depth, which the field,
  // note and picture records compare themselves with.
  std::vector<CharState> stack_;
  CharState cur_;
  std::string pending_;
  std::optional<uint16_t> high_surrogate_;
  uint32_t skip_count_ = 0;
  // The inlines of the paragraph being read. Fields and notes write here too and cut their part
  // out again when their group closes.
  Inlines para_;
  Blocks body_;
  std::vector<shared::list::ListEntry> pending_list_;
  // Index 0 is the outermost table; cells_ holds, at the same index, the blocks of that table's
  // open cell.
  std::vector<TableBuild> tables_;
  std::vector<Blocks> cells_;
  std::vector<FieldFrame> fields_;
  // Group depths of fields opened past the open-field cap: counted and matched with their
  // ends, while their text joins the innermost open field.
  std::vector<size_t> deep_fields_;
  std::vector<NoteFrame> note_frames_;
  std::vector<model::Note> notes_;
  std::string bookmark_;
  std::optional<std::string> label_;
  std::optional<PictState> pict_;
  shared::assets::AssetSink sink_;
  std::unordered_map<int32_t, LevelCounters> counters_;
  bool unbalanced_ = false;
  std::optional<ConvertError> failure_;

  // The skip flag silences only the body sink, so labels, field instructions and bookmark names
  // are gathered even inside a group marked with \*.
  bool body_skipped() const { return cur_.sink == Body && cur_.skip; }
  mi::TextStyle flags() const { return mi::TextStyle{bool(cur_.bold), bool(cur_.italic), bool(cur_.strike), false}; }

  void token(const Token& t) {
    switch (t.kind) {
      case Token::Kind::GroupStart:
        // Text before the brace is written now, while the state it was read under is still
        // current.
        flush_pending();
        stack_.push_back(cur_);
        return;
      case Token::Kind::GroupEnd: group_end(); return;
      case Token::Kind::TextByte:
      case Token::Kind::HexByte: byte(t.byte); return;
      case Token::Kind::Binary:
        // Binary data counts only directly inside the open picture group; elsewhere it is dropped,
        // whatever the sink.
        if (cur_.sink == Picture && pict_ && stack_.size() == pict_->depth) {
          pict_->binary = std::string(t.name);
        } else {
          core::log::debug(kTarget, "skipping " + std::to_string(t.name.size()) + " bytes of embedded binary data");
        }
        return;
      case Token::Kind::ControlSymbol: symbol(t.byte); return;
      case Token::Kind::ControlWord: word(t.name, t.param); return;
    }
  }

  void byte(unsigned char b) {
    if (cur_.sink == Picture) {
      if (pict_ && stack_.size() == pict_->depth) pict_->hex += char(b);
      return;
    }
    if (body_skipped()) return;
    if (skip_count_ > 0) {
      --skip_count_;
      return;
    }
    // Bytes are gathered and not decoded singly, because in encodings such as Shift_JIS one
    // character can span two of them.
    pending_ += char(b);
  }

  // Has to run before the font, emphasis or sink changes: decoding and routing use the state at
  // the time of the flush, not that at the time the bytes were read. A font without a known
  // encoding uses the document's code page.
  void flush_pending() {
    if (pending_.empty()) return;
    std::string bytes = std::exchange(pending_, {});
    std::string_view enc = doc_cp_;
    if (cur_.has_font)
      if (auto it = fonts_.find(cur_.font); it != fonts_.end()) enc = it->second;
    push_text(tables::decode_text(bytes, enc));
  }

  void push_text(std::string_view raw) {
    std::string text = shared::text::clean_text(raw);
    if (text.empty()) return;
    switch (cur_.sink) {
      case Body:
        if (!cur_.skip) para_.push_back(mi::text(std::move(text), flags()));
        break;
      case ListLabel:
        if (label_) *label_ += text;
        break;
      case FieldInst:
        if (!fields_.empty()) fields_.back().instruction += text;
        break;
      case Bookmark: bookmark_ += text; break;
      default: break;
    }
  }

  void push_char(char32_t c) {
    if (body_skipped()) return;
    if (skip_count_ > 0) {
      --skip_count_;
      return;
    }
    flush_pending();
    push_text(core::text::to_utf8(c));
  }

  // A space or hyphen that counts as one fallback character.
  void push_fallback(std::string_view s) {
    if (body_skipped()) return;
    if (skip_count_ > 0) {
      --skip_count_;
      return;
    }
    flush_pending();
    push_text(s);
  }

  void unicode(std::optional<int32_t> param) {
    if (body_skipped()) return;
    flush_pending();
    skip_count_ = 0;
    if (!param) return;
    const uint32_t low16 = static_cast<uint32_t>(*param) & 0xFFFF;
    std::optional<char32_t> ch;
    if (high_surrogate_) {
      const uint16_t hi = *high_surrogate_;
      high_surrogate_.reset();
      if (low16 >= 0xDC00 && low16 <= 0xDFFF) ch = 0x10000 + ((char32_t(hi) - 0xD800) << 10) + (low16 - 0xDC00);
    } else if (low16 >= 0xD800 && low16 <= 0xDBFF) {
      high_surrogate_ = static_cast<uint16_t>(low16);
      // The first half has its own fallback, which must be swallowed before the second half
      // arrives.
      skip_count_ = cur_.uc;
      return;
    }
    if (!ch) {
      // Parameters are often written as signed 16-bit numbers, so -3913 stands for 61623. Lone
      // surrogates and values out of range produce no character, but their fallback is still
      // skipped below.
      int64_t v = *param < 0 ? int64_t(*param) + 65536 : int64_t(*param);
      if (v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) ch = static_cast<char32_t>(v);
    }
    skip_count_ = cur_.uc;
    if (ch) push_text(core::text::to_utf8(*ch));
  }

  void symbol(unsigned char c) {
    switch (c) {
      // No flush is needed when this directly follows a brace, as the opening brace has already
      // done it.
      case '*': cur_.skip = 1; return;
      case '\\': case '{': case '}': push_char(c); return;
      case '~': push_char(0xA0); return;
      case '_': push_fallback("-"); return;
      default: return;
    }
  }

  // A toggle is on without a number or with any number but 0, so \b and \b1 switch on and \b0
  // switches off.
  static bool on_off(std::optional<int32_t> p) { return !(p && *p == 0); }

  void line_break() { para_.push_back(mi::Inline{mi::LineBreak{}}); }

  bool table_words_off() const { return cur_.skip || cur_.note; }
  size_t itap_depth() const { return cur_.itap == 0 ? 1 : cur_.itap; }

  // Handles one control word by name. Words still change the state inside skipped groups, but the
  // closing brace undoes that. A branch that alters how pending bytes are decoded, styled or
  // routed flushes them first, and a new one must do the same. Unknown words have no effect.
  void word(std::string_view name, std::optional<int32_t> p) {
    if (name == "b") { flush_pending(); cur_.bold = on_off(p); return; }
    if (name == "i") { flush_pending(); cur_.italic = on_off(p); return; }
    if (name == "strike" || name == "striked") { flush_pending(); cur_.strike = on_off(p); return; }
    if (name == "plain") { flush_pending(); cur_.bold = cur_.italic = cur_.strike = 0; return; }
    if (name == "f") {
      flush_pending();
      cur_.has_font = p.has_value();
      cur_.font = p.value_or(0);
      return;
    }
    if (name == "s") {
      if (!p) return;
      auto it = styles_.find(*p);
      if (it == styles_.end()) return;
      flush_pending();
      const tables::StyleDef& s = it->second;
      // A style without a heading level clears the previous one, whereas emphasis changes only
      // where the style states it.
      cur_.heading = s.heading.value_or(0);
      if (s.delta.bold) cur_.bold = *s.delta.bold;
      if (s.delta.italic) cur_.italic = *s.delta.italic;
      if (s.delta.strike) cur_.strike = *s.delta.strike;
      cur_.style_bold = cur_.bold;
      cur_.style_italic = cur_.italic;
      cur_.style_strike = cur_.strike;
      return;
    }
    // Resets paragraph state only; font and emphasis carry on into the next paragraph.
    if (name == "pard") {
      flush_pending();
      cur_.in_table = 0;
      cur_.itap = 1;
      cur_.ilvl = 0;
      cur_.has_list_override = 0;
      cur_.pn_kind = PnNone;
      cur_.heading = 0;
      cur_.style_bold = cur_.style_italic = cur_.style_strike = 0;
      return;
    }
    if (name == "outlinelevel") {
      // Outline levels count from 0 and headings from 1, so 0 to 8 become 1 to 9; other values
      // leave the heading as it was.
      if (p && *p >= 0 && *p <= 8) cur_.heading = *p + 1;
      return;
    }
    if (name == "ls") {
      cur_.has_list_override = p.has_value();
      cur_.list_override = p.value_or(0);
      return;
    }
    if (name == "ilvl") { cur_.ilvl = std::clamp(p.value_or(0), 0, 8); return; }
    if (name == "pnlvlblt") { cur_.pn_kind = PnBullet; return; }
    if (name == "pnlvlbody" || name == "pndec") { cur_.pn_kind = PnDecimal; return; }
    if (name == "listtext" || name == "pntext") {
      flush_pending();
      cur_.sink = ListLabel;
      // Created only when absent, so several label groups in one paragraph add to the same text.
      if (!label_) label_.emplace();
      return;
    }
    if (name == "par" || name == "sect") {
      flush_pending();
      // A note is stored as a single paragraph, so its paragraph ends become line breaks and the
      // surrounding paragraph stays open.
      if (cur_.note) line_break();
      else if (!cur_.skip) end_paragraph();
      return;
    }
    if (name == "line" || name == "page" || name == "column" || name == "lbr") {
      flush_pending();
      if (!cur_.skip) line_break();
      return;
    }
    if (name == "tab" || name == "enspace" || name == "emspace" || name == "qmspace") { push_fallback(" "); return; }
    static const std::pair<std::string_view, char32_t> kChars[] = {
        {"emdash", 0x2014}, {"endash", 0x2013}, {"bullet", 0x2022},   {"lquote", 0x2018},
        {"rquote", 0x2019}, {"ldblquote", 0x201C}, {"rdblquote", 0x201D}};
    for (auto& [n, c] : kChars)
      if (name == n) {
        push_char(c);
        return;
      }
    if (name == "u") { unicode(p); return; }
    if (name == "uc") { cur_.uc = p ? static_cast<uint32_t>(std::max(*p, 0)) : 1; return; }
    if (name == "intbl") { cur_.in_table = 1; return; }
    if (name == "itap") {
      cur_.itap = p ? std::clamp(*p, 0, 8) : 1;
      // A nesting depth above 1 implies being in a table, even without \intbl.
      if (cur_.itap > 1) cur_.in_table = 1;
      return;
    }
    if (name == "trowd" || name == "trhdr" || name == "cellx" || name == "clmgf" || name == "clmrg" ||
        name == "clvmgf" || name == "clvmrg") {
      table_control(name, p);
      return;
    }
    if (name == "cell" || name == "nestcell" || name == "row" || name == "nestrow") {
      flush_pending();
      if (table_words_off()) return;
      // The nested words mean at least depth 2, even when the nesting depth was not given.
      const size_t nested = std::max<size_t>(cur_.itap, 2);
      if (name == "cell") end_cell(1);
      else if (name == "nestcell") end_cell(nested);
      else if (name == "row") end_row(1);
      else end_row(nested);
      return;
    }
    if (name == "field") {
      flush_pending();
      if (cur_.skip) return;
      if (fields_.size() >= shared::fields::FieldStack::max_open_fields) deep_fields_.push_back(stack_.size());
      else fields_.push_back({{}, stack_.size(), para_.size()});
      return;
    }
    if (name == "fldinst") {
      flush_pending();
      // The flag keeps breaks and nested fields out of the body, while the instruction text still
      // arrives because its sink is not Body.
      cur_.skip = 1;
      // The instruction of a field past the cap is dropped rather than given to its parent.
      if (deep_fields_.empty() && !fields_.empty()) cur_.sink = FieldInst;
      else cur_.sink = Body;
      return;
    }
    if (name == "fldrslt") {
      flush_pending();
      // The skip flag is left as inherited, so the result of a field inside a skipped group stays
      // hidden.
      cur_.sink = Body;
      return;
    }
    if (name == "footnote") {
      flush_pending();
      // Undoes a skip inherited from the surroundings or set by \*, as the note's text is wanted.
      cur_.skip = 0;
      cur_.note = 1;
      cur_.sink = Body;
      note_frames_.push_back({stack_.size(), para_.size(), false});
      return;
    }
    if (name == "ftnalt") {
      if (!note_frames_.empty()) note_frames_.back().endnote = true;
      return;
    }
    if (name == "bkmkstart") {
      flush_pending();
      cur_.sink = Bookmark;
      cur_.skip = 0;
      return;
    }
    if (name == "pict") {
      // A picture in a skipped group is ignored. As \shppict clears the flag and \nonshppict sets
      // it, only the first of the two is converted when both hold the same picture.
      if (cur_.skip) return;
      flush_pending();
      cur_.sink = Picture;
      pict_.emplace();
      pict_->depth = stack_.size();
      return;
    }
    if (name == "pngblip" || name == "jpegblip" || name == "emfblip" || name == "wmetafile" || name == "dibitmap" ||
        name == "wbitmap" || name == "macpict") {
      if (cur_.sink != Picture || !pict_) return;
      if (name == "pngblip") pict_->media_type = "image/png", pict_->extension = "png";
      else if (name == "jpegblip") pict_->media_type = "image/jpeg", pict_->extension = "jpg";
      else if (name == "emfblip") pict_->media_type = "image/emf", pict_->extension = "emf";
      else if (name == "wmetafile") pict_->media_type = "image/wmf", pict_->extension = "wmf";
      else pict_->media_type = {}, pict_->extension = {};
      return;
    }
    if (name == "shppict" || name == "shptxt" || name == "result" || name == "nesttableprops") {
      cur_.skip = 0;
      return;
    }
    if (lexer::is_skipped_destination(name)) {
      flush_pending();
      cur_.skip = 1;
      cur_.sink = Body;
    }
  }

  // ---- groups and the frames they close ----

  void group_end() {
    flush_pending();
    if (stack_.empty()) {
      unbalanced_ = true;
    } else {
      cur_ = stack_.back();
      stack_.pop_back();
    }
    const size_t len = stack_.size();
    while (!deep_fields_.empty() && deep_fields_.back() > len) deep_fields_.pop_back();
    // The innermost field closes first, so its finished inlines become part of the enclosing
    // field's result.
    while (!fields_.empty() && fields_.back().depth > len) {
      FieldFrame f = std::move(fields_.back());
      fields_.pop_back();
      Inlines result = take_from(f.start);
      for (auto& in : shared::fields::field_result(f.instruction, std::move(result))) para_.push_back(std::move(in));
    }
    // The note's inlines leave the paragraph and a reference takes their place. An empty note
    // leaves neither a note nor a reference. Ids count the notes stored so far, starting with
    // "rtf0".
    while (!note_frames_.empty() && note_frames_.back().depth > len) {
      NoteFrame n = note_frames_.back();
      note_frames_.pop_back();
      Inlines taken = take_from(n.start);
      if (all_empty(taken)) continue;
      std::string id = "rtf" + std::to_string(notes_.size());
      model::Note note;
      note.id = id;
      note.kind = n.endnote ? model::NoteKind::Endnote : model::NoteKind::Footnote;
      note.blocks.push_back(mb::paragraph(std::move(taken)));
      notes_.push_back(std::move(note));
      para_.push_back(mi::Inline{mi::NoteRef{std::move(id)}});
    }
    // The name is complete once the sink is no longer Bookmark; it is trimmed and becomes an
    // anchor at this point of the paragraph.
    if (cur_.sink != Bookmark && !bookmark_.empty()) {
      std::string name(core::text::trim(std::exchange(bookmark_, {})));
      if (!name.empty()) para_.push_back(mi::Inline{mi::Anchor{std::move(name)}});
    }
    if (pict_ && len < pict_->depth) close_picture();
  }

  Inlines take_from(size_t start) {
    // para_ may have been emptied since start was recorded, for example by a paragraph end inside
    // a field, so the index is limited to the present length.
    start = std::min(start, para_.size());
    Inlines out(std::make_move_iterator(para_.begin() + start), std::make_move_iterator(para_.end()));
    para_.resize(start);
    return out;
  }

  // Turns the collected data into an asset and puts an image into the paragraph. Binary data is
  // preferred over hex digits, and a picture without data is dropped.
  void close_picture() {
    PictState p = std::move(*pict_);
    pict_.reset();
    if (p.media_type.empty()) {
      core::log::debug(kTarget, "skipping picture in an unsupported format");
      return;
    }
    std::string data;
    if (p.binary) {
      data = std::move(*p.binary);
    } else {
      int hi = -1;
      for (unsigned char c : p.hex) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        // Characters that are not hex digits are passed over, so "4a 4B" gives the bytes 0x4A and
        // 0x4B. An unpaired last digit is lost.
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else data += char(hi * 16 + v), hi = -1;
      }
    }
    if (data.empty()) return;
    std::string key = "pict/" + std::to_string(sink_.assets().size()) + "." + std::string(p.extension);
    auto id = sink_.add(std::string(p.media_type), std::move(key), data);
    if (!id) {
      // This runs inside group_end, which returns nothing, so the error is parked for run to pick
      // up after the token.
      failure_ = std::move(id).error();
      return;
    }
    para_.push_back(mi::Inline{mi::Image{{}, mi::ImageSource{mi::ImageSource::Kind::Asset, {}, *id}}});
  }

  // ---- tables ----

  TableBuild& table_at(size_t depth) {
    while (tables_.size() < depth) tables_.emplace_back();
    while (cells_.size() < depth) cells_.emplace_back();
    // The loops above may reallocate both vectors, so a reference from an earlier call must not be
    // used after a call with a greater depth.
    return tables_[depth - 1];
  }

  void table_control(std::string_view name, std::optional<int32_t> p) {
    if (table_words_off()) return;
    TableBuild& t = table_at(itap_depth());
    if (name == "trowd") {
      t.definition.clear();
      t.cursor = 0;
      t.header = false;
      t.pending = {};
    } else if (name == "trhdr") {
      t.header = true;
    } else if (name == "clmgf") {
      t.pending.h_merge_start = true;
    } else if (name == "clmrg") {
      t.pending.h_merge_cont = true;
    } else if (name == "clvmgf") {
      t.pending.v_merge_start = true;
    } else if (name == "clvmrg") {
      t.pending.v_merge_cont = true;
    } else if (name == "cellx") {
      // Closes one cell definition: "\clmgf\cellx1000\clmrg\cellx2000" gives two entries, a merge
      // start with edge 1000 and a continuation with edge 2000. The flags are cleared so that they
      // do not spread to the next cell.
      shared::grid::CellProp prop = t.pending;
      prop.right_edge = p.value_or(0);
      t.definition.push_back(prop);
      t.pending = {};
    }
  }

  // Hands out the finished rows as a table and resets the level, so the next table at this depth
  // starts without old definitions. An empty result means either no rows or a failure; callers
  // that go on afterwards must check failure_.
  std::optional<mb::Block> take_table(size_t depth) {
    if (depth > tables_.size() || tables_[depth - 1].rows.empty()) return std::nullopt;
    std::vector<shared::grid::GridRow> rows = std::move(tables_[depth - 1].rows);
    tables_[depth - 1] = TableBuild{};
    auto table = shared::grid::build_edge_table(std::move(rows));
    if (!table) {
      failure_ = std::move(table).error();
      return std::nullopt;
    }
    return std::move(*table);
  }

  void flush_into_cell(size_t depth, size_t parent) {
    auto table = take_table(depth);
    if (!table) return;
    table_at(parent);
    cells_[parent - 1].push_back(std::move(*table));
  }

  // Gathers the open text, earlier paragraphs and a finished table one level deeper into one cell.
  // An empty cell is stored as well, which keeps later cells in their columns.
  void end_cell(size_t depth) {
    Inlines inlines = std::exchange(para_, {});
    label_.reset();
    table_at(depth);
    if (!all_empty(inlines)) cells_[depth - 1].push_back(mb::paragraph(std::move(inlines)));
    flush_into_cell(depth + 1, depth);
    if (failure_) return;
    Blocks content = std::exchange(cells_[depth - 1], {});
    TableBuild& t = tables_[depth - 1];
    // Cells beyond the row definition get default properties.
    shared::grid::CellProp prop = t.cursor < t.definition.size() ? t.definition[t.cursor] : shared::grid::CellProp{};
    ++t.cursor;
    t.current.cells.emplace_back(std::move(content), prop);
  }

  void end_row(size_t depth) {
    table_at(depth);
    // Text left after the last cell end becomes a cell of its own, so it is not lost.
    if (!cells_[depth - 1].empty() || !all_empty(para_)) {
      end_cell(depth);
      if (failure_) return;
    }
    TableBuild& t = tables_[depth - 1];
    shared::grid::GridRow row = std::exchange(t.current, {});
    row.header = t.header;
    // Only the cursor is reset: the definition stays, so a following row without its own \trowd
    // uses the same one.
    t.cursor = 0;
    if (!row.cells.empty()) t.rows.push_back(std::move(row));
  }

  void flush_top_table() {
    auto table = take_table(1);
    if (!table) return;
    // List items read before the table must be written before it.
    shared::list::flush_list(body_, pending_list_);
    body_.push_back(std::move(*table));
  }

  // ---- paragraphs and lists ----

  struct ListRole {
    MarkerKind kind = MarkerKind::Bullet;
    uint64_t number = 0;
    std::optional<std::string> label;
    uint64_t group = 0;
  };

  // Advances the counter of one level and builds its label. Counters belong to the key, so two
  // overrides count separately even if their definitions agree. With a start of 1, levels 0, 1, 1,
  // 0, 1 give 1, 1, 2, 2, 1. At the largest value the number stays put.
  std::pair<uint64_t, std::optional<std::string>> next_labeled(int32_t key, size_t level, const tables::ListDef& levels) {
    LevelCounters& c = counters_[key];
    if (c.started[level]) {
      if (c.value[level] != std::numeric_limits<uint64_t>::max()) ++c.value[level];
    } else {
      c.value[level] = levels[level].start;
    }
    c.started[level] = true;
    for (size_t d = level + 1; d < 9; ++d) c.started[d] = false;
    const auto& def = levels[level];
    std::optional<std::string> label;
    if (!def.pattern.texts.empty()) {
      shared::numbering::NumberPattern pattern = def.pattern;
      pattern.legal = def.legal;
      label = shared::numbering::composite_label(
          pattern, def.kind.value_or(MarkerKind::Decimal), c.value[level], 8,
          [&](uint8_t k) { return levels[k].kind.value_or(MarkerKind::Decimal); },
          [&](uint8_t k) { return c.started[k] ? c.value[k] : levels[k].start; });
    }
    return {c.value[level], std::move(label)};
  }

  // Decides whether the paragraph is a list item, in this order: list override, older pn words,
  // then a bare label text. It advances counters, so it must run once per paragraph.
  std::optional<ListRole> list_entry(const std::optional<std::string>& label_text) {
    const size_t level = std::min<size_t>(cur_.ilvl, 8);
    if (cur_.has_list_override) {
      const uint64_t group = static_cast<uint64_t>(static_cast<int64_t>(cur_.list_override));
      if (auto it = lists_.find(cur_.list_override); it != lists_.end()) {
        const auto& kind = it->second[level].kind;
        // A level defined without a marker kind means no list item, even if a label text was read.
        if (!kind) return std::nullopt;
        if (*kind == MarkerKind::Bullet) return ListRole{MarkerKind::Bullet, 0, std::nullopt, group};
        auto [number, label] = next_labeled(cur_.list_override, level, it->second);
        return ListRole{*kind, number, std::move(label), group};
      }
      // The override refers to no known list, so the literal label is all there is to go by.
      std::optional<std::string> label;
      if (label_text) {
        std::string trimmed(core::text::trim(*label_text));
        if (!trimmed.empty()) label = std::move(trimmed);
      }
      return ListRole{MarkerKind::Bullet, 0, std::move(label), group};
    }
    if (cur_.pn_kind == PnBullet) return ListRole{MarkerKind::Bullet, 0, std::nullopt, kLegacyGroup};
    if (cur_.pn_kind == PnDecimal) {
      LevelCounters& c = counters_[kLegacyKey];
      std::optional<uint64_t> number;
      // Leading digits of the written label win, so "7." gives 7. A label such as "b)", or a
      // number that overflows, falls back on counting, which after 7 gives 8.
      if (label_text) {
        size_t n = 0;
        uint64_t v = 0;
        bool overflow = false;
        while (n < label_text->size() && (*label_text)[n] >= '0' && (*label_text)[n] <= '9') {
          const unsigned d = (*label_text)[n++] - '0';
          if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
          if (!overflow) v = v * 10 + d;
        }
        if (n > 0 && !overflow) number = std::min<uint64_t>(v, 4'294'967'295ull);
      }
      if (!number) {
        if (c.started[level])
          number = c.value[level] == std::numeric_limits<uint64_t>::max() ? c.value[level] : c.value[level] + 1;
        else
          number = 1;
      }
      c.value[level] = *number;
      c.started[level] = true;
      for (size_t d = level + 1; d < 9; ++d) c.started[d] = false;
      return ListRole{MarkerKind::Decimal, *number, std::nullopt, kLegacyGroup};
    }
    if (label_text) {
      std::string trimmed(core::text::trim(*label_text));
      if (!trimmed.empty()) return ListRole{MarkerKind::Bullet, 0, std::move(trimmed), kLiteralLabelGroup};
    }
    return std::nullopt;
  }

  // Closes the current paragraph and passes it on to a cell, a heading, the pending list or the
  // body. Text and label are taken out first, so nothing carries over on any of the return paths.
  void end_paragraph() {
    Inlines inlines = std::exchange(para_, {});
    std::optional<std::string> label = std::exchange(label_, std::nullopt);
    if (cur_.in_table) {
      if (all_empty(inlines)) return;
      table_at(itap_depth());
      cells_[itap_depth() - 1].push_back(mb::paragraph(std::move(inlines)));
      return;
    }
    // A paragraph outside a table, even an empty one, ends the table before it; the table must be
    // written before this paragraph's text.
    flush_top_table();
    if (failure_) return;
    if (all_empty(inlines)) {
      shared::list::flush_list(body_, pending_list_);
      return;
    }
    // Asked before the heading test, so that numbered headings advance the list counters as well.
    auto role = list_entry(label);
    if (cur_.heading) {
      shared::list::flush_list(body_, pending_list_);
      shared::delta::rebase_emphasis(inlines, mi::TextStyle{bool(cur_.style_bold), bool(cur_.style_italic),
                                                            bool(cur_.style_strike), false});
      // A heading cannot be a list item here, so its number is written in front of the text, with
      // a space between. Bullets are dropped.
      if (role && role->kind != MarkerKind::Bullet) {
        std::string text = role->label ? *role->label : model::list::label(role->kind, role->number);
        inlines.insert(inlines.begin(), mi::text(text + " "));
      }
      body_.push_back(mb::Block{mb::Heading{std::move(inlines), std::nullopt, static_cast<uint8_t>(cur_.heading)}});
      return;
    }
    if (role) {
      shared::list::ListEntry e;
      e.blocks.push_back(mb::paragraph(std::move(inlines)));
      e.label = std::move(role->label);
      e.group = role->group;
      e.kind = role->kind;
      e.level = cur_.ilvl;
      e.number = role->number;
      // Items wait here until something other than a list item arrives, so that consecutive ones
      // are turned into lists together.
      pending_list_.push_back(std::move(e));
      return;
    }
    shared::list::flush_list(body_, pending_list_);
    body_.push_back(mb::paragraph(std::move(inlines)));
  }
};

}  // namespace

// Only the opening bytes are tested, and they must stand at the very start; everything after them
// is read leniently.
Result<model::Document> parse(std::string_view input) {
  if (!lexer::is_rtf(input)) return ConvertError::malformed("not an RTF file");
  Parser p(input);
  return p.run();
}

}  // namespace dozavu::formats::rtf
