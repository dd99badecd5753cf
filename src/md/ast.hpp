// The Markdown document tree: plain owned data built by the parsers (parse, html) and read by
// the renderer. Every string is a copy, so a document outlives the text it came from.
// A node is one struct with a kind and the fields that kind uses; the others stay empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace md::ast {

enum class Align { None, Left, Center, Right };

enum class AlertKind { Note, Tip, Important, Warning, Caution };

// "NOTE", "TIP", "IMPORTANT", "WARNING", "CAUTION" after trimming, in any ASCII case.
std::optional<AlertKind> alert_kind_from_word(std::string_view word);

struct Inline {
  enum class Kind {
    Text,       // text
    Strong,     // children
    Emph,       // children
    Strike,     // children
    Underline,  // children
    Code,       // text
    Link,       // children (content), url
    Image,      // text (alt), url, title
    Break,
    Kbd,          // children
    Sub,          // children
    Sup,          // children
    FootnoteRef,  // text: the lower-cased label
    Math,         // text
  };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<Inline> children;
  std::string url;
  std::string title;

  static Inline make_text(std::string s) { return {Kind::Text, std::move(s), {}, {}, {}}; }
  static Inline wrap(Kind k, std::vector<Inline> c) { return {k, {}, std::move(c), {}, {}}; }
  static Inline leaf(Kind k, std::string s) { return {k, std::move(s), {}, {}, {}}; }
};

using Inlines = std::vector<Inline>;
using Cell = Inlines;
using Row = std::vector<Cell>;

struct Block;

struct Item {
  std::vector<Block> blocks;
  std::optional<bool> task;  // absent: plain item; false "[ ]"; true "[x]"
};

struct Footnote {
  std::string label;  // trimmed, ASCII lower-cased
  std::vector<Block> blocks;
};

struct Block {
  enum class Kind {
    Heading,    // level, inlines
    Paragraph,  // inlines
    Code,       // lang, text
    List,       // items, ordered, start
    Quote,      // blocks
    Table,      // align, header, rows
    Rule,
    Alert,      // alert, blocks
    Details,    // inlines (summary), blocks, open
    Aligned,    // alignment, blocks
    Footnotes,  // footnotes
    Math,       // text
  };
  Kind kind = Kind::Paragraph;
  uint8_t level = 0;
  Inlines inlines;
  std::string lang;
  std::string text;
  std::vector<Item> items;
  bool ordered = false;
  uint64_t start = 0;
  std::vector<Block> blocks;
  std::vector<Align> align;
  Row header;
  std::vector<Row> rows;
  AlertKind alert = AlertKind::Note;
  bool open = false;
  Align alignment = Align::None;
  std::vector<Footnote> footnotes;

  static Block of(Kind k) {
    Block b;
    b.kind = k;
    return b;
  }
  static Block paragraph(Inlines in) {
    Block b;
    b.inlines = std::move(in);
    return b;
  }
};

using Document = std::vector<Block>;

}  // namespace md::ast
