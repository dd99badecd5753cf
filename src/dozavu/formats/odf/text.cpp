#include "dozavu/formats/odf/text.hpp"

#include <algorithm>
#include <charconv>

#include "core/log.hpp"
#include "dozavu/formats/odf/table.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::odf::text {

namespace {
constexpr std::string_view kTarget = "dozavu::formats::odf::text";
namespace in = model::inline_;

std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Status walk_link(const xml::Element& a, Ctx& ctx, Inlines& out, Blocks& extra) {
  Inlines children;
  if (auto st = walk_inlines(a, ctx, children, extra); !st) return st;
  auto append_plain = [&] {
    for (auto& c : children) out.push_back(std::move(c));
    return Status{};
  };
  std::string_view href = a.attr(kXlink, "href").value_or("");
  if (href.empty()) return append_plain();
  in::LinkTarget target;
  if (href.starts_with('#')) {
    std::string_view t = href.substr(1);
    t = t.substr(0, t.find('|'));
    if (t.empty()) return append_plain();
    target = {in::LinkTarget::Kind::Internal, std::string(t)};
  } else {
    target = {shared::uri::is_absolute_uri(href) ? in::LinkTarget::Kind::Url : in::LinkTarget::Kind::Relative,
              std::string(href)};
  }
  bool all_empty = true;
  for (const auto& c : children) all_empty = all_empty && in::inlines_are_empty({c});
  if (all_empty) return append_plain();
  out.push_back({in::Link{std::move(target), std::move(children)}});
  return {};
}

Status walk_note(const xml::Element& note, Ctx& ctx, Inlines& out) {
  std::string id;
  if (auto v = note.attr(kText, "id")) id = std::string(*v);
  else id = "odt" + std::to_string(ctx.notes.size());
  model::Note n;
  n.id = id;
  n.kind = note.attr(kText, "note-class") == std::optional<std::string_view>("endnote") ? model::NoteKind::Endnote
                                                                                         : model::NoteKind::Footnote;
  if (const xml::Element* body = note.find(kText, "note-body")) {
    auto blocks = parse_container(*body, ctx);
    if (!blocks) return std::move(blocks).error();
    n.blocks = std::move(*blocks);
  }
  ctx.notes.push_back(std::move(n));
  out.push_back({in::NoteRef{std::move(id)}});
  return {};
}
}  // namespace

Status walk_frame(const xml::Element& frame, Ctx& ctx, Inlines& out, Blocks& extra) {
  if (const xml::Element* box = frame.find(kDraw, "text-box")) {
    auto blocks = parse_container(*box, ctx);
    if (!blocks) return std::move(blocks).error();
    for (auto& b : *blocks) extra.push_back(std::move(b));
    return {};
  }
  std::string alt;
  if (const xml::Element* t = frame.first_descendant(kSvg, "title")) alt = t->text();
  else if (const xml::Element* d = frame.first_descendant(kSvg, "desc")) alt = d->text();
  alt = shared::text::clean_text(trim(alt));
  const xml::Element* image = frame.first_descendant(kDraw, "image");
  std::string_view href = image ? image->attr(kXlink, "href").value_or("") : "";
  if (!href.empty() && shared::uri::is_absolute_uri(href)) {
    out.push_back({in::Image{alt, in::ImageSource{in::ImageSource::Kind::Url, std::string(href), 0}}});
    return {};
  }
  // Pictures inside the package need the document's asset store, which this reader does not
  // hold: such a picture keeps its alternative text.
  if (!alt.empty()) out.push_back({in::Image{alt, std::nullopt}});
  return {};
}

