// Format detection by content and the dispatch of bytes to exactly one reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dozavu/dozavu.hpp"
#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats {

namespace detect {
// The format by content alone: PDF and RTF signatures, OLE compound files by their root
// entries, ZIP packages by their parts. Never fails; absent means unknown.
std::optional<Format> from_bytes(std::string_view bytes);
// A package media type ("-template" dropped) to a format.
std::optional<Format> mimetype_format(std::string_view text);
// The namespace of a main part's root element to a format.
std::optional<Format> root_element_format(const std::string* ns);
}  // namespace detect

// Exactly one reader per format; its result is passed through unchanged.
Result<model::Document> parse(std::string_view bytes, Format format);

namespace pdf {
Result<std::string> to_markdown(std::string_view bytes);
}

}  // namespace dozavu::formats
