// The inline parser: one left-to-right scan. Plain characters collect in a pending buffer that
// is turned into nodes once per run (flush): references decoded, emoji shortcodes replaced,
// bare web addresses linked.
#include <algorithm>
#include <cstring>

#include "core/unicode.hpp"
#include "md/text.hpp"
#include "md/entity.hpp"
#include "md/html.hpp"
#include "md/parse.hpp"

namespace md::parse {
namespace {

using ast::Inline;
using K = ast::Inline::Kind;
using md::text::trim;
constexpr size_t npos = std::string_view::npos;
// From this depth on, emphasis delimiters stay text and a link label becomes one text node, so the
// recursion through nested ends even for deeply nested input.
constexpr uint32_t kMaxInlineDepth = 32;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool is_shortcode_char(char c) { return is_alnum(c) || c == '_' || c == '+' || c == '-'; }

// Link and footnote labels are both looked up in this form, so the keys held in the context must
// have it too.
std::string lookup_key(std::string_view label) { return core::text::ascii_lower(trim(label)); }

// Matching "]" for every "[" of the text, by nesting count; computed once per scan.
class Brackets {
 public:
  explicit Brackets(std::string_view t) : text_(t) {}
  // Gives npos for an unmatched "[" and for a position that holds none. The pairs are built on the
  // first call.
  size_t match(size_t open) {
    if (!ready_) build();
    // A close lies after its open, so {open, 0} sorts before the real pair and the search lands on
    // that pair if it exists.
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::pair<size_t, size_t>{open, 0});
    return it == pairs_.end() || it->first != open ? npos : it->second;
  }

 private:
  // A "]" pairs with the latest "[" still open: "[a[b]c]" yields (2,4), then (0,6). A "]" with
  // nothing open is skipped, and a "[" left on the stack gets no pair.
  void build() {
    ready_ = true;
    std::vector<size_t> stack;
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '[') stack.push_back(i);
      else if (text_[i] == ']' && !stack.empty()) {
        pairs_.emplace_back(stack.back(), i);
        stack.pop_back();
      }
    }
    // Pairs arrive in the order of their closing brackets, but match searches by the opening ones.
    std::sort(pairs_.begin(), pairs_.end());
  }
  std::string_view text_;
  bool ready_ = false;
  std::vector<std::pair<size_t, size_t>> pairs_;  // (open, close), by open
};

// url and title of "(dest)" content: the url is the part before the first white space.
std::pair<std::string, std::string> split_destination(std::string_view dest) {
  dest = trim(dest);
  size_t i = 0;
  while (i < dest.size()) {
    // next_char moves i past the character it reads, so its start is kept to end the url before
    // the white space.
    size_t at = i;
    char32_t c = md::text::next_char(dest, i);
    if (md::text::is_space(c)) {
      std::string_view title = trim(dest.substr(i));
      while (!title.empty() && (title.front() == '"' || title.front() == '\''))
        title.remove_prefix(1);
      while (!title.empty() && (title.back() == '"' || title.back() == '\''))
        title.remove_suffix(1);
      return {std::string(dest.substr(0, at)), std::string(title)};
    }
  }
  return {std::string(dest), std::string()};
}

bool is_url_end(char32_t c) { return c == '<' || c == '>' || md::text::is_space(c); }

// strchr also finds the terminating zero of its list, hence the separate test that keeps a NUL
// byte from counting as punctuation.
bool is_trailing_punct(char c) {
  return std::strchr(".,:;!?)]\"'", c) != nullptr && c != '\0';
}

// A text node made in its place at the end of the list.
void add_text(ast::Inlines& out, std::string_view text) { out.emplace_back().text.assign(text); }

