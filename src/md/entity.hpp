// Character references ("&amp;", "&#x1F600;") and emoji shortcodes (":rocket:") of Markdown
// text. Used by the inline parser's flush step and by the HTML subset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace md::entity {

// The text with its character references replaced; unknown references stay as written.
std::string decode(std::string_view s);

// The replacement of one named reference ("amp" -> "&"), case-sensitive.
std::optional<std::string_view> named(std::string_view name);

// The emoji of a shortcode name without colons ("rocket"), case-sensitive.
std::optional<std::string_view> emoji(std::string_view name);

}  // namespace md::entity
