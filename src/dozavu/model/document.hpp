// The document model: what every reader builds and the Markdown renderer reads. Plain owned
// data, built bottom-up by a reader and handed over by value; nothing points back.
// (`inline` is a keyword, so the inline module is `model::inline_`.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dozavu::model {

namespace asset {
using AssetId = uint64_t;  // index into Document::assets
struct Asset {
  std::string media_type;
  std::string key;
  std::string data;
  AssetId id = 0;
};
}  // namespace asset

namespace inline_ {

struct TextStyle {
  bool bold = false, italic = false, strike = false, code = false;
  bool operator==(const TextStyle&) const = default;
  bool any() const { return bold || italic || strike || code; }
};

struct LinkTarget {
  enum class Kind { Url, Relative, Internal };
  Kind kind = Kind::Url;
  std::string value;
};

struct ImageSource {
  enum class Kind { Url, Asset };
  Kind kind = Kind::Url;
  std::string url;
  asset::AssetId asset = 0;
};

struct Inline;
struct Text {
  std::string text;
  TextStyle style;
};
struct Link {
  LinkTarget target;
  std::vector<Inline> children;
};
struct Image {
  std::string alt;
  std::optional<ImageSource> source;
};
struct Anchor {
  std::string id;
};
struct NoteRef {
  std::string id;
};
struct LineBreak {};

struct Inline {
  std::variant<Text, Link, Image, Anchor, NoteRef, LineBreak> v;
};

Inline text(std::string s, TextStyle style = {});

// True when every inline carries nothing (text blank, anchors, line breaks, empty links).
bool inlines_are_empty(const std::vector<Inline>& inlines);
void collect_plain_text(const std::vector<Inline>& inlines, std::string& out);
std::string inlines_to_plain_text(const std::vector<Inline>& inlines);

}  // namespace inline_

namespace list {
enum class MarkerKind : uint8_t { Bullet, Decimal, LowerAlpha, UpperAlpha, LowerRoman, UpperRoman };
std::string ordinal(MarkerKind kind, uint64_t number);
std::string label(MarkerKind kind, uint64_t number);
std::string alpha(uint64_t n);
std::string roman(uint64_t n);
}  // namespace list

namespace block {
struct Block;
}

namespace list {
struct ListItem {
  std::vector<block::Block> blocks;
  std::optional<std::string> label;
  std::optional<bool> checked;
};
struct List {
  std::vector<ListItem> items;
  uint64_t start = 1;
  MarkerKind kind = MarkerKind::Bullet;
};
}  // namespace list

namespace table {
struct Cell {
  std::vector<block::Block> blocks;
  uint32_t row_span = 1;
  uint32_t col_span = 1;
  bool is_filler() const { return row_span == 0 && col_span == 0 && blocks.empty(); }
};
struct Covered {
  uint64_t row = 0;
  uint64_t col = 0;
};
using CellSlot = std::variant<Cell, Covered>;
struct Table {
  std::vector<std::vector<CellSlot>> rows;
  uint64_t header_rows = 0;
};
}  // namespace table

namespace block {
struct Heading {
  std::vector<inline_::Inline> inlines;
  std::optional<std::string> anchor;
  uint8_t level = 1;
};
struct Paragraph {
  std::vector<inline_::Inline> inlines;
};
struct Quote {
  std::vector<Block> blocks;
};
struct CodeBlock {
  std::string text;
  std::optional<std::string> language;
};
struct Rule {};

struct Block {
  std::variant<Heading, Paragraph, list::List, table::Table, Quote, CodeBlock, Rule> v;
};

Block paragraph(std::vector<inline_::Inline> inlines);
}  // namespace block

enum class NoteKind : uint8_t { Footnote, Endnote };

struct Note {
  std::string id;
  std::vector<block::Block> blocks;
  NoteKind kind = NoteKind::Footnote;
};

struct Document {
  std::vector<block::Block> blocks;
  std::vector<Note> notes;
  std::vector<asset::Asset> assets;
};

}  // namespace dozavu::model
