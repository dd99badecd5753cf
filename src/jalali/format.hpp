// Reading Jalali dates against a strftime-like format with Persian month names, and writing
// dates and times with Persian month, weekday and season names. Single pass, one character
// of look-ahead, no regular expressions. Used by the date tools and the Persian readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "jalali/algorithm.hpp"
#include "jalali/datetime.hpp"
#include "jalali/error.hpp"

namespace jalali {

// Fields read against a format; a field is present once a directive that sets it was read.
struct JalaliParsed {
  std::optional<int32_t> year;
  std::optional<uint32_t> month, day, hour, minute, second;
};

// Name tables (Persian month names use the Persian yeh U+06CC).
std::string_view persian_month_name(uint32_t month);      // 1-12
std::string_view persian_weekday_name(unsigned weekday);  // 0 = Saturday
std::string_view persian_weekday_initial(unsigned weekday);
std::string_view persian_season_name(uint32_t month);

namespace format {

// A cursor over the digit-normalised text, by code point.
class Cursor {
 public:
  explicit Cursor(std::u32string text) : text_(std::move(text)) {}
  bool at_end() const { return pos_ >= text_.size(); }
  char32_t peek() const { return at_end() ? 0 : text_[pos_]; }
  void advance() { ++pos_; }

 private:
  std::u32string text_;
  size_t pos_ = 0;
};

// Up to `max_digits` ASCII digits; 0 (consuming nothing) when no digit follows.
uint32_t read_int(Cursor& c, unsigned max_digits);
// Characters of the block U+0600-U+06FF and the joiners U+200C/U+200D; may be empty.
std::string read_persian_word(Cursor& c);
// Consumes a ":" or fails with Mismatch.
core::Status expect_char(Cursor& c);
// The month whose Persian name equals `word` byte for byte.
std::optional<uint32_t> month_from_name(std::string_view word);

core::Result<JalaliParsed> parse_internal(std::string_view text, std::string_view format);

// Writes `format` with the date directives from `date` and the time directives from
// `datetime`; a directive whose source is absent writes nothing. Never fails.
std::string format_internal(std::string_view format, const JalaliDate* date,
                            const datetime::JalaliDateTime* datetime);

}  // namespace format
}  // namespace jalali