Status walk_inlines(const xml::Element& e, Ctx& ctx, Inlines& out, Blocks& extra) {
  for (const xml::Node& node : e.children) {
    if (const std::string* t = node.text()) {
      std::string s = shared::text::collapse_ws(shared::text::clean_text(*t));
      if (!s.empty()) out.push_back(in::text(std::move(s)));
      continue;
    }
    const xml::Element* c = node.element();
    if (!c) continue;
    if (c->in(kText)) {
      if (c->name == "s") {
        uint64_t n = 1;
        if (auto v = c->attr(kText, "c")) n = std::min<uint64_t>(parse_number(*v).value_or(1), 20);
        out.push_back(in::text(std::string(n, ' ')));
        continue;
      }
      if (c->name == "tab") {
        out.push_back(in::text(" "));
        continue;
      }
      if (c->name == "line-break") {
        out.push_back({in::LineBreak{}});
        continue;
      }
      if (c->name == "a") {
        if (auto st = walk_link(*c, ctx, out, extra); !st) return st;
        continue;
      }
      if (c->name == "note") {
        if (auto st = walk_note(*c, ctx, out); !st) return st;
        continue;
      }
      if (c->name == "bookmark" || c->name == "bookmark-start") {
        if (auto n = c->attr(kText, "name")) out.push_back({in::Anchor{std::string(*n)}});
        continue;
      }
      if (c->name == "tracked-changes" || c->name == "soft-page-break") continue;
    }
    if (c->is(kOffice, "annotation")) continue;
    if (c->is(kDraw, "frame")) {
      if (auto st = walk_frame(*c, ctx, out, extra); !st) return st;
      continue;
    }
    if (auto st = walk_inlines(*c, ctx, out, extra); !st) return st;
  }
  return {};
}

Status parse_block_elem(const xml::Element& e, Ctx& ctx, Blocks& out) {
  if (e.is(kTable, "table")) {
    auto blocks = table::parse_table(e, ctx);
    if (!blocks) return std::move(blocks).error();
    for (auto& b : *blocks) out.push_back(std::move(b));
    return {};
  }
  if (!e.in(kText)) return {};
  if (e.name == "p" || e.name == "h") {
    Inlines ins;
    Blocks extra;
    if (auto st = walk_inlines(e, ctx, ins, extra); !st) return st;
    if (e.name == "p") {
      out.push_back(model::block::paragraph(std::move(ins)));
    } else if (!in::inlines_are_empty(ins)) {
      model::block::Heading h;
      h.level = 1;
      if (auto v = e.attr(kText, "outline-level"))
        if (auto n = parse_number(*v); n && *n <= 255) h.level = static_cast<uint8_t>(*n);
      h.anchor = in::inlines_to_plain_text(ins);
      h.inlines = std::move(ins);
      out.push_back(model::block::Block{std::move(h)});
    }
    for (auto& b : extra) out.push_back(std::move(b));
    return {};
  }
  if (e.name == "list") {
    // Items keep their blocks and nesting; numbering comes from list styles, which this walk
    // does not read, so every list is a bullet list.
    model::list::List list;
    for (const xml::Element* item : e.child_elems()) {
      if (!item->in(kText) || (item->name != "list-item" && item->name != "list-header")) continue;
      auto blocks = parse_container(*item, ctx);
      if (!blocks) return std::move(blocks).error();
      model::list::ListItem li;
      li.blocks = std::move(*blocks);
      list.items.push_back(std::move(li));
    }
    if (!list.items.empty()) out.push_back(model::block::Block{std::move(list)});
    return {};
  }
  static constexpr std::string_view kContainers[] = {"section", "index-body", "index-title", "bibliography",
                                                     "table-of-content", "alphabetical-index", "illustration-index"};
  if (std::find(std::begin(kContainers), std::end(kContainers), e.name) != std::end(kContainers)) {
    auto blocks = parse_container(e, ctx);
    if (!blocks) return std::move(blocks).error();
    for (auto& b : *blocks) out.push_back(std::move(b));
  }
  return {};
}

Result<Blocks> parse_container(const xml::Element& e, Ctx& ctx) {
  Blocks out;
  for (const xml::Node& n : e.children)
    if (const xml::Element* c = n.element())
      if (auto st = parse_block_elem(*c, ctx, out); !st) return std::move(st).error();
  return out;
}

}  // namespace dozavu::formats::odf::text
