/*
 * Turns an EPUB package into one document: the container names the package file, whose manifest
 * and spine give the chapters in reading order, and each chapter's body is converted to blocks and
 * appended. The chapter's embedded and linked styles are first gathered into one sheet, with
 * linked texts cached across the book. ChapterCtx answers the converter's questions about links,
 * images and anchors, writing anchors and internal links in the same path-and-fragment form so
 * that they meet in the merged document. Unresolvable, unusable or bodiless chapters are skipped
 * with a warning, while a returned error ends the parse.
 */
#include "dozavu/formats/epub/epub.hpp"

#include <unordered_map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/package/path.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::epub {
namespace {

constexpr std::string_view kTarget = "dozavu::formats::epub";
constexpr std::string_view kContainer = "META-INF/container.xml";

using package::xml::Element;
using model::inline_::LinkTarget;

// The first element named `local` in document order.
const Element* first_named(const Element& root, std::string_view local) {
  package::xml::DescendantNodes walk(root);
  // Only the local name is compared, so `dc:title` is found as "title".
  while (const auto* n = walk.next())
    if (auto* e = n->element(); e && e->name == local) return e;
  return nullptr;
}

// Quotes and backslashes get a backslash in front, so the end of the quoted text stays clear in a
// log line.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Folds A to Z only, independent of locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Any whitespace-separated token of `rel` is "stylesheet", ASCII case folded.
bool is_stylesheet_rel(std::string_view rel) {
  size_t i = 0, start = 0;
  while (true) {
    // `next_code_point` moves `i` past the character it reads, so `at` keeps where that character
    // began. In "alternate stylesheet" the space at 9 closes the token 0 to 9 and sets the next
    // start to 10; the end at 20 closes the match.
    size_t at = i;
    bool end = i >= rel.size();
    if (end || core::text::is_white_space(core::text::next_code_point(rel, i))) {
      if (ascii_iequals(rel.substr(start, at - start), "stylesheet")) return true;
      if (end) return false;
      start = i;
    }
  }
}

// Linked stylesheet texts by package path; absent when the part is not there. Each part is
// read once per book; every addition after its first counts its bytes against the package's
// total budget, so one large sheet linked many times is not free.
struct StyleCache {
  // An entry without text remembers a missing part, so later chapters do not look for it again.
  std::unordered_map<std::string, std::optional<std::string>> texts;
  std::unordered_map<std::string, uint64_t> added;
};

// Adds sheets in document order, embedded and linked alike, because in CSS the later of two
// equally specific rules wins. Links that are not stylesheets, have no href or do not resolve are
// passed over.
Result<shared::html::Stylesheet> collect_stylesheet(const Element& chapter, std::string_view chapter_path,
                                                    package::archive::Package& pkg, StyleCache& cache) {
  shared::html::Stylesheet sheet;
  std::vector<const Element*> stack;
  // Children go on the stack last to first, so they come off in document order.
  for (size_t k = chapter.children.size(); k-- > 0;)
    if (auto* e = chapter.children[k].element()) stack.push_back(e);
  while (!stack.empty()) {
    const Element* e = stack.back();
    stack.pop_back();
    if (e->name == "style") {
      sheet.add(e->text());
      continue;
    }
    if (e->name == "link") {
      if (!is_stylesheet_rel(e->attr_any("rel").value_or(""))) continue;
      auto href = e->attr_any("href");
      if (!href) continue;
      auto target = package::path::resolve(chapter_path, *href);
      if (!target) continue;
      auto it = cache.texts.find(target->path);
      if (it == cache.texts.end()) {
        auto bytes = pkg.optional_part(target->path);
        // A read error ends the parse, while a part that is not there is cached as absent and adds
        // nothing.
        if (!bytes) return std::move(bytes).error();
        std::optional<std::string> text;
        if (*bytes) text = core::text::repair_utf8(***bytes);
        it = cache.texts.emplace(target->path, std::move(text)).first;
      }
      if (it->second) {
        // The count is read before it is raised: the first use sees 0 and skips the charge. A
        // sheet linked from three chapters is charged twice here.
        if (cache.added[target->path]++ > 0)
          if (Status s = pkg.count_again(target->path, it->second->size()); !s) return std::move(s).error();
        sheet.add(*it->second);
      }
      continue;
    }
    for (size_t k = e->children.size(); k-- > 0;)
      if (auto* c = e->children[k].element()) stack.push_back(c);
  }
  return sheet;
}

}  // namespace

