/*
 * Scans the stylesheet, list table and list override groups token by token, counting brace depth
 * to tell where a style, level, list or override ends. Styles are gathered raw and merged along
 * their parent chains only once the whole group is read, so a parent may come after its child.
 * Lists take two stages: the list table fills a map by list id, then each override copies its
 * list's levels and lays its own changes on top. Collector gathers level text for both stages, and
 * build_pattern turns it into literals and level references.
 */
#include "dozavu/formats/rtf/tables.hpp"

#include <unordered_set>

#include "core/log.hpp"
#include "dozavu/formats/rtf/lexer.hpp"
#include "dozavu/shared/encoding.hpp"

namespace dozavu::formats::rtf::tables {

namespace {
using lexer::Lexer;
using lexer::Token;
using model::list::MarkerKind;
constexpr std::string_view kTarget = "dozavu::formats::rtf::tables";

// A bare word or a non-zero parameter means on, so \b and \b1 are on and only \b0 is off.
bool on_off(const Token& t) { return !(t.param && *t.param == 0); }

// A missing parameter counts as 0 and so gives Decimal, as does a value without a case here. An
// empty result means the level shows no number, which is not the same as a bullet.
std::optional<MarkerKind> kind_of_nfc(std::optional<int32_t> p) {
  switch (p.value_or(0)) {
    case 1: return MarkerKind::UpperRoman;
    case 2: return MarkerKind::LowerRoman;
    case 3: return MarkerKind::UpperAlpha;
    case 4: return MarkerKind::LowerAlpha;
    case 23: return MarkerKind::Bullet;
    case 255: return std::nullopt;
    default: return MarkerKind::Decimal;
  }
}
bool numbered(const std::optional<MarkerKind>& k) { return k && *k != MarkerKind::Bullet; }

// Gathers one level's text and number bytes. The callers set mode back to Nothing at every closing
// brace, so bytes after the \leveltext or \levelnumbers group are taken but not stored.
struct Collector {
  std::string text, numbers;
  bool legal = false;
  enum class Mode { Nothing, Text, Numbers } mode = Mode::Nothing;
  void clear() { *this = Collector{}; }
  // Handles the level-text words and bytes; true when the token was one of them.
  bool take(const Token& t) {
    if (t.kind == Token::Kind::ControlWord) {
      if (t.name == "leveltext") mode = Mode::Text;
      else if (t.name == "levelnumbers") mode = Mode::Numbers;
      else if (t.name == "levellegal") legal = on_off(t);
      else return false;
      return true;
    }
    if (t.kind == Token::Kind::TextByte || t.kind == Token::Kind::HexByte) {
      if (mode == Mode::Text) text += char(t.byte);
      else if (mode == Mode::Numbers) numbers += char(t.byte);
      return true;
    }
    return false;
  }
};
}  // namespace

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  std::string_view label = encoding;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    label = "utf-8";
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    label = "utf-16le";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    label = "utf-16be";
  }
  auto out = shared::encoding::decode(bytes, label);
  // The fallback works on the bytes left after a mark was cut off; if it fails too, the result is
  // an empty string.
  if (!out) out = shared::encoding::decode(bytes, "windows-1252");
  return out.value_or(std::string());
}

