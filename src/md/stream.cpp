#include "md/stream.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "md/text.hpp"
#include "md/html.hpp"

namespace md::stream {
namespace {

using md::text::is_blank;
using md::text::trim;
constexpr size_t npos = std::string::npos;

// The image a block shows when it shows nothing else.
const ast::Inline* lone_image(const ast::Block& block) {
  const ast::Block* b = &block;
  while (b->kind == ast::Block::Kind::Aligned && b->blocks.size() == 1) b = &b->blocks[0];
  if (b->kind != ast::Block::Kind::Paragraph || b->inlines.size() != 1) return nullptr;
  const ast::Inline& in = b->inlines[0];
  if (in.kind == ast::Inline::Kind::Image) return &in;
  if (in.kind == ast::Inline::Kind::Link && in.children.size() == 1 &&
      in.children[0].kind == ast::Inline::Kind::Image)
    return &in.children[0];
  return nullptr;
}

// A footnote definition line: "[^label]:" with a non-empty label.
bool is_footnote_def(std::string_view line) {
  std::string_view s = md::text::trim_start(line);
  if (s.substr(0, 2) != "[^") return false;
  size_t close = s.find("]:", 2);
  return close != std::string_view::npos && !trim(s.substr(2, close - 2)).empty();
}

}  // namespace

StreamRenderer::StreamRenderer(std::vector<std::string> langs, size_t w, render::Style s)
    : diagram_langs(std::move(langs)), width(w), style(s) {
  footnotes_.kind = ast::Block::Kind::Footnotes;
}

void StreamRenderer::push(std::string_view piece) {
  if (piece.empty()) return;
  received_ = true;
  for (char c : piece) {
    if (c == '\n' && last_cr_) {
      last_cr_ = false;  // the "\n" of a "\r\n" already written as "\n"
      continue;
    }
    last_cr_ = c == '\r';
    buf_.push_back(c == '\r' ? '\n' : c);
  }
}

void StreamRenderer::clear_pending() {
  buf_.clear();
  head_ = 0;
  scan_ = Scan{};
  last_cr_ = false;
  if (received_) at_start_ = false;
}

void StreamRenderer::advance(size_t to) {
  head_ = to;
  scan_ = Scan{};
  if (head_ >= buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 4096 && head_ > buf_.size() / 2) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

size_t StreamRenderer::first_line_end() {
  if (scan_.first_end != npos) return scan_.first_end;
  size_t from = std::max(head_, scan_.searched);
  size_t nl = buf_.find('\n', from);
  if (nl == npos) {
    scan_.searched = buf_.size();
    return npos;
  }
  scan_.first_end = nl;
  return nl;
}

bool StreamRenderer::front_matter(bool is_final) {
  if (!at_start_) return true;
  std::string_view p = pending();
  std::string_view open = "---";
  if (p.size() < 3 && p == open.substr(0, p.size()) && !is_final) return false;
  if (p.substr(0, 3) != open) {
    at_start_ = false;
    return true;
  }
  // Looked for from where the last drain stopped, minus two bytes a "---" may straddle.
  size_t from = std::max<size_t>(3, fm_searched_ > 2 ? fm_searched_ - 2 : 0);
  size_t end = p.find(open, from);
  if (end == npos) {
    fm_searched_ = p.size();
    if (!is_final) return false;
    at_start_ = false;
    return true;
  }
  at_start_ = false;
  advance(head_ + end + 3);
  return true;
}

size_t StreamRenderer::classify(std::string_view first, size_t after_first, bool is_final,
                                bool& wait) {
  wait = false;
  scan_.next = after_first;
  // Definitions are lifted before any block is read: a link definition is a unit of its own,
  // a footnote definition runs over its indented body.
  if (is_footnote_def(first)) {
    scan_.rule = Rule::Footnote;
    return npos;
  }
  if (parse::is_link_definition(first)) return after_first;
  if (auto f = parse::fence_marker(first)) {
    scan_.rule = Rule::Fence;
    scan_.fence_ch = f->ch;
    scan_.fence_len = f->len;
    return npos;
  }
  if (trim(first) == "$$") {
    scan_.rule = Rule::Math;
    return npos;
  }
  if (!scan_.html_declined && html::starts_block(first)) {
    auto el = html::opens_element(first);
    // In a final drain an element that no later line closed before stays unclosed: the
    // pending text only loses lines at its start.
    bool unclosed =
        el && is_final && std::find(unclosed_.begin(), unclosed_.end(), *el) != unclosed_.end();
    if (el && !unclosed) {
      scan_.rule = Rule::Html;
      scan_.element = *el;
      return npos;
    }
    // An element complete on its line (or a one-line comment) is a block of its own.
    parse::Ctx ctx;
    if (!el && html::block({std::string(first)}, 0, 0, ctx).second == 1) return after_first;
  }
  if (parse::is_rule(first) || parse::heading(first)) return after_first;
  if (md::text::trim_start(first).substr(0, 1) == ">") {
    scan_.rule = Rule::Quote;
    return npos;
  }
  if (first.find('|') != std::string_view::npos) {
    // A table needs its delimiter row: the second line decides.
    size_t nl = buf_.find('\n', after_first);
    if (nl == npos && !is_final) {
      wait = true;
      return npos;
    }
    std::string_view next = after_first >= buf_.size()
                                ? std::string_view()
                                : std::string_view(buf_).substr(after_first, nl == npos ? npos : nl - after_first);
    if (parse::starts_table(first, next)) {
      scan_.rule = Rule::Table;
      scan_.next = nl == npos ? buf_.size() : nl + 1;
      return npos;
    }
  }
  if (auto m = parse::list_marker(first)) {
    scan_.rule = Rule::List;
    scan_.ordered = m->ordered;
    scan_.content_col = m->content_col;
    return npos;
  }
  scan_.rule = parse::indent_width(first) >= 4 ? Rule::Indented : Rule::Paragraph;
  return npos;
}

size_t StreamRenderer::find_cut(bool is_final) {
  size_t e = first_line_end();
  if (e == npos && !is_final) return npos;
  size_t first_stop = e == npos ? buf_.size() : e;
  size_t after_first = e == npos ? buf_.size() : e + 1;
  std::string_view first(buf_.data() + head_, first_stop - head_);
  if (scan_.rule == Rule::Unknown) {
    bool wait = false;
    size_t cut = classify(first, after_first, is_final, wait);
    if (cut != npos) return cut;
    if (wait) return npos;
  }
  while (scan_.next < buf_.size()) {
    size_t start = scan_.next;
    size_t nl = buf_.find('\n', start);
    if (nl == npos && !is_final) break;  // an unfinished line can still change
    size_t end = nl == npos ? buf_.size() : nl;
    size_t after = nl == npos ? buf_.size() : nl + 1;
    std::string_view line(buf_.data() + start, end - start);
    bool blank = is_blank(line);
    // Lifted definition lines are not there for the block parser.
    bool lifted = scan_.rule != Rule::Fence && scan_.rule != Rule::Html && !blank &&
                  parse::is_link_definition(line);
    switch (scan_.rule) {
      case Rule::Html:
        if (html::closes_element(line, scan_.element)) return after;
        break;
      case Rule::Fence:
        if (auto f = parse::fence_marker(line); f && f->ch == scan_.fence_ch && f->len >= scan_.fence_len)
          return after;
        break;
      case Rule::Math:
        if (trim(line) == "$$") return after;
        break;
      case Rule::Quote:
        if (blank) return start;  // any other line continues the quote, lazily
        break;
      case Rule::Table:
        if (!lifted && line.find('|') == std::string_view::npos) return start;
        break;
      case Rule::Indented:
        if (!blank && !lifted && parse::indent_width(line) < 4) return start;
        break;
      case Rule::Paragraph:
        if (lifted) break;
        if (parse::setext_level(line)) return after;
        if (parse::stops_paragraph(line)) return start;
        break;
      case Rule::List:
        if (blank) {
          if (scan_.blank_start == npos) scan_.blank_start = start;
          break;
        }
        if (lifted) break;
        if (parse::indent_width(line) >= scan_.content_col) {
          scan_.blank_start = npos;  // the blank lines belong to the item
          break;
        }
        // A line left of the item's content ends the item; after blank lines it ends the
        // list, otherwise only an item of the same kind goes on with it.
        if (scan_.blank_start != npos) return scan_.blank_start;
        if (auto m = parse::list_marker(line); m && m->ordered == scan_.ordered) {
          scan_.content_col = m->content_col;
          break;
        }
        return start;
      case Rule::Footnote:
        if (!blank) {
          if (parse::indent_width(line) < 2) return start;
          break;
        }
        {
          // A blank line belongs to the body when the line right after it is indented.
          if (after >= buf_.size()) {
            if (!is_final) return npos;
            return start;
          }
          size_t nl2 = buf_.find('\n', after);
          if (nl2 == npos && !is_final) return npos;
          std::string_view next(buf_.data() + after, (nl2 == npos ? buf_.size() : nl2) - after);
          if (next.empty() || parse::indent_width(next) < 2) return start;
        }
        break;
      case Rule::Unknown:
        break;
    }
    scan_.next = after;
  }
  if (!is_final) return npos;
  if (scan_.rule == Rule::Html) {
    // Never closed: at the end the first line is read as the other blocks are.
    unclosed_.push_back(scan_.element);
    scan_.rule = Rule::Unknown;
    scan_.html_declined = true;
    return find_cut(true);
  }
  return buf_.size();
}

std::vector<Chunk> StreamRenderer::drain(bool is_final) {
  std::vector<Chunk> out;
  unclosed_.clear();
  if (!front_matter(is_final)) return out;
  while (true) {
    // Blank lines at the start go; an unfinished last line only at the end of the reply,
    // since the next piece may still turn it into indentation.
    while (head_ < buf_.size() && scan_.rule == Rule::Unknown) {
      size_t e = first_line_end();
      if (e == npos) {
        if (is_final && is_blank(pending())) advance(buf_.size());
        break;
      }
      if (!is_blank(std::string_view(buf_.data() + head_, e - head_))) break;
      advance(e + 1);
    }
    if (head_ >= buf_.size()) break;
    size_t cut = find_cut(is_final);
    if (cut == npos) break;
    std::string prefix = buf_.substr(head_, cut - head_);
    advance(cut);
    commit(prefix, out);
  }
  if (is_final && !footnotes_.footnotes.empty()) {
    std::string text = render::render({footnotes_}, style, width);
    text.push_back('\n');
    out.push_back(TextChunk{std::move(text)});
    footnotes_.footnotes.clear();
  }
  return out;
}

std::string StreamRenderer::render_pending() const {
  auto fm = at_start_ ? parse::FrontMatter::Strip : parse::FrontMatter::Keep;
  return render::render(parse::parse_with(pending(), defs_, fm), style, width);
}

void StreamRenderer::commit(std::string_view p, std::vector<Chunk>& out) {
  if (is_blank(p)) return;
  // A diagram fence is handed out as source.
  size_t nl = p.find('\n');
  std::string_view first = p.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  first = trim(first);
  if (!first.empty() && (first[0] == '`' || first[0] == '~')) {
    char c = first[0];
    size_t run = first.find_first_not_of(c);
    std::string word =
        core::text::ascii_lower(trim(run == npos ? std::string_view() : first.substr(run)));
    if (std::find(diagram_langs.begin(), diagram_langs.end(), word) != diagram_langs.end()) {
      std::string source;
      size_t i = nl == npos ? p.size() : nl + 1;
      while (i < p.size()) {
        size_t e = p.find('\n', i);
        std::string_view line = p.substr(i, e == npos ? npos : e - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view ts = md::text::trim_start(line);
        std::string_view tb = trim(line);
        if (ts.size() >= 3 && ts.substr(0, 3) == std::string(3, c) &&
            tb.find_first_not_of(c) == npos)
          break;
        source += render::clean_text(line);
        source.push_back('\n');
        if (e == npos) break;
        i = e + 1;
      }
      while (!source.empty() && source.back() == '\n') source.pop_back();
      out.push_back(DiagramChunk{std::move(source)});
      return;
    }
  }
  parse::Defs found = parse::scan_defs(p, parse::FrontMatter::Keep);
  if (!found.empty()) defs_.merge(found);
  ast::Document doc = parse::parse_with(p, defs_, parse::FrontMatter::Keep);
  // Footnote bodies are shown once, after the whole reply, as in the whole text's rendering.
  if (!doc.empty() && doc.back().kind == ast::Block::Kind::Footnotes) {
    for (auto& f : doc.back().footnotes) footnotes_.footnotes.push_back(std::move(f));
    doc.pop_back();
  }
  ast::Document group;
  auto flush_group = [&] {
    if (group.empty()) return;
    std::string text = render::render(group, style, width);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    text.push_back('\n');
    out.push_back(TextChunk{std::move(text)});
    group.clear();
  };
  for (auto& b : doc) {
    if (const ast::Inline* img = lone_image(b)) {
      flush_group();
      ImageChunk chunk{render::clean_text(img->url), render::clean_text(img->text), {}};
      chunk.text = render::render({b}, style, width);
      out.push_back(std::move(chunk));
      continue;
    }
    group.push_back(std::move(b));
  }
  flush_group();
}

}  // namespace md::stream
