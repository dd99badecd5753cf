#include "secretary/pairing.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace secretary::pairing {

std::string normalize_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = core::text::next_code_point(text, i);
    if (cp >= 0x06F0 && cp <= 0x06F9) out += static_cast<char>('0' + (cp - 0x06F0));
    else if (cp >= 0x0660 && cp <= 0x0669) out += static_cast<char>('0' + (cp - 0x0660));
    else out.append(text.substr(start, i - start));
  }
  return out;
}

bool text_carries_code(std::string_view text, std::string_view code) {
  if (code.empty()) return false;
  const std::string norm = normalize_digits(text);
  std::vector<std::string_view> runs;
  const std::string_view all(norm);
  for (size_t i = 0; i < all.size();) {
    if (all[i] < '0' || all[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < all.size() && all[j] >= '0' && all[j] <= '9') ++j;
    runs.push_back(all.substr(i, j - i));
    i = j;
  }
  for (const auto r : runs)
    if (r == code) return true;
  for (size_t i = 0; i + 1 < runs.size(); ++i)
    if (runs[i].size() + runs[i + 1].size() == code.size() && std::string(runs[i]) + std::string(runs[i + 1]) == code)
      return true;
  return false;
}

}  // namespace secretary::pairing
