/*
 * Checks three kinds of identifier by reducing the text to digits, testing the length before
 * indexing, and then applying each kind's own rule.
 */
#include "parsitext/validators/ids.hpp"

#include "parsitext/validators/digits.hpp"

namespace parsitext::validators {

bool national_id::validate(std::string_view text) {
  std::string d = extract_digits(text);
  if (d.size() != 10 || all_same(d)) return false;
  int s = 0;
  // Weights run from 10 down to 2: 123456789 sums to 210, leaving 1 modulo 11, so 1234567891 is
  // valid.
  for (int i = 0; i < 9; ++i) s += (d[i] - '0') * (10 - i);
  int r = s % 11;
  int check = d[9] - '0';
  return r < 2 ? check == r : check == 11 - r;
}

std::optional<std::string> national_id::issuance_prefix(std::string_view text) {
  std::string d = extract_digits(text);
  if (d.size() < 3) return std::nullopt;
  return d.substr(0, 3);
}

bool legal_id::validate(std::string_view text) {
  static constexpr int kWeights[5] = {29, 27, 23, 19, 17};
  std::string d = extract_digits(text);
  if (d.size() != 11 || all_same(d)) return false;
  // The tenth digit plus 2 is added to each of the first ten digits: 1000000000 sums to 489,
  // leaving check digit 5.
  int dec = (d[9] - '0') + 2;
  int s = 0;
  for (int i = 0; i < 10; ++i) s += ((d[i] - '0') + dec) * kWeights[i % 5];
  int r = s % 11;
  if (r == 10) r = 0;
  return d[10] - '0' == r;
}

bool postal_code::validate(std::string_view text) {
  std::string d = extract_digits(text);
  if (d.size() != 10 || d[0] == '0') return false;
  int run = 1;
  for (size_t i = 1; i < d.size(); ++i) {
    run = d[i] == d[i - 1] ? run + 1 : 1;
    // Three equal digits in a row still pass.
    if (run >= 4) return false;
  }
  return true;
}

}  // namespace parsitext::validators
