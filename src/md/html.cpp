/*
 * Turns HTML inside Markdown into document nodes, whole blocks through block() and single tags in
 * running text through inline_at(). Both read tags with scan_tag and then look for the matching
 * closing tag by counting nested tags of the same name, either with CloseSearch on a growing
 * buffer or with TagIndex on a finished text. block() hands the content to build(), which sends it
 * back to the Markdown parser one level deeper, so the two recurse into each other until the depth
 * limit stops them. opens_element and closes_element answer the same open-or-closed question for
 * one line at a time.
 */
#include "md/html.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"
#include "md/text.hpp"
#include "md/entity.hpp"

namespace md::html {
namespace {

using ast::Block;
using K = ast::Inline::Kind;
using md::text::trim;
using md::text::trim_start;
constexpr size_t npos = std::string_view::npos;
// At this depth block() takes no lines, which ends the recursion through build() and
// parse::blocks_from.
constexpr uint32_t kMaxBlockDepth = 25;
// Depths 0 to 24 are accepted, since inline_at refuses only what is greater.
constexpr uint32_t kMaxInlineDepth = 24;
// Counts the first line too. It bounds the search for "-->", for the ">" of an opening tag and for
// the closing tag, so an unclosed element cannot make block() read the whole text.
constexpr size_t kMaxBlockLines = 502;

// Decides which names may begin a block in starts_block and opens_element. A name listed here
// without a branch of its own in build(), such as "tbody" or "dl", has its content parsed as plain
// blocks.
constexpr std::array<std::string_view, 36> kBlockNames = {
    "div",   "p",     "center", "section", "article", "header",     "footer", "main", "aside",
    "figure", "figcaption", "picture", "details", "summary", "table", "thead", "tbody", "tfoot",
    "tr",    "td",    "th",     "ul",      "ol",      "li",         "dl",     "dt",   "dd",
    "h1",    "h2",    "h3",     "h4",      "h5",      "h6",         "pre",    "blockquote", "hr"};

// Removed together with their content when a closing tag is found. Without one, inline_at removes
// just the tag and block() just the lines of the opening tag.
constexpr std::array<std::string_view, 19> kDroppedNames = {
    "svg",    "map",    "form",   "meta",   "link",   "style",    "embed",    "input",
    "audio",  "video",  "script", "iframe", "object", "canvas",   "button",   "select",
    "noscript", "textarea", "template"};

// Elements that leave no node of their own: build() returns their blocks directly, or inside one
// Aligned block when an alignment is given.
constexpr std::array<std::string_view, 12> kContainers = {
    "div",    "p",    "center", "section", "article",    "header",
    "footer", "main", "aside",  "figure",  "figcaption", "picture"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  // An exact comparison, so the name must already be lower-cased, as scan_tag does.
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_tag_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Incomplete is kept apart from None because more text could still finish the tag: block() and
// CloseSearch then wait for another line, while tag_at treats both as no tag.
enum class Scan { None, Incomplete, Ok };

// Scans the tag at p. Incomplete: a tag name was read but the text ends before its ">".
Scan scan_tag(std::string_view t, size_t p, Tag& tag) {
  if (p >= t.size() || t[p] != '<') return Scan::None;
  size_t q = p + 1;
  // The tag is cleared and filled even when the scan fails later; opens_element reads its name and
  // closing flag after an Incomplete result.
  tag = Tag{};
  tag.start = p;
  if (q < t.size() && t[q] == '/') {
    tag.closing = true;
    ++q;
  }
  if (q >= t.size() || !is_letter(t[q])) return Scan::None;
  while (q < t.size() && (is_letter(t[q]) || is_digit(t[q]) || t[q] == '-'))
    tag.name.push_back(lower(t[q++]));
  if (q >= t.size()) return Scan::Incomplete;
  // A name must end at white space, "/" or ">": "<https://x>" or "<a:b>" is no tag.
  if (!is_tag_space(t[q]) && t[q] != '/' && t[q] != '>') return Scan::None;
  while (q < t.size()) {
    char c = t[q];
    if (is_tag_space(c)) {
      ++q;
    } else if (c == '/') {
      // Only reached outside attribute values, so a slash in a quoted or unquoted value does not
      // mark the tag as self-closing.
      tag.self_closing = true;
      ++q;
    } else if (c == '>') {
      tag.end = q + 1;
      return Scan::Ok;
    } else {
      // A stray "=" gives an empty name here, but the value branch below steps over it, so the
      // loop still advances. An attribute without "=" keeps an empty value.
      std::string name;
      while (q < t.size() && !is_tag_space(t[q]) && t[q] != '/' && t[q] != '=' && t[q] != '>')
        name.push_back(lower(t[q++]));
      while (q < t.size() && is_tag_space(t[q])) ++q;
      std::string value;
      if (q < t.size() && t[q] == '=') {
        ++q;
        while (q < t.size() && is_tag_space(t[q])) ++q;
        // A quoted value may hold ">" and line feeds. An unquoted one runs to white space or ">",
        // slashes included: "<a href=/x/>" has the value "/x/" and is not self-closing.
        if (q < t.size() && (t[q] == '"' || t[q] == '\'')) {
          size_t close = t.find(t[q], q + 1);
          // The closing quote may stand on a later line, so this is Incomplete rather than None.
          if (close == npos) return Scan::Incomplete;
          value.assign(t.substr(q + 1, close - q - 1));
          q = close + 1;
        } else {
          while (q < t.size() && !is_tag_space(t[q]) && t[q] != '>') value.push_back(t[q++]);
        }
      }
      if (!name.empty()) tag.attrs.emplace_back(std::move(name), std::move(value));
    }
  }
  return Scan::Incomplete;
}

// The element name right after "<" or "</", when followed by white space, "/", ">" or the end.
std::string_view leading_name(std::string_view s) {
  if (s.empty() || s[0] != '<') return {};
  size_t q = 1;
  if (q < s.size() && s[q] == '/') ++q;
  size_t a = q;
  if (q >= s.size() || !is_letter(s[q])) return {};
  while (q < s.size() && (is_letter(s[q]) || is_digit(s[q]) || s[q] == '-')) ++q;
  // Unlike scan_tag this asks for no ">", so a line such as "<div class=" is recognised as the
  // start of a tag that continues below.
  if (q < s.size() && !is_tag_space(s[q]) && s[q] != '/' && s[q] != '>') return {};
  return s.substr(a, q - a);
}

std::string lower_copy(std::string_view s) { return core::text::ascii_lower(s); }

// Incremental search for the closing tag of `name`, fed a growing buffer. Equivalent to
// close_of on the whole buffer, but each byte is scanned once.
struct CloseSearch {
  std::string name;
  // Everything before this offset is settled, so between calls the buffer may only be appended to.
  size_t pos = 0;
  // Starts at 1 for the element already open. In "a<div>b</div>c</div>" it goes 2, 1, 0, and the
  // last tag is the match.
  int depth = 1;
  bool complete = false;  // the text will not grow: an unfinished tag is simply no tag

  // Returns the start and end of the matching closing tag, or nothing until the buffer holds it.
  // After a match the search is finished and is not fed again.
  std::optional<std::pair<size_t, size_t>> feed(std::string_view buf) {
    while (pos < buf.size()) {
      size_t lt = buf.find('<', pos);
      if (lt == npos) {
        pos = buf.size();
        break;
      }
      Tag tag;
      Scan s = scan_tag(buf, lt, tag);
      if (s == Scan::Incomplete && !complete) {
        // The next call scans again from this "<", when the rest of the tag may have arrived.
        pos = lt;  // wait for more text
        break;
      }
      if (s != Scan::Ok) {
        // Steps over the "<" alone, so a real tag later in the same stretch is still found.
        pos = lt + 1;
        continue;
      }
      pos = tag.end;
      if (tag.name == name && !tag.self_closing) {
        depth += tag.closing ? -1 : 1;
        if (depth == 0) return std::make_pair(tag.start, tag.end);
      }
    }
    return std::nullopt;
  }
};

// Accepts surrounding white space and one leading "+". A minus sign, any other character or an
// overflow gives nothing.
std::optional<uint64_t> read_u64(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // The largest 64-bit value has 20 digits; longer input is refused even when it only has leading
  // zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a digit 5 still fits and gives the maximum, while a digit 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Removes line feeds at both ends but no spaces, so the indentation of the first code line
// survives. Text of line feeds alone becomes empty.
std::string strip_newlines(std::string s) {
  size_t a = s.find_first_not_of('\n');
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of('\n');
  return s.substr(a, b - a + 1);
}

// Makes the blocks of one element from its opening tag and the text c between its tags. d is the
// depth of the element itself; content parsed as blocks gets d + 1, which is what makes the depth
// limit in block() take effect.
ast::Document build(const Tag& open, const std::string& c, uint32_t d, const parse::Ctx& ctx) {
  const std::string& name = open.name;
  ast::Document out;
  if (in(kContainers, name)) {
    auto blocks = parse::blocks_from(c, d + 1, ctx);
    auto al = align_of(open.attrs, name);
    // An element without content gets no Aligned wrapper, so no empty box is left in the document.
    if (al && !blocks.empty()) {
      Block b = Block::of(Block::Kind::Aligned);
      b.alignment = *al;
      b.blocks = std::move(blocks);
      out.push_back(std::move(b));
      return out;
    }
    return blocks;
  }
  if (name == "ul" || name == "ol") {
    Block b = Block::of(Block::Kind::List);
    b.ordered = name == "ol";
    auto start = open.attr("start");
    std::optional<uint64_t> n = start ? read_u64(*start) : std::nullopt;
    // A missing or unreadable start, such as "-3", falls back to 1 for ordered and 0 for unordered
    // lists.
    b.start = n ? *n : (b.ordered ? 1 : 0);
    // Only the outermost items are listed; a nested list stays inside its item's content and is
    // built when that content is parsed. Text between items is not kept.
    for (const auto& [li, content] : elements_named(c, "li"))
      b.items.push_back(ast::Item{parse::blocks_from(content, d + 1, ctx), std::nullopt});
    out.push_back(std::move(b));
    return out;
  }
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    Block b = Block::of(Block::Kind::Heading);
    b.level = static_cast<uint8_t>(name[1] - '0');
    b.inlines = parse::inline_from(c, ctx);
    out.push_back(std::move(b));
    return out;
  }
  if (name == "pre") {
    Block b = Block::of(Block::Kind::Code);
    std::string_view lead = trim_start(c);
    // The language is read only from a "code" tag that comes first in the content, apart from
    // white space.
    if (auto code = tag_at(lead, 0); code && code->name == "code" && !code->closing) {
      if (auto cls = code->attr("class")) {
        std::string_view words = *cls;
        size_t i = 0;
        // Takes the first class word that yields a language: "wide language-cpp" gives "cpp". A
        // bare "language-" leaves it empty, so the search goes on.
        while (i < words.size() && b.lang.empty()) {
          while (i < words.size() && is_tag_space(words[i])) ++i;
          size_t j = i;
          while (j < words.size() && !is_tag_space(words[j])) ++j;
          std::string_view w = words.substr(i, j - i);
          if (w.rfind("language-", 0) == 0) b.lang = std::string(w.substr(9));
          else if (w.rfind("lang-", 0) == 0) b.lang = std::string(w.substr(5));
          i = j;
        }
      }
    }
    // Tags go before references are decoded. The other way round, "&lt;b&gt;" would turn into a
    // tag and be stripped instead of showing as "<b>".
    b.text = strip_newlines(entity::decode(strip_tags(c)));
    out.push_back(std::move(b));
    return out;
  }
  if (name == "table") {
    Block b = Block::of(Block::Kind::Table);
    bool have_header = false;
    // Rows are found at any depth of wrapping, so "thead", "tbody" and "tfoot" need no handling.
    for (const auto& [tr, row] : elements_named(c, "tr")) {
      auto cells = elements_named(row, "td");
      auto th = elements_named(row, "th");
      cells.insert(cells.end(), th.begin(), th.end());
      // The two kinds of cell were collected separately; sorting by offset restores their order in
      // the row. The offsets compare because both searches ran over the same text.
      std::stable_sort(cells.begin(), cells.end(),
                       [](const auto& a, const auto& b) { return a.first.start < b.first.start; });
      // Skipped before the header test, so an empty row cannot become the header.
      if (cells.empty()) continue;
      ast::Row r;
      for (const auto& [tag, content] : cells) r.push_back(parse::inline_from(content, ctx));
      // The first row with cells becomes the header, whether it uses "th" or "td", and its cells
      // alone set the column alignment.
      if (!have_header) {
        have_header = true;
        b.header = std::move(r);
        for (const auto& [tag, content] : cells)
          b.align.push_back(align_of(tag.attrs, tag.name).value_or(ast::Align::None));
      } else {
        b.rows.push_back(std::move(r));
      }
    }
    out.push_back(std::move(b));
    return out;
  }
  if (name == "details") {
    // Searched instead of c to ignore case. Offsets found here are applied to c, so both strings
    // must have the same length.
    std::string low = lower_copy(c);
    std::string summary, body;
    size_t s = low.find("<summary");
    size_t gt = s == npos ? npos : low.find('>', s);
    if (s == npos || gt == npos) {
      body = c;
    } else {
      size_t close = low.find("</summary>", gt + 1);
      if (close == npos) {
        // Without a closing tag the rest of the content becomes the summary and the body stays
        // empty.
        summary = c.substr(gt + 1);
      } else {
        summary = c.substr(gt + 1, close - gt - 1);
        // The body is the text on both sides of the summary element; 10 is the length of
        // "</summary>".
        body = c.substr(0, s) + c.substr(close + 10);
      }
    }
    Block b = Block::of(Block::Kind::Details);
    b.inlines = parse::inline_from(summary, ctx);
    b.blocks = parse::blocks_from(body, d + 1, ctx);
    // Presence alone counts, so a bare "open" with its empty value opens the block.
    b.open = open.attr("open").has_value();
    out.push_back(std::move(b));
    return out;
  }
  if (name == "summary") {
    out.push_back(Block::paragraph(parse::inline_from(c, ctx)));
    return out;
  }
  if (name == "dt") {
    out.push_back(
        Block::paragraph({ast::Inline::wrap(K::Strong, parse::inline_from(c, ctx))}));
    return out;
  }
  if (name == "dd" || name == "blockquote") {
    Block b = Block::of(Block::Kind::Quote);
    b.blocks = parse::blocks_from(c, d + 1, ctx);
    out.push_back(std::move(b));
    return out;
  }
  if (name == "hr") {
    out.push_back(Block::of(Block::Kind::Rule));
    return out;
  }
  // Reached by elements without a branch above, for example "li" outside a list or "tr" outside a
  // table: the tag disappears and the content stays.
  return parse::blocks_from(c, d + 1, ctx);
}

}  // namespace

std::optional<std::string> Tag::attr(std::string_view n) const {
  // Attribute names are stored lower-cased, so n has to be lower case to match. With duplicates
  // the first one wins.
  for (const auto& [k, v] : attrs)
    if (k == n) return entity::decode(v);
  return std::nullopt;
}

// Keeps a view of the text, which must outlive the index. Scanning resumes after each tag's end,
// so a "<" inside a quoted attribute value makes no entry, and tags_ ends up sorted by start
// offset.
TagIndex::TagIndex(std::string_view text)
    : text_(text), last_gt_(text.rfind('>')), last_comment_end_(text.rfind("-->")) {
  size_t i = 0;
  while (last_gt_ != npos && i < text.size()) {
    size_t lt = text.find('<', i);
    if (lt == npos || lt > last_gt_) break;
    Tag t;
    if (scan_tag(text, lt, t) == Scan::Ok) {
      tags_.push_back({t.start, t.end, std::move(t.name), t.closing, t.self_closing});
      i = t.end;
    } else {
      i = lt + 1;
    }
  }
}

// Builds the table for one name on first use and keeps it. The returned reference holds only until
// the next call, since adding a name can move the stored ones.
TagIndex::Name& TagIndex::name(const std::string& n) {
  for (auto& [k, v] : names_)
    if (k == n) return v;
  Name nm;
  // sums[k] is the number of opening minus closing tags among the first k entries of this name.
  std::vector<long> sums{0};
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i].name != n || tags_[i].self_closing) continue;
    nm.idx.push_back(i);
    sums.push_back(sums.back() + (tags_[i].closing ? -1 : 1));
  }
  // For each prefix, the first later prefix with a smaller sum: where a depth of one reaches 0.
  nm.next_below.assign(sums.size(), npos);
  // Walking backwards, the stack holds the later prefixes that can still be an answer, nearest on
  // top. For two nested elements the sums 0, 1, 2, 1, 0 give next_below npos, 4, 3, 4, npos.
  std::vector<size_t> stack;
  for (size_t k = sums.size(); k-- > 0;) {
    while (!stack.empty() && sums[stack.back()] >= sums[k]) stack.pop_back();
    nm.next_below[k] = stack.empty() ? npos : stack.back();
    stack.push_back(k);
  }
  names_.emplace_back(n, std::move(nm));
  return names_.back().second;
}

