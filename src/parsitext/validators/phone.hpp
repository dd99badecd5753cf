// Iranian mobile numbers (canonical form 09XXXXXXXXX and the operator by prefix) and
// landline numbers (province by area code).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parsitext::validators {

namespace phone {

enum class Operator { MCI, Irancell, RighTel, ShatelMobile, Aptel, Other };

std::string_view display_name(Operator op);  // "MCI", "Shatel Mobile", ...
std::string_view persian_name(Operator op);   // "همراه اول", ...

// 09XXXXXXXXX from 09..., 989..., 00989... (any digit script, separators ignored).
std::optional<std::string> canonicalize(std::string_view text);
// The operator of a number that canonicalises; Other for an unlisted prefix.
std::optional<Operator> operator_of(std::string_view text);

}  // namespace phone

namespace landline {

struct Province {
  unsigned index;  // 0-30
  std::string_view name_en;
  std::string_view name_fa;
};

// The province index of an 11-digit number beginning "0" but not "09", by its area code.
std::optional<unsigned> province(std::string_view text);
// Names of a province index (0-30).
Province province_info(unsigned index);

}  // namespace landline

}  // namespace parsitext::validators
