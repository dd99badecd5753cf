// Finglish (Persian written in Latin letters) to Persian script: common words from a small
// dictionary, every other word letter by letter with a few two-letter combinations.
// Heuristic, lossy and deterministic; the persian_finglish tool exposes it.
#pragma once

#include <string>
#include <string_view>

namespace parsitext::finglish {

// Converts every run of ASCII letters and apostrophes; everything else stays where it was.
std::string to_persian(std::string_view text);

// One word (ASCII letters and apostrophes) to Persian script.
std::string convert_word(std::string_view word);

}  // namespace parsitext::finglish
