// Small decisions every reader shares: which source characters survive into the model,
// how white space collapses, tri-state emphasis and what counts as an absolute URI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/model/document.hpp"

namespace dozavu::shared::text {
// Line breaks and no-break spaces become spaces, invisible and control characters go; tabs stay.
std::string clean_text(std::string_view s);
// Every run of Unicode white space becomes one space; nothing is trimmed.
std::string collapse_ws(std::string_view s);
}  // namespace dozavu::shared::text

namespace dozavu::shared::delta {
// Explicit emphasis settings of a style or run; absent means inherited.
struct StyleDelta {
  std::optional<bool> bold, italic, strike, code;
  model::inline_::TextStyle resolve() const;
};
// Clears bold/italic/strike set in `mask` from every Text (also inside links); code stays.
void rebase_emphasis(std::vector<model::inline_::Inline>& inlines, const model::inline_::TextStyle& mask);
}  // namespace dozavu::shared::delta

namespace dozavu::shared::uri {
// A scheme per RFC 3986 before the first ':'; single-letter drive paths (C:\x, C:/x) are not.
bool is_absolute_uri(std::string_view s);
}  // namespace dozavu::shared::uri