std::optional<std::pair<size_t, size_t>> TagIndex::close_of_tag(const Tag& open) {
  auto it = std::lower_bound(tags_.begin(), tags_.end(), open.start,
                             [](const Entry& e, size_t pos) { return e.start < pos; });
  // A tag scanned from a position the constructor skipped, such as one inside an attribute value,
  // has no entry and needs the linear search.
  if (it == tags_.end() || it->start != open.start || it->end != open.end)
    return close_of(text_, open.end, open.name);  // not on the canonical tag path
  size_t ci = static_cast<size_t>(it - tags_.begin());
  Name& nm = name(open.name);
  // The prefix just before the first entry after the opening tag.
  size_t start = static_cast<size_t>(std::upper_bound(nm.idx.begin(), nm.idx.end(), ci) -
                                     nm.idx.begin());
  // For the outer of two nested elements start is 1 and hit is 4, so entry 3, the last closing
  // tag, is the match. A hit is always greater than start, so hit - 1 cannot underflow.
  size_t hit = nm.next_below[start];
  if (hit == npos) return std::nullopt;
  const Entry& e = tags_[nm.idx[hit - 1]];
  return std::make_pair(e.start, e.end);
}

bool is_block_name(std::string_view name) { return in(kBlockNames, name); }
bool is_dropped_name(std::string_view name) { return in(kDroppedNames, name); }

