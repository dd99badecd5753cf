#include "secretary/pairing.hpp"

#include <algorithm>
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

std::vector<std::string> code_candidates(std::string_view text, size_t length) {
  const std::string norm = normalize_digits(text);
  const std::string_view all(norm);
  std::vector<std::string_view> runs;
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
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  if (length == 0) return out;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].size() == length) add(std::string(runs[i]));
    if (i + 1 < runs.size() && runs[i].size() + runs[i + 1].size() == length)
      add(std::string(runs[i]) + std::string(runs[i + 1]));
  }
  return out;
}

bool text_carries_code(std::string_view text, std::string_view code) {
  const auto candidates = code_candidates(text, code.size());
  // A text offering many codes (a list of numbers) would pair whoever sent it: it counts only
  // while it offers at most two, so the code written once, twice or beside one other number
  // still pairs.
  if (candidates.size() > kMaxCodeCandidates) return false;
  return std::find(candidates.begin(), candidates.end(), code) != candidates.end();
}

}  // namespace secretary::pairing
