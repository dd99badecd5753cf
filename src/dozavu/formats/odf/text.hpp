// OpenDocument running text: the reading context of one conversion and the walk that turns
// paragraphs, headings, lists, spans, links, notes, bookmarks and frames into model blocks and
// inlines, with emphasis from styles, outline-numbered headings and list numbering that
// continues across lists.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/formats/odf/styles.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/assets.hpp"

namespace dozavu::formats::odf {
inline constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
inline constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
inline constexpr std::string_view kDraw = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
inline constexpr std::string_view kSvg = "urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0";
inline constexpr std::string_view kXlink = "http://www.w3.org/1999/xlink";
inline constexpr std::string_view kXml = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kManifest = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
inline constexpr std::string_view kPresentation = "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0";
}  // namespace dozavu::formats::odf

namespace dozavu::formats::odf::text {

namespace xml = package::xml;
using Blocks = std::vector<model::block::Block>;
using Inlines = std::vector<model::inline_::Inline>;
using shared::delta::StyleDelta;

struct Ctx {
  Ctx(const styles::OdfStyles& s, package::archive::Package& p, shared::assets::AssetSink& a)
      : styles(&s), package(&p), assets(&a) {}

  const styles::OdfStyles* styles;
  package::archive::Package* package;
  shared::assets::AssetSink* assets;
  std::vector<model::Note> notes;
  // Next number of a list continuing the numbering of (list style, depth), or of a list id.
  std::map<std::pair<std::string, uint64_t>, uint64_t> list_continuations;
  std::map<std::string, uint64_t> list_ids;
  std::array<uint64_t, styles::kLevels> heading_counters{};
  std::array<bool, styles::kLevels> heading_seen{};
};

Result<Blocks> parse_container(const xml::Element& e, Ctx& ctx);
Status parse_block_elem(const xml::Element& e, Ctx& ctx, Blocks& out);
Status walk_inlines(const xml::Element& e, Ctx& ctx, const StyleDelta& delta, Inlines& out, Blocks& extra);
Status walk_frame(const xml::Element& frame, Ctx& ctx, Inlines& out, Blocks& extra);
// The outline number label of a heading of `level` ("1.2 "), counting it; absent when unnumbered.
std::optional<std::string> heading_label(const xml::Element& h, uint64_t level, Ctx& ctx);
Result<Blocks> parse_list(const xml::Element& list, Ctx& ctx, uint64_t depth, std::optional<std::string> inherited,
                          const std::vector<uint64_t>& counters);

}  // namespace dozavu::formats::odf::text
