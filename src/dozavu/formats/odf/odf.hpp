// OpenDocument packages (ODT, ODS, ODP): the manifest's encryption check, the styles, then the
// body that content.xml holds decides how the document is read, whatever the file's extension
// said. Presentations are read here page by page: titles, body shapes, then speaker notes.
#pragma once

#include <string_view>

#include "dozavu/error.hpp"
#include "dozavu/formats/odf/text.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats::odf {

Result<model::Document> parse(std::string_view bytes);

Result<text::Blocks> parse_presentation(const package::xml::Element& presentation, text::Ctx& ctx);
Status walk_shapes(const package::xml::Element& page, text::Ctx& ctx, text::Blocks& title, text::Blocks& body,
                   text::Blocks& notes);
// The paragraphs of a title frame as one level-2 heading, joined by line breaks.
void push_title_heading(text::Blocks blocks, text::Blocks& title);

}  // namespace dozavu::formats::odf
