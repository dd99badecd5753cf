#include "md/stream.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "md/html.hpp"

namespace md::stream {
namespace {

using core::text::is_blank;
using core::text::trim;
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

bool closes_fence(std::string_view line, char ch, size_t len) {
  std::string_view t = trim(line);
  return !t.empty() && t.size() >= len && t.find_first_not_of(ch) == std::string_view::npos;
}

}  // namespace

StreamRenderer::StreamRenderer(std::vector<std::string> langs, size_t w, render::Style s)
    : diagram_langs(std::move(langs)), width(w), style(s) {}

void StreamRenderer::push(std::string_view piece) { buf_.append(piece); }

void StreamRenderer::clear_pending() {
  buf_.clear();
  head_ = 0;
  scan_ = Scan{};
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

size_t StreamRenderer::find_cut(bool is_final) {
  size_t e = first_line_end();
  if (e == npos) return is_final ? buf_.size() : npos;
  std::string_view first(buf_.data() + head_, e - head_);
  if (scan_.rule == Rule::Unknown) {
    if (auto el = html::opens_element(first)) {
      scan_.rule = Rule::Html;
      scan_.element = *el;
    } else if (auto f = parse::fence_marker(first)) {
      scan_.rule = Rule::Fence;
      scan_.fence_ch = f->ch;
      scan_.fence_len = f->len;
    } else {
      scan_.rule = Rule::Text;
    }
    scan_.next = e + 1;
  }
  while (scan_.next < buf_.size()) {
    size_t start = scan_.next;
    size_t nl = buf_.find('\n', start);
    if (nl == npos && !is_final) break;  // an unfinished line can still change
    size_t end = nl == npos ? buf_.size() : nl;
    size_t after = nl == npos ? buf_.size() : nl + 1;
    std::string_view line(buf_.data() + start, end - start);
    switch (scan_.rule) {
      case Rule::Html:
        if (html::closes_element(line, scan_.element)) return after;
        break;
      case Rule::Text:
        if (is_blank(line) || parse::fence_marker(line)) return start;
        break;
      case Rule::Fence:
        if (closes_fence(line, scan_.fence_ch, scan_.fence_len)) return after;
        break;
      case Rule::Unknown:
        break;
    }
    scan_.next = after;
  }
  if (!is_final) return npos;
  if (scan_.rule == Rule::Html) {
    // Never closed: at the end the first line is taken as a fence or as text.
    if (auto f = parse::fence_marker(first)) {
      scan_.rule = Rule::Fence;
      scan_.fence_ch = f->ch;
      scan_.fence_len = f->len;
    } else {
      scan_.rule = Rule::Text;
    }
    scan_.next = e + 1;
    return find_cut(true);
  }
  return buf_.size();
}

std::vector<Chunk> StreamRenderer::drain(bool is_final) {
  std::vector<Chunk> out;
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
  return out;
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
        std::string_view ts = core::text::trim_start(line);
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
  parse::Defs found = parse::scan_defs(p);
  if (!found.empty()) defs_.merge(found);
  ast::Document doc = parse::parse_with(p, defs_);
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