// Bare web addresses in flushed text become links.
void link_addresses(std::string&& whole, ast::Inlines& out) {
  const std::string_view s = whole;
  size_t pos = 0;
  // The next qualifying occurrence of each prefix; searched again only once passed.
  constexpr std::string_view kPrefixes[] = {"https://", "http://", "www."};
  // next[k] caches the position of prefix k, npos once no more follow. The stale flags force the
  // first search, since the initial 0 would otherwise pass for a match at the start.
  size_t next[3] = {0, 0, 0};
  bool stale[3] = {true, true, true};
  while (pos < s.size()) {
    size_t best = npos;
    for (int k = 0; k < 3; ++k) {
      if (stale[k] || (next[k] != npos && next[k] < pos)) {
        size_t from = pos;
        next[k] = npos;
        while (true) {
          size_t f = s.find(kPrefixes[k], from);
          if (f == npos) break;
          if (f == 0 || !is_alnum(s[f - 1])) {
            next[k] = f;
            break;
          }
          from = f + 1;
        }
        stale[k] = false;
      }
      best = std::min(best, next[k]);
    }
    if (best == npos) break;
    size_t end = best;
    while (end < s.size()) {
      size_t at = end;
      char32_t c = md::text::next_char(s, end);
      if (is_url_end(c)) {
        end = at;
        break;
      }
    }
    while (end - best > 1 && is_trailing_punct(s[end - 1])) --end;
    if (best > pos) add_text(out, s.substr(pos, best - pos));
    std::string addr(s.substr(best, end - best));
    Inline link = Inline::wrap(K::Link, {Inline::make_text(addr)});
    link.url = addr.rfind("www.", 0) == 0 ? "https://" + addr : addr;
    out.push_back(std::move(link));
    pos = end;
  }
  // pos is still 0 only when no link was made, so the string can be moved into one node without a
  // copy.
  if (pos == 0 && !s.empty()) out.emplace_back().text = std::move(whole);  // no address in it
  else if (pos < s.size()) add_text(out, s.substr(pos));
}

std::string replace_shortcodes(const std::string& s) {
  if (s.find(':') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') {
      out.push_back(s[i++]);
      continue;
    }
    size_t close = s.find(':', i + 1);
    if (close != std::string::npos) {
      std::string_view name(s.data() + i + 1, close - i - 1);
      bool ok = !name.empty() && name.size() <= 32;
      for (char c : name) ok = ok && is_shortcode_char(c);
      if (ok) {
        if (auto e = entity::emoji(name)) {
          out.append(*e);
          i = close + 1;
          continue;
        }
      }
    }
    // Only the opening colon is given up, so the closing one can open the next try: in ":x
    // y:smile:" the name "x y" fails, and "smile" is then tried from the second colon.
    out.push_back(':');
    ++i;
  }
  return out;
}

// Scans one text into one node list, for a single run. step hands each special character to a
// handler, which returns the position after the construct, or 0 with buf_ and out_ untouched; the
// character then becomes text. Nested content gets a Scanner of its own through
// parse_inline_depth, so pending text and cached positions of two levels never mix.
class Scanner {
 public:
  Scanner(std::string_view text, uint32_t depth, const Ctx& ctx)
      : t_(text), depth_(depth), ctx_(ctx), brackets_(text) {}

  ast::Inlines run() {
    // About one node per 24 bytes of prose, so most node lists are allocated once.
    out_.reserve(t_.size() / 24 + 1);
    size_t i = 0;
    while (i < t_.size()) i = step(i);
    flush(buf_, out_);
    return std::move(out_);
  }

 private:
  // A node of `kind` made in its place after the pending text.
  Inline& add(K kind) {
    // The pending text stands earlier in the source, so it must become nodes first. The reference
    // returned holds only until out_ grows again.
    flush(buf_, out_);
    Inline& in = out_.emplace_back();
    in.kind = kind;
    return in;
  }
  void push(Inline&& in) {
    flush(buf_, out_);
    out_.push_back(std::move(in));
  }
  bool at(size_t i, char c) const { return i < t_.size() && t_[i] == c; }
  ast::Inlines nested(std::string_view s) const {
    return parse_inline_depth(s, depth_ + 1, ctx_);
  }

