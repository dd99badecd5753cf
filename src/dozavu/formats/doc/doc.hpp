// The binary Word 97-2003 reader: main text and footnote and endnote bodies as one Document.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats::doc {

// The CPs of a PLC named at `fib_offset` whose data items have `item_size` bytes, and its count.
std::pair<std::vector<uint32_t>, size_t> parse_plc(std::string_view word_document, std::string_view table,
                                                   size_t fib_offset, size_t item_size);

Result<model::Document> parse(std::string_view bytes);

}  // namespace dozavu::formats::doc
