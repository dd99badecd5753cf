// OpenDocument packages (ODT, ODS, ODP): the manifest's encryption check, then the body that
// content.xml holds decides how the document is read, whatever the file's extension said.
#pragma once

#include <string_view>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats::odf {

Result<model::Document> parse(std::string_view bytes);

}  // namespace dozavu::formats::odf
