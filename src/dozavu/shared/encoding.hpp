// The converter's one character decoder: WHATWG encoding labels to encodings, and bytes to
// UTF-8 through iconv with every malformed sequence replaced by U+FFFD. No byte-order mark is
// looked for here; callers decide the encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dozavu::shared::encoding {

// The canonical WHATWG name ("utf-8", "windows-1252", "utf-16le", …) of a label, matched
// after trimming ASCII white space and ignoring ASCII case; none for unknown labels.
std::optional<std::string_view> for_label(std::string_view label);

// Decodes `bytes` in the encoding of `label`; none when the label is unknown.
std::optional<std::string> decode(std::string_view bytes, std::string_view label);

}  // namespace dozavu::shared::encoding