  size_t step(size_t i) {
    char c = t_[i];
    switch (c) {
      case '\n': {
        // Spaces before the line feed sit at the end of buf_. Two or more give a Break; with one
        // or none the lines are joined by a single space.
        size_t removed = 0;
        while (!buf_.empty() && buf_.back() == ' ') {
          buf_.pop_back();
          ++removed;
        }
        if (removed >= 2) push(Inline::leaf(K::Break, {}));
        else buf_.push_back(' ');
        return i + 1;
      }
      case '\\':
        if (at(i + 1, '\n')) {
          push(Inline::leaf(K::Break, {}));
          return i + 2;
        }
        // The escaped character goes straight into buf_ and never reaches the switch, so it opens
        // nothing. Before other characters the backslash itself is text.
        if (i + 1 < t_.size() && is_ascii_punct(t_[i + 1])) {
          buf_.push_back(t_[i + 1]);
          return i + 2;
        }
        break;
      case '`':
        if (size_t r = code_span(i)) return r;
        break;
      case '$':
        if (size_t r = math(i)) return r;
        break;
      case '!':
        // When the image fails, "!" becomes text and the next step tries the "[" as a link.
        if (at(i + 1, '[')) {
          if (size_t r = image(i)) return r;
        }
        break;
      case '[':
        if (size_t r = bracket(i)) return r;
        break;
      case '<':
        if (size_t r = angle(i)) return r;
        break;
      case '*':
      case '_':
      case '~':
        // emphasis reads t_[i + 1] without a check of its own, so the bound is tested here.
        if (depth_ < kMaxInlineDepth && i + 1 < t_.size()) {
          if (size_t r = emphasis(i)) return r;
        }
        break;
      default: {
        // A run of characters that start nothing is copied in one piece.
        size_t j = i + 1;
        while (j < t_.size() && !starts_something(t_[j])) ++j;
        buf_.append(t_.data() + i, j - i);
        return j;
      }
    }
    buf_.push_back(c);
    return i + 1;
  }

  // Must name the same characters as the cases of step: one missing here would be swallowed by a
  // preceding run of plain text and not reach its handler.
  static bool starts_something(char c) {
    switch (c) {
      case '\n': case '\\': case '`': case '$': case '!': case '[': case '<': case '*': case '_': case '~':
        return true;
      default:
        return false;
    }
  }

  // The span closes at a run of exactly n backticks: "``a`b``" passes over the single one at 3 and
  // gives "a`b". If nothing closes it, one backtick becomes text and the next step tries the
  // shorter run. The content bypasses buf_, so references, shortcodes and addresses in it stay as
  // written.
  size_t code_span(size_t i) {
    size_t n = 0;
    while (i + n < t_.size() && t_[i + n] == '`') ++n;
    size_t j = i + n;
    while (j < t_.size()) {
      size_t f = t_.find('`', j);
      if (f == npos) return 0;
      size_t m = 0;
      while (f + m < t_.size() && t_[f + m] == '`') ++m;
      if (m == n) {
        add(K::Code).text.assign(trim(t_.substr(i + n, f - i - n)));
        return f + m;
      }
      j = f + m;
    }
    return 0;
  }

  size_t math(size_t i) {
    if (i + 1 >= t_.size() || t_[i + 1] == ' ' || t_[i + 1] == '$') return 0;
    size_t close = t_.find('$', i + 1);
    // Only the nearest "$" is tried. In "$5 and $6" a space stands before it, so both signs stay
    // text.
    if (close == npos || t_[close - 1] == ' ') return 0;
    std::string_view content = t_.substr(i + 1, close - i - 1);
    if (content.find('\n') != npos) return 0;
    add(K::Math).text.assign(content);
    return close + 1;
  }

