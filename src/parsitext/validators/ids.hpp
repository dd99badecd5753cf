// Iranian personal national ids, legal-entity ids and postal codes. Each takes text as typed
// (any digit script, separators ignored) and answers a plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parsitext::validators {

namespace national_id {
bool validate(std::string_view text);
// The first three digits (the issuing office) when the text has at least three digits.
std::optional<std::string> issuance_prefix(std::string_view text);
}  // namespace national_id

namespace legal_id {
bool validate(std::string_view text);
}

namespace postal_code {
// Ten digits, not starting with 0, no digit four or more times in a row.
bool validate(std::string_view text);
}

}  // namespace parsitext::validators
