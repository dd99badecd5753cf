// Persian script to Latin letters: a plain letter-for-letter romanisation without vowels.
#pragma once

#include <string>
#include <string_view>

namespace parsitext::transliterate {

std::string to_latin(std::string_view text);

}  // namespace parsitext::transliterate
