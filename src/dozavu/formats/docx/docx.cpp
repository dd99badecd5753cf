/*
 * Turns the bytes of a WordprocessingML package into the document model. The main part is found
 * through the package relationships, then styles, numbering, body and notes are read in that
 * order: numbering follows links through styles, and the block reader needs both. Body and notes
 * share the numbering counters and the asset sink, so counts carry on from the body into the notes
 * and the assets are collected last. Failures while opening the package or reading its parts end
 * the conversion, while an unresolvable part path falls back to a default name.
 */
#include "dozavu/formats/docx/docx.hpp"

#include <algorithm>
#include <functional>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/docx/content.hpp"
#include "dozavu/package/path.hpp"

namespace dozavu::formats::docx {

namespace {

namespace rels = package::relationships;
namespace xml = package::xml;

constexpr std::string_view kTarget = "dozavu::formats::docx";
constexpr std::string_view kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string rel_type(std::string_view name) { return std::string(kRelBase) + std::string(name); }

// Looks at direct children only. Styles or numbering parts with a different root element give null
// and are then handled as if the part were absent.
const xml::Element* top_level(const xml::Element& doc, std::string_view name) {
  for (const auto& node : doc.children)
    if (const xml::Element* e = node.element(); e && e->is(kW, name)) return e;
  return nullptr;
}

// A copy of an element without its text, keeping only the children `keep` accepts (all
// children with their whole subtrees, without text, when it is empty).
xml::Element without_text(const xml::Element& e,
                          const std::function<bool(const xml::Element&)>& keep = nullptr) {
  xml::Element out;
  out.name = e.name;
  out.namespace_ = e.namespace_;
  out.attrs = e.attrs;
  // The filter is not passed down, so an accepted child keeps all its element descendants.
  for (const auto& node : e.children)
    if (const xml::Element* c = node.element(); c && (!keep || keep(*c))) out.children.push_back(xml::Node{without_text(*c)});
  return out;
}

// What style lookups read of the styles part: each style's name, parent, and paragraph and
// run properties, and the document defaults. A large styles part is not kept whole through
// the conversion.
xml::Element styles_digest(const xml::Element& styles) {
  // Rejecting every child leaves just the root's name, namespace and attributes, to which the
  // wanted children are added below.
  xml::Element out = without_text(styles, [](const xml::Element&) { return false; });
  for (const auto& node : styles.children) {
    const xml::Element* c = node.element();
    if (c && c->is(kW, "style"))
      out.children.push_back(xml::Node{without_text(*c, [](const xml::Element& p) {
        // A style lookup that needs another child of a style must have it added here, or it will
        // find that child missing.
        return p.name == "name" || p.name == "basedOn" || p.name == "rPr" || p.name == "pPr";
      })});
    else if (c && c->is(kW, "docDefaults"))
      out.children.push_back(xml::Node{without_text(*c)});
  }
  return out;
}

// The prefix keeps the two id ranges apart: footnote 2 becomes "fn2" and endnote 2 becomes "en2".
struct NotesPart {
  std::string_view type, default_name, container, note, prefix;
  model::NoteKind kind;
};

}  // namespace

// Always gives a path, though not necessarily one that exists in the package, so callers read the
// part as optional. With main part word/document.xml, the target styles.xml gives word/styles.xml.
std::string typed_part_path(const rels::Relationships& rels, std::string_view main_part, std::string_view type,
                            std::string_view default_name) {
  std::string target = rels.first_of_type(type).value_or(std::string(default_name));
  auto resolved = package::path::resolve(main_part, target);
  if (resolved) return resolved->path;
  core::log::warn(kTarget, "skipping unresolvable related-part target " + core::text::debug_quoted(target) + ": " +
                               resolved.error().display());
  auto fallback = package::path::resolve(main_part, default_name);
  if (fallback) return fallback->path;
  return std::string(default_name);
}

Result<model::Document> parse(std::string_view bytes) {
  auto opened = package::archive::Package::open(bytes);
  if (!opened) {
    // If the probe reports an error of its own, that one is returned in place of the general
    // failure to open the package.
    if (auto probe = package::archive::probe_ole(bytes); !probe) return std::move(probe).error();
    return std::move(opened).error();
  }
  package::archive::Package& pkg = *opened;

  auto pkg_rels = rels::read_rels(pkg, "_rels/.rels");
  if (!pkg_rels) return std::move(pkg_rels).error();
  // Stays in force when the relationship is missing or its target cannot be resolved. Package
  // relationships are resolved from the root, hence the empty base below.
  std::string main_part = "word/document.xml";
  if (auto t = pkg_rels->first_of_type(rel_type("officeDocument")))
    if (auto r = package::path::resolve("", *t)) main_part = r->path;

  auto main_rels = rels::read_rels(pkg, rels::rels_part_for(main_part));
  if (!main_rels) return std::move(main_rels).error();

  // Parts are read one at a time, and each part's bytes and tree are let go once what the
  // conversion needs of it is taken: a document with several large parts never holds them
  // all at once.
  std::optional<xml::Element> styles_kept;
  {
    const std::string path = typed_part_path(*main_rels, main_part, rel_type("styles"), "styles.xml");
    auto styles_tree = pkg.optional_xml_part(path);
    pkg.release(path);
    // The outer result tells of a failed read, the inner optional of an absent part. Only the
    // first is an error; without styles the conversion goes on.
    if (!styles_tree) return std::move(styles_tree).error();
    if (*styles_tree)
      if (const xml::Element* root = top_level(**styles_tree, "styles")) styles_kept = styles_digest(*root);
  }
  // The digest sits at function scope, so it outlives the styles object built from it.
  const styles::Styles styles = styles::Styles::parse_opt(styles_kept ? &*styles_kept : nullptr);

  numbering::Instances instances;
  {
    const std::string path = typed_part_path(*main_rels, main_part, rel_type("numbering"), "numbering.xml");
    auto numbering_tree = pkg.optional_xml_part(path);
    pkg.release(path);
    if (!numbering_tree) return std::move(numbering_tree).error();
    if (*numbering_tree)
      if (const xml::Element* root = top_level(**numbering_tree, "numbering")) {
        // Numbering may point to a style that names the real numbering instance, so styles must be
        // parsed before this call.
        auto parsed = numbering::parse(*root, [&](std::string_view id) { return styles.direct_num_id(id); });
        if (!parsed) return std::move(parsed).error();
        instances = std::move(*parsed);
      }
  }

  // Unlike styles, numbering and notes, the main part is required, and its absence is an error.
  auto main_tree = pkg.required_xml_part(main_part);
  pkg.release(main_part);
  if (!main_tree) return std::move(main_tree).error();
  const xml::Element* document = main_tree->find(kW, "document");
  const xml::Element* body = document ? document->find(kW, "body") : nullptr;
  if (!body) return ConvertError::malformed_part(main_part, "no document body");

  // One instance of each serves the whole conversion. Separate counters for the notes would
  // restart numbering that began in the body.
  numbering::Counters counters;
  shared::assets::AssetSink assets;
  const NotesPart notes_parts[] = {
      {"footnotes", "footnotes.xml", "footnotes", "footnote", "fn", model::NoteKind::Footnote},
      {"endnotes", "endnotes.xml", "endnotes", "endnote", "en", model::NoteKind::Endnote},
  };
  std::string notes_paths[2];
  for (int k = 0; k < 2; ++k)
    notes_paths[k] = typed_part_path(*main_rels, main_part, rel_type(notes_parts[k].type), notes_parts[k].default_name);

  content::Ctx ctx{main_part, &pkg, &*main_rels, &styles, &instances, &counters, &assets};
  model::Document doc;
  // The body is read before the notes because both advance the same counters, so swapping them
  // would change the numbers.
  auto blocks = content::parse_blocks(*body, ctx);
  if (!blocks) return std::move(blocks).error();
  doc.blocks = std::move(*blocks);
  *main_tree = xml::Element{};  // the blocks are built: the main part's tree goes before the notes are read

  for (int k = 0; k < 2; ++k) {
    const NotesPart& np = notes_parts[k];
    auto tree = pkg.optional_xml_part(notes_paths[k]);
    pkg.release(notes_paths[k]);
    if (!tree) return std::move(tree).error();
    if (!*tree) continue;
    const xml::Element* container = (*tree)->find(kW, np.container);
    if (!container) continue;
    auto note_rels = rels::read_rels(pkg, rels::rels_part_for(notes_paths[k]));
    if (!note_rels) return std::move(note_rels).error();
    // Relationship ids are local to a part: the same id can name one picture in the body and
    // another in the footnotes, so the notes need their own relationships and part path.
    content::Ctx note_ctx{notes_paths[k], &pkg, &*note_rels, &styles, &instances, &counters, &assets};
    for (const auto& node : container->children) {
      const xml::Element* note = node.element();
      if (!note || !note->is(kW, np.note)) continue;
      // These entries hold the rules drawn between text and notes, or the continuation notice, not
      // notes that the text refers to.
      if (auto type = note->attr(kW, "type");
          type && (*type == "separator" || *type == "continuationSeparator" || *type == "continuationNotice"))
        continue;
      auto id = note->attr(kW, "id");
      // A note without an id could not be matched to a reference, so it is left out.
      if (!id) continue;
      auto note_blocks = content::parse_blocks(*note, note_ctx);
      if (!note_blocks) return std::move(note_blocks).error();
      doc.notes.push_back(model::Note{std::string(np.prefix) + std::string(*id), std::move(*note_blocks), np.kind});
    }
  }
  // Taken last, since pictures inside notes also add to the sink.
  doc.assets = assets.take_assets();
  return doc;
}

}  // namespace dozavu::formats::docx
