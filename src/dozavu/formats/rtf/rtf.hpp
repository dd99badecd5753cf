// The RTF reader: checks the input, reads code pages, fonts, styles and list tables in
// pre-scans, then makes one pass over the tokens into blocks, notes and picture assets.
#pragma once

#include <string_view>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats::rtf {

Result<model::Document> parse(std::string_view input);

}  // namespace dozavu::formats::rtf