std::unordered_map<int32_t, StyleDef> read_stylesheet(std::string_view input) {
  std::unordered_map<int32_t, StyleDef> resolved;
  for (auto slice : lexer::destination_groups(input, "stylesheet")) {
    struct Raw {
      StyleDef def;
      std::optional<int32_t> based_on;
    };
    // Holds the styles of one stylesheet group, so based-on links resolve only within that group.
    // A number defined twice keeps the later definition.
    std::unordered_map<int32_t, Raw> raw;
    std::optional<std::pair<int32_t, Raw>> open;
    size_t depth = 0;
    Lexer lx(slice);
    while (auto t = lx.next_token()) {
      if (t->kind == Token::Kind::GroupStart) {
        ++depth;
      } else if (t->kind == Token::Kind::GroupEnd) {
        // Only a brace closing at depth 1 files the style, so groups nested inside it do not end
        // it early.
        if (depth == 1 && open) {
          raw[open->first] = std::move(open->second);
          open.reset();
        }
        if (depth > 0) --depth;
      } else if (t->kind == Token::Kind::ControlWord) {
        if (t->name == "s") {
          open.emplace(t->param.value_or(0), Raw{});
        } else if (open) {
          // Parent 222 is stored as no parent. Outline levels 0 to 8 become headings 1 to 9, so
          // \outlinelevel1 gives heading 2; other values leave the heading as it was.
          if (t->name == "b") open->second.def.delta.bold = on_off(*t);
          else if (t->name == "i") open->second.def.delta.italic = on_off(*t);
          else if (t->name == "sbasedon")
            open->second.based_on = t->param && *t->param != 222 ? t->param : std::nullopt;
          else if (t->name == "outlinelevel" && t->param && *t->param >= 0 && *t->param <= 8)
            open->second.def.heading = static_cast<uint8_t>(*t->param + 1);
        }
      }
    }
    for (auto& [number, entry] : raw) {
      // Each style walks its own chain through raw, not through resolved, so the order in which
      // the map is visited does not matter.
      std::unordered_set<int32_t> visited;
      StyleDef merged;
      std::optional<int32_t> cur = number;
      while (cur) {
        // A number met twice means a loop, such as 1 based on 2 based on 1. The walk stops there
        // and keeps what it has merged so far.
        if (!visited.insert(*cur).second) {
          core::log::warn(kTarget, "style inheritance cycle at rtf style " + std::to_string(*cur));
          break;
        }
        auto it = raw.find(*cur);
        if (it == raw.end()) break;
        const StyleDef& d = it->second.def;
        // The nearest definition wins because a heading is filled only while unset: a style with
        // heading 2 based on one with heading 1 stays at 2.
        if (!merged.heading) merged.heading = d.heading;
        if (!merged.delta.bold) merged.delta.bold = d.delta.bold;
        if (!merged.delta.italic) merged.delta.italic = d.delta.italic;
        if (!merged.delta.strike) merged.delta.strike = d.delta.strike;
        if (!merged.delta.code) merged.delta.code = d.delta.code;
        cur = it->second.based_on;
      }
      resolved[number] = merged;
    }
  }
  return resolved;
}

// The first byte of text is a length; numbers lists the 1-based positions that are level
// references. With text bytes 3, 0, '.', 1 and numbers 1, 3, the result is LevelRef 0, the literal
// "." and LevelRef 1.
shared::numbering::NumberPattern build_pattern(std::string_view text, std::string_view numbers,
                                               std::string_view encoding) {
  shared::numbering::NumberPattern out;
  if (text.empty()) return out;
  // The stated length is capped at the bytes present. The empty check above must come first, since
  // size() - 1 would wrap.
  const size_t n = std::min<size_t>(static_cast<unsigned char>(text[0]), text.size() - 1);
  std::string literal;
  // Literal bytes are decoded as one run, so a character of several bytes is not split. Flushing
  // before each level reference keeps the parts in order.
  auto flush = [&] {
    if (literal.empty()) return;
    out.texts.emplace_back(shared::numbering::Literal{decode_text(literal, encoding)});
    literal.clear();
  };
  for (size_t i = 1; i <= n; ++i) {
    const unsigned char c = text[i];
    if (c <= 8 && numbers.find(static_cast<char>(i)) != std::string_view::npos && i <= 255) {
      flush();
      out.texts.emplace_back(shared::numbering::LevelRef{c});
    } else {
      literal += static_cast<char>(c);
    }
  }
  flush();
  return out;
}