std::optional<Tag> tag_at(std::string_view text, size_t p) {
  Tag t;
  if (scan_tag(text, p, t) == Scan::Ok) return t;
  return std::nullopt;
}

// Removes the tags but keeps the text between them. A "<" that begins no tag stays, as in "a < b",
// and so do comments and character references.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      Tag t;
      if (scan_tag(text, i, t) == Scan::Ok) {
        i = std::max(t.end, i + 1);
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool starts_block(std::string_view line) {
  std::string_view f = trim_start(line);
  if (f.substr(0, 4) == "<!--") return true;
  std::string name = lower_copy(leading_name(f));
  // Closing tags and tags unfinished on this line count as well, because leading_name accepts
  // both.
  return !name.empty() && (is_block_name(name) || is_dropped_name(name));
}

std::optional<std::string> opens_element(std::string_view line) {
  std::string_view f = trim_start(line);
  if (f.substr(0, 4) == "<!--") {
    if (line.find("-->") != npos) return std::nullopt;
    return std::string("!--");
  }
  Tag t;
  Scan s = scan_tag(f, 0, t);
  if (s == Scan::None || t.closing) return std::nullopt;
  if (!is_block_name(t.name) && !is_dropped_name(t.name)) return std::nullopt;
  // "hr" has no content and no closing tag, so it must not be reported as open.
  if (t.name == "img" || t.name == "hr" || t.name == "br") return std::nullopt;
  // An opening tag that continues on a later line is still open.
  if (s == Scan::Incomplete) return t.name;
  if (t.self_closing) return std::nullopt;
  // Looks at this line only; a closing tag on a later line is for closes_element to find.
  if (close_of(f, t.end, t.name)) return std::nullopt;
  return t.name;
}

// A text search that does not count nesting. The name must be lower case, as opens_element returns
// it.
bool closes_element(std::string_view line, std::string_view name) {
  if (name == "!--") return line.find("-->") != npos;
  std::string needle = "</" + std::string(name) + ">";
  return lower_copy(line).find(needle) != std::string::npos;
}

std::optional<std::pair<size_t, size_t>> close_of(std::string_view text, size_t from,
                                                  std::string_view name) {
  // Starts with complete set, because this text will not grow and a tag cut off at its end must
  // not stop the search.
  CloseSearch s{std::string(name), from, 1, true};
  return s.feed(text);
}

// Lists the outermost elements of that name in text order, each with a copy of its content.
// Elements wrapped in other tags are found too, since those tags are simply stepped over.
std::vector<std::pair<Tag, std::string>> elements_named(std::string_view text,
                                                        std::string_view name) {
  std::vector<std::pair<Tag, std::string>> out;
  TagIndex index(text);
  size_t i = 0;
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    if (lt == npos || index.last_gt() == npos || lt > index.last_gt()) break;
    Tag t;
    if (scan_tag(text, lt, t) != Scan::Ok) {
      i = lt + 1;
      continue;
    }
    if (t.name == name && !t.closing) {
      if (auto close = index.close_of_tag(t)) {
        std::string content(text.substr(t.end, close->first - t.end));
        out.emplace_back(std::move(t), std::move(content));
        // Continuing after the closing tag is what keeps nested elements of the same name out of
        // the list.
        i = close->second;
      } else {
        // An unclosed element ends at the next "<" or at the end of the text, so "<li>a<li>b"
        // yields "a" and "b".
        size_t next = text.find('<', t.end);
        if (next == npos) next = text.size();
        std::string content(text.substr(t.end, next - t.end));
        out.emplace_back(std::move(t), std::move(content));
        i = next;
      }
      continue;
    }
    i = std::max(t.end, lt + 1);
  }
  return out;
}

