// Which branch of a markup-compatibility AlternateContent block a reader reads.
#pragma once

#include <string_view>
#include <vector>

#include "dozavu/package/xml.hpp"

namespace dozavu::shared::mc {

inline constexpr std::string_view kMcNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// The first Choice whose Requires namespaces are all supported (or that requires nothing),
// else the Fallback, else none.
const package::xml::Element* alternate_branch(const package::xml::Element& ac,
                                              const std::vector<std::string_view>& supported);

}  // namespace dozavu::shared::mc