  const std::pair<std::string, std::string>* find_link(std::string_view label) const {
    auto it = ctx_.links.find(lookup_key(label));
    return it == ctx_.links.end() ? nullptr : &it->second;
  }

  // The node is built aside and pushed last, so a failure on the way leaves nothing behind. The
  // alt text is kept raw, not parsed as inline content.
  size_t image(size_t i) {
    size_t open = i + 1;
    size_t close = brackets_.match(open);
    if (close == npos) return 0;
    std::string alt(t_.substr(open + 1, close - open - 1));
    Inline img = Inline::leaf(K::Image, alt);
    size_t next;
    if (at(close + 1, '(')) {
      size_t rp = t_.find(')', close + 2);
      if (rp == npos) return 0;
      auto [url, title] = split_destination(t_.substr(close + 2, rp - close - 2));
      img.url = std::move(url);
      img.title = std::move(title);
      next = rp + 1;
    } else if (at(close + 1, '[')) {
      size_t rb = t_.find(']', close + 2);
      if (rb == npos) return 0;
      std::string_view label = trim(t_.substr(close + 2, rb - close - 2));
      // "[alt][]" has an empty label, so the alt text itself is looked up.
      auto def = find_link(label.empty() ? std::string_view(alt) : label);
      if (!def) return 0;
      img.url = def->first;
      img.title = def->second;
      next = rb + 1;
    } else {
      auto def = find_link(alt);
      if (!def) return 0;
      img.url = def->first;
      img.title = def->second;
      next = close + 1;
    }
    push(std::move(img));
    return next;
  }

  size_t bracket(size_t i) {
    // A footnote reference is tried first and needs a known label; an unknown "[^x]" goes on to
    // the link forms below.
    if (at(i + 1, '^')) {
      size_t rb = t_.find(']', i + 2);
      if (rb != npos) {
        std::string label = lookup_key(t_.substr(i + 2, rb - i - 2));
        if (!label.empty() && ctx_.footnote_labels.count(label)) {
          push(Inline::leaf(K::FootnoteRef, label));
          return rb + 1;
        }
      }
    }
    size_t close = brackets_.match(i);
    if (close == npos) return 0;
    std::string_view text = t_.substr(i + 1, close - i - 1);
    std::string url;
    size_t next;
    if (at(close + 1, '(')) {
      size_t rp = t_.find(')', close + 2);
      if (rp == npos) return 0;
      url = split_destination(t_.substr(close + 2, rp - close - 2)).first;
      next = rp + 1;
    } else if (at(close + 1, '[')) {
      size_t rb = t_.find(']', close + 2);
      if (rb == npos) return 0;
      std::string_view label = trim(t_.substr(close + 2, rb - close - 2));
      auto def = find_link(label.empty() ? text : label);
      if (!def) return 0;
      url = def->first;
      next = rb + 1;
    } else {
      auto def = find_link(text);
      if (!def) return 0;
      url = def->first;
      next = close + 1;
    }
    // The label is parsed one level deeper, so emphasis inside a link works until the depth limit
    // is reached.
    ast::Inlines children;
    if (depth_ >= kMaxInlineDepth) children.push_back(Inline::make_text(std::string(text)));
    else children = nested(text);
    Inline& link = add(K::Link);
    link.url = std::move(url);
    link.children = std::move(children);
    return next;
  }

  size_t angle(size_t i) {
    if (!tags_) tags_.emplace(t_);
    // The HTML subset has first claim on a "<"; its result holds the nodes to append and the
    // position to go on from.
    if (auto h = html::inline_at(t_, i, depth_, ctx_, &*tags_)) {
      flush(buf_, out_);
      for (auto& in : h->first) out_.push_back(std::move(in));
      return h->second;
    }
    size_t close = t_.find('>', i + 1);
    if (close == npos) return 0;
    std::string_view inner = t_.substr(i + 1, close - i - 1);
    if (inner.rfind("http://", 0) != 0 && inner.rfind("https://", 0) != 0 &&
        inner.rfind("mailto:", 0) != 0)
      return 0;
    std::string_view shown = inner;
    while (shown.rfind("mailto:", 0) == 0) shown.remove_prefix(7);
    Inline link = Inline::wrap(K::Link, {Inline::make_text(std::string(shown))});
    link.url = std::string(inner);
    push(std::move(link));
    return close + 1;
  }

