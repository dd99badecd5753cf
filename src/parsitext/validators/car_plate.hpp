// Iranian car plates: two digits, a Persian letter, three digits and the two-digit regional
// code, in whatever spacing and order of letter a person types them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parsitext::validators::car_plate {

struct Plate {
  char32_t letter = 0;
  unsigned two = 0;    // 10-99
  unsigned three = 0;  // 100-999
  unsigned iran = 0;   // 11-99, the regional code
  // "12ب345-67"
  std::string display() const;
  friend bool operator==(const Plate&, const Plate&) = default;
};

// True for the 31 letters that appear on plates.
bool is_plate_letter(char32_t c);

std::optional<Plate> parse(std::string_view text);

}  // namespace parsitext::validators::car_plate