std::unordered_map<int32_t, ListDef> read_lists(std::string_view input, std::string_view doc_cp) {
  std::unordered_map<int32_t, ListDef> lists;
  auto finish_level = [&](ListLevelDef& level, Collector& c) {
    level.pattern = numbered(level.kind) ? build_pattern(c.text, c.numbers, doc_cp) : shared::numbering::NumberPattern{};
    level.legal = c.legal;
  };
  for (auto slice : lexer::destination_groups(input, "listtable")) {
    size_t depth = 0, list_depth = 0, index = 0;
    bool in_list = false, in_level = false;
    std::optional<int32_t> list_id;
    ListDef levels{};
    Collector col;
    Lexer lx(slice);
    while (auto t = lx.next_token()) {
      if (t->kind == Token::Kind::GroupStart) {
        ++depth;
        continue;
      }
      if (t->kind == Token::Kind::GroupEnd) {
        col.mode = Collector::Mode::Nothing;
        // The depth still counts the closing group here. With the list at depth 1, a level closes
        // at depth 2, while its \leveltext group at depth 3 only resets the mode.
        if (in_level && in_list && depth == list_depth + 1) {
          if (index <= 8) finish_level(levels[index], col);
          col.clear();
          // The index keeps counting past 8, so a tenth level is dropped instead of overwriting
          // the ninth.
          ++index;
          in_level = false;
        }
        if (in_list && depth == list_depth) {
          // Saving waits for the list's closing brace, so the id may come after the levels. A list
          // without an id is dropped.
          if (list_id) lists[*list_id] = levels;
          levels = ListDef{};
          in_list = false;
          list_id.reset();
          index = 0;
        }
        if (depth > 0) --depth;
        continue;
      }
      if (t->kind == Token::Kind::ControlWord) {
        if (t->name == "list") {
          levels = ListDef{};
          list_id.reset();
          in_list = true;
          list_depth = depth;
          index = 0;
          continue;
        }
        if (t->name == "listid" && in_list) {
          list_id = t->param;
          continue;
        }
        if (t->name == "listlevel") {
          col.clear();
          in_level = true;
          continue;
        }
        if (in_level && index < 9) {
          if (t->name == "levelnfc" || t->name == "levelnfcn") {
            levels[index].kind = kind_of_nfc(t->param);
            continue;
          }
          if (t->name == "levelstartat" && t->param) {
            // A negative start becomes 0; without this word the level keeps its default of 1.
            levels[index].start = static_cast<uint64_t>(std::max(*t->param, 0));
            continue;
          }
        }
      }
      if (in_level) col.take(*t);
    }
  }

  std::unordered_map<int32_t, ListDef> overrides;
  for (auto slice : lexer::destination_groups(input, "listoverridetable")) {
    struct Text {
      std::string text, numbers;
      bool legal;
    };
    struct Override {
      std::optional<int32_t> number, list_id;
      // The outer optional is empty when the override leaves the kind alone; an empty inner one
      // means it asks for no number.
      std::array<std::optional<std::optional<MarkerKind>>, 9> kinds{};
      std::array<std::optional<uint64_t>, 9> starts{};
      std::array<std::optional<Text>, 9> texts{};
    } cur;
    // Stores an override only if it has both numbers, then resets cur, so a second call in a row
    // stores nothing. An unknown list id starts from nine default levels.
    auto finish = [&] {
      if (cur.number && cur.list_id) {
        auto it = lists.find(*cur.list_id);
        ListDef levels = it != lists.end() ? it->second : ListDef{};
        for (size_t l = 0; l < 9; ++l) {
          // The kind is applied first because the text check below depends on the final kind.
          if (cur.kinds[l]) levels[l].kind = *cur.kinds[l];
          if (cur.starts[l]) levels[l].start = *cur.starts[l];
          if (cur.texts[l] && numbered(levels[l].kind)) {
            levels[l].pattern = build_pattern(cur.texts[l]->text, cur.texts[l]->numbers, doc_cp);
            levels[l].legal = cur.texts[l]->legal;
          }
        }
        overrides[*cur.number] = std::move(levels);
      }
      cur = Override{};
    };
    size_t depth = 0, override_depth = 0, level_depth = 0, index = 0;
    bool in_override = false, in_level = false;
    Collector col;
    Lexer lx(slice);
    while (auto t = lx.next_token()) {
      if (t->kind == Token::Kind::GroupStart) {
        ++depth;
        continue;
      }
      if (t->kind == Token::Kind::GroupEnd) {
        col.mode = Collector::Mode::Nothing;
        if (in_level && depth == level_depth) {
          // The level is saved before finish() can run below, since that reads cur.texts. An empty
          // text leaves the list's own pattern in place.
          if (index <= 8 && !col.text.empty()) cur.texts[index] = Text{col.text, col.numbers, col.legal};
          col.clear();
          in_level = false;
          ++index;
        }
        if (in_override && depth == override_depth) {
          finish();
          in_override = false;
        }
        if (depth > 0) --depth;
        continue;
      }
      if (t->kind == Token::Kind::ControlWord) {
        if (t->name == "listoverride") {
          finish();
          in_override = true;
          override_depth = depth;
          index = 0;
          continue;
        }
        if (in_override && t->name == "ls") {
          cur.number = t->param;
          continue;
        }
        if (in_override && t->name == "listid") {
          cur.list_id = t->param;
          continue;
        }
        if (t->name == "lfolevel") {
          col.clear();
          in_level = true;
          // Taken at \lfolevel itself, so deeper groups inside it do not end the level. The first
          // \lfolevel of an override changes level 0, the next one level 1.
          level_depth = depth;
          continue;
        }
        if (in_level && index < 9) {
          if (t->name == "levelnfc" || t->name == "levelnfcn") {
            cur.kinds[index] = kind_of_nfc(t->param);
            continue;
          }
          if (t->name == "levelstartat" && t->param) {
            cur.starts[index] = static_cast<uint64_t>(std::max(*t->param, 0));
            continue;
          }
        }
      }
      if (in_level) col.take(*t);
    }
    // Stores an override that is still open when the tokens run out.
    finish();
  }
  return overrides;
}

}  // namespace dozavu::formats::rtf::tables
