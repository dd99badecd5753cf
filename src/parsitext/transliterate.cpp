/*
 * Romanises text one code point at a time: to_latin looks each character up in romanise and copies
 * through those it does not know. Several letters share one spelling and short vowels are not
 * restored, so سلام becomes "slam" and the result cannot be reliably turned back.
 */
#include "parsitext/transliterate.hpp"

#include "core/unicode.hpp"

namespace parsitext::transliterate {
namespace {

// The romanisation of one character; nullptr keeps the character as it is.
const char* romanise(char32_t c) {
  switch (c) {
    case 0x0627: case 0x0622: case 0x0623: case 0x0625: return "a";
    case 0x0628: return "b";
    case 0x067E: return "p";
    case 0x062A: case 0x0637: return "t";
    case 0x062B: case 0x0633: case 0x0635: return "s";
    case 0x062C: return "j";
    case 0x0686: return "ch";
    case 0x062D: case 0x0647: case 0x0629: return "h";
    case 0x062E: return "kh";
    case 0x062F: return "d";
    case 0x0630: case 0x0632: case 0x0636: case 0x0638: return "z";
    case 0x0631: return "r";
    case 0x0698: return "zh";
    case 0x0634: return "sh";
    case 0x0639: case 0x0621: return "'";
    case 0x063A: case 0x0642: return "gh";
    case 0x0641: return "f";
    case 0x06A9: case 0x0643: return "k";
    case 0x06AF: return "g";
    case 0x0644: return "l";
    case 0x0645: return "m";
    case 0x0646: return "n";
    case 0x0648: return "v";
    case 0x06CC: case 0x064A: case 0x0649: return "y";
    // An empty string deletes the character, while nullptr would keep it; the tatweel and the
    // zero-width non-joiner vanish this way.
    case 0x0640: case 0x200C: return "";
    default: break;
  }
  if (c >= 0x064B && c <= 0x0655) return "";  // harakat and other marks
  return nullptr;
}

}  // namespace

std::string to_latin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(text, i);
    // Unmapped characters are copied as their original bytes, so digits, punctuation and Latin
    // text stay unchanged.
    if (const char* r = romanise(c)) out += r;
    else out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace parsitext::transliterate
