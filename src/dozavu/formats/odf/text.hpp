// OpenDocument running text: the reading context of one conversion and the walk that turns
// paragraphs, headings, spans, links, notes, bookmarks and frames into model blocks and inlines.
#pragma once

#include <string>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/xml.hpp"

namespace dozavu::formats::odf {
inline constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
inline constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
inline constexpr std::string_view kDraw = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
inline constexpr std::string_view kSvg = "urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0";
inline constexpr std::string_view kXlink = "http://www.w3.org/1999/xlink";
inline constexpr std::string_view kManifest = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
}  // namespace dozavu::formats::odf

namespace dozavu::formats::odf::text {

namespace xml = package::xml;
using Blocks = std::vector<model::block::Block>;
using Inlines = std::vector<model::inline_::Inline>;

struct Ctx {
  package::archive::Package* package = nullptr;
  std::vector<model::Note> notes;
};

Result<Blocks> parse_container(const xml::Element& e, Ctx& ctx);
Status parse_block_elem(const xml::Element& e, Ctx& ctx, Blocks& out);
Status walk_inlines(const xml::Element& e, Ctx& ctx, Inlines& out, Blocks& extra);
Status walk_frame(const xml::Element& frame, Ctx& ctx, Inlines& out, Blocks& extra);

}  // namespace dozavu::formats::odf::text
