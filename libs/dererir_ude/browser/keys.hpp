// The DevTools descriptions of key presses: named keys and the characters of typed text.
#pragma once

#include <cstdint>
#include <string>

namespace dererir_ude::browser::session {

// One key press as "Input.dispatchKeyEvent" takes it. Modifier bits: 1 Alt, 2 Ctrl, 4 Meta,
// 8 Shift.
struct KeyInfo {
  std::string key;
  std::string code;
  int32_t windows_virtual_key_code = 0;
  int32_t modifiers = 0;
  bool operator==(const KeyInfo&) const = default;
};

// A named key ("Enter", "esc", "ArrowUp", any case) or a single character; an empty key when
// the name is neither. Modifiers stay 0.
KeyInfo special_key_info(const std::string& name);

// The key press that types one character.
KeyInfo key_info_for_char(char32_t c);

}  // namespace dererir_ude::browser::session