// Returns nothing only for an empty href. The same-chapter forms are tested before the general
// resolve, and what fits no case is kept as a relative link with its text unchanged.
std::optional<LinkTarget> ChapterCtx::link_target(std::string_view href) {
  if (href.empty()) return std::nullopt;
  if (href == "#") return LinkTarget{LinkTarget::Kind::Internal, chapter_path_};
  // In chapter "a.xhtml", "#n1" becomes "a.xhtml#n1", the string that `anchor_id` builds for the
  // id "n1".
  if (href.starts_with("#")) return LinkTarget{LinkTarget::Kind::Internal, chapter_path_ + "#" + std::string(href.substr(1))};
  if (shared::uri::is_absolute_uri(href)) return LinkTarget{LinkTarget::Kind::Url, std::string(href)};
  // Only spine chapters can be internal targets, because only they put anchors into the document.
  if (auto t = package::path::resolve(chapter_path_, href); t && spine_paths_.contains(t->path)) {
    // An empty fragment, as in "b.xhtml#", means the chapter itself and must match its bare path
    // anchor.
    if (!t->fragment || t->fragment->empty()) return LinkTarget{LinkTarget::Kind::Internal, t->path};
    return LinkTarget{LinkTarget::Kind::Internal, t->path + "#" + *t->fragment};
  }
  return LinkTarget{LinkTarget::Kind::Relative, std::string(href)};
}

// Keeps three outcomes apart: an error ends the parse, an empty optional means there is no usable
// image, and otherwise the source is a URL or a stored asset. Absolute addresses are passed on
// without being fetched.
Result<std::optional<model::inline_::ImageSource>> ChapterCtx::image_source(std::string_view src) {
  using model::inline_::ImageSource;
  if (src.empty()) return std::optional<ImageSource>{};
  if (shared::uri::is_absolute_uri(src)) return std::optional<ImageSource>{ImageSource{ImageSource::Kind::Url, std::string(src)}};
  auto target = package::path::resolve(chapter_path_, src);
  if (!target) return std::optional<ImageSource>{};
  auto bytes = package_.optional_part(target->path);
  if (!bytes) return std::move(bytes).error();
  if (!*bytes) return std::optional<ImageSource>{};
  auto id = assets_.add(shared::assets::media_type_for(target->path), target->path, ***bytes);
  if (!id) return std::move(id).error();
  return std::optional<ImageSource>{ImageSource{ImageSource::Kind::Asset, {}, *id}};
}

// Must stay in step with `link_target`, or internal links would miss their anchors. An empty id
// stands for the chapter itself.
std::string ChapterCtx::anchor_id(std::string_view id) {
  if (id.empty()) return chapter_path_;
  return chapter_path_ + "#" + std::string(id);
}