ImageFields image(const Attrs& attrs) {
  // A temporary tag, used only so that attr() does the lookup and decoding.
  Tag t;
  t.attrs = attrs;
  ImageFields f;
  f.alt = t.attr("alt").value_or("");
  // An empty src still wins; srcset is used, whole, only when src is absent.
  if (auto src = t.attr("src")) f.url = *src;
  else f.url = t.attr("srcset").value_or("");
  f.title = t.attr("title").value_or("");
  return f;
}

// A "center" element is centred whatever its attributes say. Otherwise align is preferred, and
// style is consulted only when it mentions "text-align".
std::optional<ast::Align> align_of(const Attrs& attrs, std::string_view name) {
  if (name == "center") return ast::Align::Center;
  Tag t;
  t.attrs = attrs;
  std::string value;
  if (auto a = t.attr("align")) {
    value = *a;
  } else if (auto s = t.attr("style"); s && s->find("text-align") != std::string::npos) {
    value = *s;
  } else {
    return std::nullopt;
  }
  value = lower_copy(value);
  if (value.find("center") != std::string::npos) return ast::Align::Center;
  if (value.find("right") != std::string::npos) return ast::Align::Right;
  if (value.find("left") != std::string::npos) return ast::Align::Left;
  // Other values, such as "justify", count as no alignment.
  return std::nullopt;
}

