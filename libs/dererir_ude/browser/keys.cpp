/*
 * Turns key names and single characters into the key, code, key number and modifier bits of a key
 * press. A name is looked up in a table of aliases first and then tried as one character, while
 * typed text is sorted by character range, with Shift set for upper-case letters. Neither function
 * keeps state between calls.
 */
#include "dererir_ude/browser/keys.hpp"

#include <cwctype>

#include "core/unicode.hpp"

namespace dererir_ude::browser::session {

namespace {

struct NamedKey {
  const char* name;
  const char* key;
  const char* code;
  int32_t vk;
};

// Names must stay lower case: the lookup lowers its input before comparing, so an entry with a
// capital would never match.
constexpr NamedKey kNamed[] = {
    {"enter", "Enter", "Enter", 13},        {"tab", "Tab", "Tab", 9},
    {"escape", "Escape", "Escape", 27},     {"esc", "Escape", "Escape", 27},
    {"backspace", "Backspace", "Backspace", 8}, {"delete", "Delete", "Delete", 46},
    {"del", "Delete", "Delete", 46},        {"space", " ", "Space", 32},
    {"arrowup", "ArrowUp", "ArrowUp", 38},  {"up", "ArrowUp", "ArrowUp", 38},
    {"arrowdown", "ArrowDown", "ArrowDown", 40}, {"down", "ArrowDown", "ArrowDown", 40},
    {"arrowleft", "ArrowLeft", "ArrowLeft", 37}, {"left", "ArrowLeft", "ArrowLeft", 37},
    {"arrowright", "ArrowRight", "ArrowRight", 39}, {"right", "ArrowRight", "ArrowRight", 39},
    {"home", "Home", "Home", 36},           {"end", "End", "End", 35},
    {"pageup", "PageUp", "PageUp", 33},     {"pagedown", "PageDown", "PageDown", 34},
};

}  // namespace

KeyInfo special_key_info(const std::string& name) {
  std::string lower = core::text::to_lower(name);
  for (const auto& k : kNamed)
    if (lower == k.name) return KeyInfo{k.key, k.code, k.vk, 0};
  // A longer unknown name, or an empty one, gives the empty KeyInfo that callers test for.
  if (core::text::char_count(name) != 1) return {};
  size_t i = 0;
  char32_t c = core::text::next_code_point(name, i);
  std::string code = "Key";
  // For "a" the key stays "a" and the code becomes "KeyA".
  if (c >= 'a' && c <= 'z')
    code.push_back(static_cast<char>(c - 'a' + 'A'));
  else
    code += name;
  return KeyInfo{name, code, static_cast<int32_t>(c), 0};
}

KeyInfo key_info_for_char(char32_t c) {
  std::string text = core::text::to_utf8(c);
  auto vk = static_cast<int32_t>(c);
  if (c >= 'A' && c <= 'Z') return KeyInfo{text, "Key" + text, vk, 8};
  if (c >= 'a' && c <= 'z') return KeyInfo{text, "Key" + std::string(1, static_cast<char>(c - 'a' + 'A')), vk, 0};
  if (c >= '0' && c <= '9') return KeyInfo{text, "Digit" + text, vk, 0};
  // 'É' lowers to a different text, so it gets 8; 'é' lowers to itself and gets 0.
  if (c >= 0xC0) {
    // Upper-case by Unicode: the character has a distinct lower-case form and is not itself one.
    bool upper = core::text::to_lower(text) != text;
    return KeyInfo{text, "Key" + text, vk, upper ? 8 : 0};
  }
  return KeyInfo{text, "Key" + text, vk, 0};
}

}  // namespace dererir_ude::browser::session