  // Takes the first `delim` after the opener: "**a**" closes at 3, the content is the byte at 2,
  // and scanning goes on at 5. "****" closes at 2 and makes a node without children.
  size_t pair(size_t i, std::string_view delim, K kind) {
    size_t close = t_.find(delim, i + 2);
    if (close == npos) return 0;
    ast::Inlines inner = nested(t_.substr(i + 2, close - i - 2));
    add(kind).children = std::move(inner);
    return close + 2;
  }

  size_t emphasis(size_t i) {
    char c = t_[i];
    char next = t_[i + 1];
    // An underscore inside a word, as in "snake_case", must not open emphasis; a star may.
    bool left_ok = i == 0 || !is_alnum(t_[i - 1]);
    if (c == '~') return next == '~' ? pair(i, "~~", K::Strike) : 0;
    if (next == c) {
      if (c == '*' || left_ok) {
        if (size_t r = pair(i, c == '*' ? "**" : "__", K::Strong)) return r;
      }
      // A double delimiter that closes nothing: the first character is text and the second
      // may still open single emphasis.
      return 0;
    }
    if (c == '_' && !left_ok) return 0;
    // Closers do not depend on the opener (only on their neighbours), so their positions are
    // listed once per text and each opener looks its closer up.
    std::vector<size_t>& closers = c == '*' ? star_closers_ : under_closers_;
    bool& ready = c == '*' ? star_ready_ : under_ready_;
    if (!ready) {
      ready = true;
      for (size_t j = 1; j < t_.size(); ++j) {
        // A closer has no same character beside it, so the halves of "**" do not close single
        // emphasis. The loop starts at 1 because the previous byte is read here.
        if (t_[j] != c || t_[j - 1] == c || (j + 1 < t_.size() && t_[j + 1] == c)) continue;
        // An underscore before a letter or digit cannot close: "_a_b_" passes over the one at 2
        // and closes at 4, giving "a_b".
        if (c == '_' && j + 1 < t_.size() && is_alnum(t_[j + 1])) continue;
        closers.push_back(j);
      }
    }
    // The positions were collected in ascending order, as this search needs. Starting at i + 2
    // leaves at least one character between the delimiters.
    auto it = std::lower_bound(closers.begin(), closers.end(), i + 2);
    if (it == closers.end()) return 0;
    size_t j = *it;
    ast::Inlines inner = nested(t_.substr(i + 1, j - i - 1));
    add(K::Emph).children = std::move(inner);
    return j + 1;
  }

  std::string_view t_;
  uint32_t depth_;
  const Ctx& ctx_;
  Brackets brackets_;
  std::optional<html::TagIndex> tags_;
  std::vector<size_t> star_closers_, under_closers_;
  bool star_ready_ = false, under_ready_ = false;
  std::string buf_;
  ast::Inlines out_;
};

}  // namespace

void flush(std::string& pending, ast::Inlines& out) {
  if (pending.empty()) return;
  std::string text = pending.find('&') == std::string::npos ? std::move(pending) : entity::decode(pending);
  // Needed on both paths: a moved-from string has unspecified content, and decoded text must not
  // be flushed a second time.
  pending.clear();
  // Decoding has already run, so a colon written as a reference can still form a shortcode or an
  // address.
  if (text.find(':') != std::string::npos) text = replace_shortcodes(text);
  link_addresses(std::move(text), out);
}

ast::Inlines parse_inline_depth(std::string_view text, uint32_t depth, const Ctx& ctx) {
  return Scanner(text, depth, ctx).run();
}

}  // namespace md::parse
