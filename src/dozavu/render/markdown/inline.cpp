// Inline content: merges adjacent runs of one style, then writes text, emphasis, code spans,
// links, images, anchors, note references and line breaks in the given context.
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/render/markdown/markdown.hpp"

namespace dozavu::render::markdown::inline_ {

namespace {
namespace m = dozavu::model::inline_;

// `kind` tells which fields hold data. `link` and `image` point into the caller's inlines, which
// must outlive the Norm.
struct Norm {
  enum class Kind { Text, Link, Image, Anchor, NoteRef, LineBreak } kind;
  std::string text;  // text, or the anchor / note id
  m::TextStyle style;
  const m::Link* link = nullptr;
  const m::Image* image = nullptr;
};

bool plain_ws(const Norm& n) { return n.kind == Norm::Kind::Text && !n.style.any() && core::text::is_blank(n.text); }
bool same_emphasis(const m::TextStyle& a, const m::TextStyle& b) {
  return a.bold == b.bold && a.italic == b.italic && a.strike == b.strike;
}

// Appends to `out` and merges with what is at its back, so that pieces of one style end up in one
// pair of markers. After this no styled run is blank, which the writer below relies on.
void normalize(const std::vector<m::Inline>& inlines, const Ctx& ctx, std::vector<Norm>& out) {
  for (const auto& in : inlines) {
    if (auto* t = std::get_if<m::Text>(&in.v)) {
      if (t->text.empty()) continue;
      // Markers round blanks alone would not be read as emphasis, so blank text loses its style.
      m::TextStyle style = core::text::is_blank(t->text) ? m::TextStyle{} : t->style;
      if (!out.empty() && out.back().kind == Norm::Kind::Text && out.back().style == style) {
        out.back().text += t->text;
      } else if ((style.bold || style.italic || style.strike) && !style.code && out.size() >= 2 &&
                 plain_ws(out.back()) && out[out.size() - 2].kind == Norm::Kind::Text &&
                 same_emphasis(out[out.size() - 2].style, style) && !out[out.size() - 2].style.code) {
        // Bold "a", plain " " and bold "b" become "**a b**" instead of two spans. The blank text
        // is moved out before pop_back destroys it. Code runs are kept out of this merge.
        std::string ws = std::move(out.back().text);
        out.pop_back();
        out.back().text += ws;
        out.back().text += t->text;
      } else {
        out.push_back(Norm{Norm::Kind::Text, t->text, style});
      }
    } else if (auto* l = std::get_if<m::Link>(&in.v)) {
      if (!l->target.value.empty()) out.push_back(Norm{Norm::Kind::Link, {}, {}, l});
      else if (!m::inlines_are_empty(l->children)) {
        // A link without a target disappears, but its children stay and become part of the
        // surrounding content.
        std::vector<Norm> inner;
        normalize(l->children, ctx, inner);
        for (auto& n : inner) out.push_back(std::move(n));
      }
    } else if (auto* img = std::get_if<m::Image>(&in.v)) {
      out.push_back(Norm{Norm::Kind::Image, {}, {}, nullptr, img});
    } else if (auto* a = std::get_if<m::Anchor>(&in.v)) {
      auto it = ctx.anchors.find(a->id);
      // Anchors absent from the map or not marked for output are dropped here, so at() in the
      // writer finds each one that is left.
      if (it != ctx.anchors.end() && it->second.emit) out.push_back(Norm{Norm::Kind::Anchor, a->id});
    } else if (auto* r = std::get_if<m::NoteRef>(&in.v)) {
      out.push_back(Norm{Norm::Kind::NoteRef, r->id});
    } else {
      out.push_back(Norm{Norm::Kind::LineBreak});
    }
  }
}

// Tells whether an item opens with characters that could combine with the end of the text before
// it, as a link's "[" does with "!".
bool is_markup(const Norm& n) {
  return n.kind == Norm::Kind::Link || n.kind == Norm::Kind::Image || n.kind == Norm::Kind::NoteRef ||
         (n.kind == Norm::Kind::Text && n.style.any());
}

size_t leading_ws(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!core::text::is_white_space(core::text::next_code_point(s, j))) break;
    i = j;
  }
  return i;
}
}  // namespace

