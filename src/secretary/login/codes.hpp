// Finding a one-time login code: in a text that reached the Zaderurud's phone, and in the
// answer the user typed when asked for the code. Arabic-Indic and Persian digits count as the
// ASCII digits of the same value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace secretary::login {

// A run of 4 to 8 digits: the character index of its first digit and the digits in ASCII.
struct CodeRun {
  size_t start = 0;
  std::string digits;
  bool operator==(const CodeRun&) const = default;
};

// The runs of 4 to 8 digits in text order; a longer or shorter run is dropped whole.
std::vector<CodeRun> code_runs(std::string_view text);

// The code in a phone text: its only run, or with several runs the one nearest the first code
// keyword (the earlier on a tie; none without a keyword). None unless `candidate` (the text
// names the app, is an SMS or holds a code keyword).
std::optional<std::string> entry_code(std::string_view text, bool candidate);

// Whether the lower-cased text holds one of the code keywords ("code", "otp", "کد", …).
bool has_code_keyword(std::string_view lower);

// The code in a typed answer: the longest run, the last of equally long ones.
std::optional<std::string> longest_code_run(std::string_view answer);

// One element of the phone tool's "texts": (kind, text) when both are strings.
std::optional<std::pair<std::string, std::string>> recent_text_pair(const core::json::Json& element);

}  // namespace secretary::login
