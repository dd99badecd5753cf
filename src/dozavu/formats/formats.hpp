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
// PDF and RTF signatures. Compound files and ZIP packages are told apart by their streams and
// parts once the package layer reads them; until then they answer unknown here and fall back
// to the file extension.
std::optional<Format> from_bytes(std::string_view bytes);
}  // namespace detect

// Exactly one reader per format; its result is passed through unchanged.
Result<model::Document> parse(std::string_view bytes, Format format);

namespace pdf {
Result<std::string> to_markdown(std::string_view bytes);
}

}  // namespace dozavu::formats