// Backslashes have no effect in a code span, so the fence length does the protecting. Text that
// begins or ends with a backtick needs a space to part it from the fence: "`a" becomes "`` `a ``".
void push_code_span(std::string_view text, std::string& out) {
  std::string t(text);
  for (auto& c : t)
    if (c == '\n') c = ' ';
  std::string fence = escape::backtick_fence(t, 1);
  const char* pad = (!t.empty() && (t.front() == '`' || t.back() == '`')) ? " " : "";
  out += fence;
  out += pad;
  out += t;
  out += pad;
  out += fence;
}

std::string render_inlines_mode(const std::vector<m::Inline>& inlines, Mode mode, bool in_link, const Ctx& ctx) {
  std::vector<Norm> items;
  normalize(inlines, ctx, items);
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    const Norm& n = items[k];
    switch (n.kind) {
      case Norm::Kind::Text: {
        if (!n.style.any()) {
          escape::Flags f;
          // Read from the output so far: text right after a written line feed is at a line start,
          // text after a link or an anchor is not.
          f.at_line_start = out.empty() || out.back() == '\n';
          f.before_markup = k + 1 < items.size() && is_markup(items[k + 1]);
          f.in_link_text = in_link;
          out += escape::escape_text(n.text, mode, f);
          break;
        }
        // Blanks at the edges go outside the markers, since "** a **" is not read as bold: a bold
        // " a " becomes " **a** ".
        std::string_view s = n.text;
        size_t lead = leading_ws(s);
        std::string_view rest = s.substr(lead);
        std::string_view trimmed = core::text::trim_end(rest);
        std::string_view trail = rest.substr(trimmed.size());
        out.append(s.substr(0, lead));
        if (n.style.code) {
          push_code_span(trimmed, out);
        } else {
          std::string open;
          if (n.style.strike) open += "~~";
          if (n.style.bold) open += "**";
          if (n.style.italic) open += "*";
          escape::Flags f;
          f.in_emphasis = true;
          f.in_link_text = in_link;
          out += open;
          out += escape::escape_text(trimmed, mode, f);
          // Closing markers mirror the opening ones so that they nest: "~~**" is closed by "**~~".
          // Reversing the characters is enough because each marker repeats a single one.
          out.append(open.rbegin(), open.rend());
        }
        out.append(trail);
        break;
      }
      case Norm::Kind::Link: {
        const auto& target = n.link->target;
        std::string url;
        if (target.kind == m::LinkTarget::Kind::Internal) {
          auto it = ctx.anchors.find(target.value);
          // Without a slug there is no link to write, so the children are rendered as ordinary
          // content, outside brackets.
          if (it == ctx.anchors.end()) {
            core::log::debug("dozavu::render::markdown::inline", "unresolved internal link target: " + target.value);
            out += render_inlines_mode(n.link->children, mode, false, ctx);
            break;
          }
          url = "#" + it->second.slug;
        } else {
          url = target.value;
        }
        std::string children = render_inlines_mode(n.link->children, mode, true, ctx);
        // A link with blank children shows its URL as text when it is external; an internal one
        // writes nothing.
        if (!core::text::is_blank(children)) {
          out += "[" + children + "](" + escape::format_url(url) + ")";
        } else if (target.kind != m::LinkTarget::Kind::Internal) {
          out += "[" + escape::escape_url_as_text(url) + "](" + escape::format_url(url) + ")";
        }
        break;
      }
      case Norm::Kind::Image: {
        std::string alt(core::text::trim(n.image->alt));
        escape::Flags f;
        f.in_link_text = true;
        if (n.image->source && n.image->source->kind == m::ImageSource::Kind::Url) {
          out += "![" + escape::escape_text(alt, mode, f) + "](" + escape::format_url(n.image->source->url) + ")";
        } else if (!alt.empty()) {
          // With no URL the alt text has no brackets of its own, so the surrounding link, if there
          // is one, decides how it is escaped.
          f.in_link_text = in_link;
          out += escape::escape_text(alt, mode, f);
        }
        break;
      }
      case Norm::Kind::Anchor:
        out += "<a id=\"" + ctx.anchors.at(n.text).slug + "\"></a>";
        break;
      case Norm::Kind::NoteRef: {
        auto it = ctx.note_numbers.find(n.text);
        if (it != ctx.note_numbers.end()) out += "[^" + std::to_string(it->second) + "]";
        break;
      }
      case Norm::Kind::LineBreak:
        // A heading must stay on one line. In a cell the line feed is provisional: render_cell
        // turns it into <br>.
        out += mode == Mode::Running ? "\\\n" : mode == Mode::Heading ? " " : "\n";
        break;
    }
  }
  return out;
}

}  // namespace dozavu::render::markdown::inline_