Result<model::Document> parse(std::string_view bytes) {
  auto pkg_r = package::archive::Package::open(bytes);
  if (!pkg_r) return std::move(pkg_r).error();
  package::archive::Package& pkg = *pkg_r;

  auto container = pkg.required_xml_part(kContainer);
  if (!container) return std::move(container).error();
  const Element* rootfile = first_named(*container, "rootfile");
  auto full_path = rootfile ? rootfile->attr_any("full-path") : std::nullopt;
  if (!full_path) return ConvertError::malformed_part(std::string(kContainer), "no rootfile entry");
  const std::string opf_path(*full_path);

  auto opf = pkg.required_xml_part(opf_path);
  if (!opf) return std::move(opf).error();

  model::Document doc;
  // The book title opens the document as a level 1 heading; a blank one adds nothing.
  if (const Element* title = first_named(*opf, "title")) {
    std::string text(core::text::trim(title->text()));
    if (!text.empty())
      doc.blocks.push_back({model::block::Heading{{model::inline_::text(std::move(text))}, std::nullopt, 1}});
  }

  // The spine names chapters by manifest id, so the id to href map has to be complete first. If an
  // id is repeated, the last href wins.
  std::unordered_map<std::string, std::string> manifest;
  for (const Element* item : opf->descendants_any("item")) {
    auto id = item->attr_any("id");
    auto href = item->attr_any("href");
    if (id && href) manifest[std::string(*id)] = std::string(*href);
  }
  std::vector<std::string> spine;
  for (const Element* ref : opf->descendants_any("itemref")) {
    auto idref = ref->attr_any("idref");
    if (!idref) continue;
    // An itemref with an unknown id is dropped here, so it does not count among the skipped
    // chapters below.
    if (auto it = manifest.find(std::string(*idref)); it != manifest.end()) spine.push_back(it->second);
  }
  // Filled before any chapter is converted, because a link may point to a later one. Hrefs are
  // relative to the package file: "ch1.xhtml" beside "OEBPS/book.opf" is "OEBPS/ch1.xhtml".
  std::unordered_set<std::string> spine_paths;
  for (const auto& href : spine)
    if (auto t = package::path::resolve(opf_path, href)) spine_paths.insert(t->path);

  // The sink and the style cache outlive the loop, so all chapters share them.
  shared::assets::AssetSink assets;
  StyleCache styles;
  size_t skipped = 0;
  for (const auto& href : spine) {
    auto target = package::path::resolve(opf_path, href);
    if (!target) {
      core::log::warn(kTarget, "skipping chapter with unresolvable href " + debug_quoted(href) + ": " +
                                   target.error().display());
      ++skipped;
      continue;
    }
    const std::string& chapter_path = target->path;
    auto tree = pkg.optional_xml_part(chapter_path);
    if (!tree) return std::move(tree).error();
    if (!*tree) {
      core::log::warn(kTarget, "skipping unusable chapter " + chapter_path);
      ++skipped;
      continue;
    }
    const Element* html = nullptr;
    const Element* body = nullptr;
    // Only a top-level `html` and its direct `body` child count; a body deeper in the tree is not
    // taken.
    for (const auto& n : (*tree)->children)
      if (auto* e = n.element(); e && e->name == "html") {
        html = e;
        break;
      }
    if (html)
      for (const auto& n : html->children)
        if (auto* e = n.element(); e && e->name == "body") {
          body = e;
          break;
        }
    if (!body) {
      core::log::warn(kTarget, "skipping chapter " + chapter_path + ": no body element");
      ++skipped;
      continue;
    }
    // Given the whole tree rather than the body, since style and link elements normally sit in the
    // head.
    auto sheet = collect_stylesheet(**tree, chapter_path, pkg, styles);
    if (!sheet) return std::move(sheet).error();
    ChapterCtx ctx(chapter_path, pkg, assets, spine_paths);
    // Gives links to the bare chapter path a place to land, even if the chapter has no ids. It
    // comes after the skip tests, so a skipped chapter leaves no anchor.
    doc.blocks.push_back(model::block::paragraph({{model::inline_::Anchor{chapter_path}}}));
    auto blocks = shared::html::to_blocks(*body, *sheet, ctx);
    if (!blocks) return std::move(blocks).error();
    std::move(blocks->begin(), blocks->end(), std::back_inserter(doc.blocks));
  }
  // Fails only if there were chapters and each was skipped: one readable chapter out of three is
  // enough, and an empty spine still gives a document.
  if (!spine.empty() && skipped == spine.size()) return ConvertError::malformed("no chapter in the book could be read");
  doc.assets = assets.take_assets();
  return doc;
}

}  // namespace dozavu::formats::epub