std::pair<ast::Document, size_t> block(const std::vector<std::string>& lines, size_t from,
                                       uint32_t depth, const parse::Ctx& ctx) {
  if (from >= lines.size() || depth >= kMaxBlockDepth) return {{}, 0};
  size_t avail = lines.size() - from;
  std::string_view first = lines[from];
  std::string_view f = trim_start(first);
  // On the first line the search begins after the indentation and the "<!--" itself, so the
  // opening dashes of "<!-->" cannot also serve as the end.
  if (f.substr(0, 4) == "<!--") {
    // Looked for over as many lines as an element's closing tag.
    for (size_t k = 0; k < avail && k < kMaxBlockLines; ++k)
      if (lines[from + k].find("-->", k == 0 ? first.size() - f.size() + 4 : 0) != npos)
        return {{}, k + 1};
    return {{}, 0};  // never closed: the lines stay text rather than vanish
  }
  // The buffer holds the lines from the first "<" on, each followed by a line feed; an opening
  // tag may continue over several lines.
  std::string buf(f);
  buf.push_back('\n');
  size_t taken = 1;
  Tag open;
  Scan s = scan_tag(buf, 0, open);
  while (s == Scan::Incomplete && taken < avail && taken < kMaxBlockLines) {
    buf += lines[from + taken];
    buf.push_back('\n');
    ++taken;
    s = scan_tag(buf, 0, open);
  }
  if (s != Scan::Ok) return {{}, 0};
  // Remembered because taken grows during the search for the closing tag and must return to this
  // value if none is found.
  size_t tag_lines = taken;
  if (open.closing) return {{}, tag_lines};
  std::string content;
  if (open.name == "hr") {
    taken = tag_lines;
  } else {
    // Keeps its position between calls, so each added line is searched without starting over. The
    // first call covers an element closed on its opening line.
    CloseSearch search{open.name, open.end, 1};
    auto close = search.feed(buf);
    while (!close && taken < avail && taken < kMaxBlockLines) {
      buf += lines[from + taken];
      buf.push_back('\n');
      ++taken;
      close = search.feed(buf);
    }
    if (close) {
      content = buf.substr(open.end, close->first - open.end);
    } else {
      // Unclosed: only the rest of the opening tag's own lines.
      size_t eol = 0;
      // For "<div>text" and its line feed, open.end is 5 and eol becomes 9, so the content is
      // "text".
      for (size_t k = 0; k < tag_lines; ++k) eol = buf.find('\n', eol) + 1;
      eol -= 1;  // the last of those lines' line feeds
      if (open.end < eol) content = buf.substr(open.end, eol - open.end);
      // Hands back the lines read in vain, which the caller then parses as ordinary Markdown.
      taken = tag_lines;
    }
  }
  // Tested after the search so that the lines of the removed content are counted as taken.
  if (is_dropped_name(open.name)) return {{}, taken};
  return {build(open, content, depth, ctx), taken};
}

