/*
 * Turns an OpenDocument package into a document model. The entry point opens the archive, stops on
 * encryption, gathers styles, and then lets the element found inside office:body choose between
 * the text, spreadsheet and presentation readers. One context carries the styles, package and
 * asset sink through the whole walk and collects notes, which are moved into the result at the
 * end. Presentation pages are walked in this code, with shapes sorted into title, body and notes
 * lists that are joined page by page.
 */
#include "dozavu/formats/odf/odf.hpp"

#include <algorithm>

#include "dozavu/formats/odf/styles.hpp"
#include "dozavu/formats/odf/table.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/shared/assets.hpp"

namespace dozavu::formats::odf {

namespace {
namespace xml = package::xml;
namespace in = model::inline_;

void append(text::Blocks& to, text::Blocks&& from) {
  for (auto& b : from) to.push_back(std::move(b));
}

// A frame's text box, table and first picture, each converted once, in the frame's order. A
// picture beside a table is the table's preview rendering, so it is not read.
Status frame_blocks(const xml::Element& frame, text::Ctx& ctx, text::Blocks& out) {
  // Starting as done when the frame holds a table makes the image branch below skip every picture
  // in it.
  bool picture_done = frame.find(kTable, "table") != nullptr;
  for (const xml::Element* c : frame.child_elems()) {
    if (c->is(kDraw, "text-box")) {
      auto blocks = text::parse_container(*c, ctx);
      if (!blocks) return std::move(blocks).error();
      append(out, std::move(*blocks));
    } else if (c->is(kTable, "table")) {
      auto blocks = table::parse_table(*c, ctx);
      if (!blocks) return std::move(blocks).error();
      append(out, std::move(*blocks));
    } else if (c->is(kDraw, "image") && !picture_done) {
      // A frame that also holds a text box gives the box's blocks above; its picture is then
      // read from a copy of the frame without the box, so each is given once.
      picture_done = true;
      const xml::Element* source = &frame;
      xml::Element only;
      if (frame.find(kDraw, "text-box")) {
        only.name = frame.name;
        only.namespace_ = frame.namespace_;
        only.children.push_back(xml::Node{*c});
        for (const xml::Element* t : frame.child_elems())
          if (t->is(kSvg, "title") || t->is(kSvg, "desc")) only.children.push_back(xml::Node{*t});
        // The svg:title and svg:desc siblings are copied too, so the picture's descriptive text
        // stays beside it in the reduced frame.
        source = &only;
      }
      text::Inlines ins;
      text::Blocks extra;
      if (auto st = text::walk_frame(*source, ctx, ins, extra); !st) return st;
      // A paragraph is added only if at least one inline has content; blocks returned through
      // extra are kept either way.
      if (std::any_of(ins.begin(), ins.end(), [](const in::Inline& i) { return !in::inlines_are_empty({i}); }))
        out.push_back(model::block::paragraph(std::move(ins)));
      append(out, std::move(extra));
    }
  }
  return {};
}
}  // namespace

// Paragraphs "A" and "B" become one heading holding A, a line break and B. Empty paragraphs add no
// break, and blocks that are not paragraphs contribute nothing. If nothing is left, no heading is
// pushed.
void push_title_heading(text::Blocks blocks, text::Blocks& title) {
  text::Inlines combined;
  for (auto& b : blocks) {
    auto* p = std::get_if<model::block::Paragraph>(&b.v);
    if (!p || in::inlines_are_empty(p->inlines)) continue;
    if (!combined.empty()) combined.push_back({in::LineBreak{}});
    for (auto& i : p->inlines) combined.push_back(std::move(i));
  }
  if (in::inlines_are_empty(combined)) return;
  model::block::Heading h;
  h.level = 2;
  std::string anchor;
  // The anchor text has to be collected before combined is moved into the heading.
  in::collect_plain_text(combined, anchor);
  h.anchor = std::move(anchor);
  h.inlines = std::move(combined);
  title.push_back(model::block::Block{std::move(h)});
}

// Sorts the shapes of a page or group into the three lists, in document order within each list.
// Groups recurse with the same lists, so a title frame inside a group still reaches title.
Status walk_shapes(const xml::Element& page, text::Ctx& ctx, text::Blocks& title, text::Blocks& body,
                   text::Blocks& notes) {
  static constexpr std::string_view kTextShapes[] = {"rect",    "path",    "line",      "ellipse",
                                                     "polygon", "caption", "connector", "custom-shape"};
  for (const xml::Element* c : page.child_elems()) {
    // The notes element is in the presentation namespace, so it must be handled before the check
    // that skips everything outside the draw namespace.
    if (c->is(kPresentation, "notes")) {
      for (const xml::Element* f : c->descendants(kDraw, "frame"))
        if (const xml::Element* box = f->find(kDraw, "text-box")) {
          auto blocks = text::parse_container(*box, ctx);
          if (!blocks) return std::move(blocks).error();
          append(notes, std::move(*blocks));
        }
      continue;
    }
    if (!c->in(kDraw)) continue;
    if (c->name == "g") {
      if (auto st = walk_shapes(*c, ctx, title, body, notes); !st) return st;
    } else if (c->name == "frame") {
      const std::string_view cls = c->attr(kPresentation, "class").value_or("");
      // These frames hold page furniture rather than slide content, so they are dropped before any
      // conversion.
      if (cls == "header" || cls == "footer" || cls == "date-time" || cls == "page-number") continue;
      text::Blocks local;
      if (auto st = frame_blocks(*c, ctx, local); !st) return st;
      if (cls == "title") push_title_heading(std::move(local), title);
      else append(body, std::move(local));
    } else if (std::find(std::begin(kTextShapes), std::end(kTextShapes), c->name) != std::end(kTextShapes)) {
      const auto kids = c->child_elems();
      // A shape without a direct paragraph or list child is pure drawing and gives no blocks.
      if (std::none_of(kids.begin(), kids.end(),
                       [](const xml::Element* k) { return k->is(kText, "p") || k->is(kText, "list"); }))
        continue;
      auto blocks = text::parse_container(*c, ctx);
      if (!blocks) return std::move(blocks).error();
      append(body, std::move(*blocks));
    }
  }
  return {};
}

Result<text::Blocks> parse_presentation(const xml::Element& presentation, text::Ctx& ctx) {
  text::Blocks out;
  for (const xml::Element* page : presentation.child_elems()) {
    if (!page->is(kDraw, "page")) continue;
    text::Blocks title, body, notes;
    // The lists are fresh for each page, so a title comes before its page's body even when its
    // frame is stored later, and the notes follow as one quote.
    if (auto st = walk_shapes(*page, ctx, title, body, notes); !st) return std::move(st).error();
    append(out, std::move(title));
    append(out, std::move(body));
    if (!notes.empty()) out.push_back(model::block::Block{model::block::Quote{std::move(notes)}});
  }
  return out;
}

Result<model::Document> parse(std::string_view bytes) {
  auto pkg = package::archive::Package::open(bytes);
  if (!pkg) return std::move(pkg).error();
  // The manifest may be absent, in which case the encryption check is passed over. The check comes
  // before content.xml is parsed, because encrypted parts are not readable XML.
  auto manifest = pkg->optional_xml_part("META-INF/manifest.xml");
  if (!manifest) return std::move(manifest).error();
  if (*manifest && (*manifest)->first_descendant(kManifest, "encryption-data")) return ConvertError::encrypted();
  auto style_part = pkg->optional_xml_part("styles.xml");
  if (!style_part) return std::move(style_part).error();
  auto content = pkg->required_xml_part("content.xml");
  if (!content) return std::move(content).error();
  styles::OdfStyles styles;
  if (*style_part) styles.collect(**style_part);
  // Collected after styles.xml so that a style with the same family and name in content.xml wins.
  // The collected styles point into both parsed parts, so style_part and content must stay alive
  // until the walk is over.
  styles.collect(*content);
  const xml::Element* doc = content->find(kOffice, "document-content");
  const xml::Element* body = doc ? doc->find(kOffice, "body") : nullptr;
  if (!body) return ConvertError::malformed_part("content.xml", "no office:body");
  shared::assets::AssetSink assets;
  text::Ctx ctx(styles, *pkg, assets);
  Result<text::Blocks> blocks = text::Blocks{};
  if (const auto* t = body->find(kOffice, "text")) {
    blocks = text::parse_container(*t, ctx);
  } else if (const auto* sheet = body->find(kOffice, "spreadsheet")) {
    blocks = table::parse_spreadsheet(*sheet, ctx);
  } else if (const auto* pres = body->find(kOffice, "presentation")) {
    blocks = parse_presentation(*pres, ctx);
  } else {
    return ConvertError::malformed_part("content.xml", "no recognized office body (text, spreadsheet, or presentation)");
  }
  if (!blocks) return std::move(blocks).error();
  model::Document out;
  out.blocks = std::move(*blocks);
  // Notes and assets are complete only after the body has been walked, so they are taken last.
  out.notes = std::move(ctx.notes);
  out.assets = assets.take_assets();
  return out;
}

}  // namespace dozavu::formats::odf
