/*
 * Turns a parsed Markdown tree into one compact line of text, so that tests can compare whole
 * trees as strings. Parsed text enters through the document overload of dump, which formats each
 * block with one; that in turn calls dump again for nested blocks and inlines, so the recursion
 * follows the tree. Children stand in parentheses and siblings are separated by a space. The
 * functions keep no state between calls. Removing terminal escapes from rendered text is a
 * separate helper that does not touch the tree.
 */
#include "dump.hpp"

#include "md/parse.hpp"

namespace md_test {
namespace {

using md::ast::Block;
using md::ast::Inline;
using BK = Block::Kind;
using IK = Inline::Kind;

// Newlines are escaped to keep the dump on one line. Quotes and backslashes inside the text pass
// through unchanged.
std::string q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out + "\"";
}

const char* align_name(md::ast::Align a) {
  switch (a) {
    case md::ast::Align::None: return "N";
    case md::ast::Align::Left: return "L";
    case md::ast::Align::Center: return "C";
    case md::ast::Align::Right: return "R";
  }
  return "?";
}

std::string one(const Inline& n) {
  switch (n.kind) {
    case IK::Text: return q(n.text);
    case IK::Strong: return "strong(" + dump(n.children) + ")";
    case IK::Emph: return "em(" + dump(n.children) + ")";
    case IK::Strike: return "del(" + dump(n.children) + ")";
    case IK::Underline: return "u(" + dump(n.children) + ")";
    case IK::Code: return "code" + q(n.text);
    case IK::Link: return "link[" + n.url + "](" + dump(n.children) + ")";
    case IK::Image:
      // The title appears after a bar only when there is one, so an image without a title shows
      // just its URL in the brackets.
      return "img[" + n.url + (n.title.empty() ? "" : "|" + n.title) + "]" + q(n.text);
    case IK::Break: return "br";
    case IK::Kbd: return "kbd(" + dump(n.children) + ")";
    case IK::Sub: return "sub(" + dump(n.children) + ")";
    case IK::Sup: return "sup(" + dump(n.children) + ")";
    case IK::FootnoteRef: return "fn" + q(n.text);
    case IK::Math: return "math" + q(n.text);
  }
  return "?";
}

std::string one(const Block& b) {
  switch (b.kind) {
    case BK::Heading: return "h" + std::to_string(b.level) + "(" + dump(b.inlines) + ")";
    case BK::Paragraph: return "p(" + dump(b.inlines) + ")";
    case BK::Code: return "code[" + b.lang + "]" + q(b.text);
    case BK::Math: return "mathblock" + q(b.text);
    case BK::List: {
      std::string s = b.ordered ? "ol" + std::to_string(b.start) + "(" : "ul(";
      for (size_t i = 0; i < b.items.size(); ++i) {
        if (i) s += " ";
        const auto& it = b.items[i];
        s += "li";
        // The first test asks whether the item is a task at all, the second whether it is done; a
        // plain item gets no mark.
        if (it.task) s += *it.task ? "[x]" : "[ ]";
        s += "(" + dump(it.blocks) + ")";
      }
      return s + ")";
    }
    case BK::Quote: return "quote(" + dump(b.blocks) + ")";
    case BK::Table: {
      std::string s = "table[";
      for (auto a : b.align) s += align_name(a);
      s += "](";
      auto row = [&](const md::ast::Row& r) {
        std::string x = "(";
        // A row is printed with as many cells as it holds, so rows longer or shorter than the
        // header stay visible.
        for (size_t i = 0; i < r.size(); ++i) x += (i ? "|" : "") + dump(r[i]);
        return x + ")";
      };
      s += row(b.header);
      for (const auto& r : b.rows) s += " " + row(r);
      return s + ")";
    }
    case BK::Rule: return "hr";
    case BK::Alert: {
      // Indexed by the enum's value, so the order here must match the order of the alert kinds.
      static const char* names[] = {"note", "tip", "important", "warning", "caution"};
      return std::string("alert[") + names[static_cast<int>(b.alert)] + "](" + dump(b.blocks) +
             ")";
    }
    case BK::Details:
      return std::string("details") + (b.open ? "[open]" : "") + "(" + dump(b.inlines) + ")(" +
             dump(b.blocks) + ")";
    case BK::Aligned:
      return std::string("aligned[") + align_name(b.alignment) + "](" + dump(b.blocks) + ")";
    case BK::Footnotes: {
      std::string s = "footnotes(";
      for (size_t i = 0; i < b.footnotes.size(); ++i)
        s += (i ? " " : "") + b.footnotes[i].label + ":(" + dump(b.footnotes[i].blocks) + ")";
      return s + ")";
    }
  }
  return "?";
}

}  // namespace

// An empty list gives an empty string, which is why a heading without text prints as h2().
std::string dump(const md::ast::Inlines& in) {
  std::string s;
  for (size_t i = 0; i < in.size(); ++i) s += (i ? " " : "") + one(in[i]);
  return s;
}

std::string dump(const md::ast::Document& doc) {
  std::string s;
  for (size_t i = 0; i < doc.size(); ++i) s += (i ? " " : "") + one(doc[i]);
  return s;
}

std::string parse_dump(const std::string& markdown) { return dump(md::parse::parse(markdown)); }

// Drops escape sequences and keeps the rest: "\x1b[31mred\x1b[0m" becomes "red". A sequence opened
// by ESC [ is taken to run through the next m. If the end is missing, everything from the escape
// on is dropped.
std::string strip_sgr(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t m = s.find('m', i);
      i = m == std::string::npos ? s.size() : m + 1;
    } else if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == ']') {
      // Sequences opened by ESC ], such as hyperlinks, end with ESC and a backslash, hence the
      // skip of two characters.
      size_t st = s.find("\x1b\\", i + 2);
      i = st == std::string::npos ? s.size() : st + 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace md_test