std::optional<std::pair<ast::Inlines, size_t>> inline_at(std::string_view text, size_t p,
                                                         uint32_t depth, const parse::Ctx& ctx,
                                                         TagIndex* index) {
  if (depth > kMaxInlineDepth) return std::nullopt;
  if (text.substr(p, 4) == "<!--") {
    // An unclosed comment is text: it must not hide the rest of the reply.
    if (index && (index->last_comment_end() == npos || p > index->last_comment_end()))
      return std::nullopt;
    size_t end = text.find("-->", p);
    if (end == npos) return std::nullopt;
    return std::make_pair(ast::Inlines{}, end + 3);
  }
  // Turns away a "<" that no ">" follows without scanning, which keeps text with many of them
  // cheap.
  if (index && (index->last_gt() == npos || p > index->last_gt())) return std::nullopt;
  auto tag = tag_at(text, p);
  if (!tag) return std::nullopt;
  // Called only by the branches that need it, so tags without content cost no search.
  auto find_close = [&]() { return index ? index->close_of_tag(*tag) : close_of(text, tag->end, tag->name); };
  const std::string& n = tag->name;
  // A closing tag that gets here has no element waiting for it and vanishes without output.
  if (tag->closing || n == "hr" || n == "wbr") return std::make_pair(ast::Inlines{}, tag->end);
  if (n == "br") return std::make_pair(ast::Inlines{ast::Inline::leaf(K::Break, {})}, tag->end);
  if (n == "img") {
    auto f = image(tag->attrs);
    ast::Inline img = ast::Inline::leaf(K::Image, f.alt);
    img.url = f.url;
    img.title = f.title;
    return std::make_pair(ast::Inlines{std::move(img)}, tag->end);
  }
  // Comes before the self-closing test, so a removed element written with a slash still loses its
  // content if a closing tag follows.
  if (is_dropped_name(n)) {
    auto close = find_close();
    return std::make_pair(ast::Inlines{}, close ? close->second : tag->end);
  }
  if (tag->self_closing) return std::make_pair(ast::Inlines{}, tag->end);
  auto close = find_close();
  // Only the tag is consumed; the text after it is parsed as if the tag were not there.
  if (!close) return std::make_pair(ast::Inlines{}, tag->end);
  std::string_view raw = text.substr(tag->end, close->first - tag->end);
  // Handled before the content is parsed, so Markdown inside code stays literal.
  if (n == "code" || n == "samp" || n == "tt") {
    std::string stripped = strip_tags(raw);
    return std::make_pair(ast::Inlines{ast::Inline::leaf(K::Code, std::string(trim(stripped)))},
                          close->second);
  }
  // Content is parsed one level deeper than the element, so nested elements stop at the limit.
  ast::Inlines content = parse::inline_from(raw, ctx, depth + 1);
  // Moves the content out, so it may run only once; each use returns at once.
  auto wrap = [&](K k) {
    return std::make_pair(ast::Inlines{ast::Inline::wrap(k, std::move(content))}, close->second);
  };
  if (n == "a") {
    ast::Inline link = ast::Inline::wrap(K::Link, std::move(content));
    link.url = tag->attr("href").value_or("");
    return std::make_pair(ast::Inlines{std::move(link)}, close->second);
  }
  if (n == "b" || n == "strong") return wrap(K::Strong);
  if (n == "i" || n == "em" || n == "var" || n == "dfn" || n == "cite") return wrap(K::Emph);
  if (n == "s" || n == "del" || n == "strike") return wrap(K::Strike);
  if (n == "u" || n == "ins" || n == "mark") return wrap(K::Underline);
  if (n == "kbd") return wrap(K::Kbd);
  if (n == "sub") return wrap(K::Sub);
  if (n == "sup") return wrap(K::Sup);
  // Any other element, such as "span", is transparent: its parsed content takes its place.
  return std::make_pair(std::move(content), close->second);
}

}  // namespace md::html
