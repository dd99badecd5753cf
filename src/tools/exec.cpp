/*
 * Encodes one word so that a POSIX shell reads it back literally.
 */
#include "tools/exec.hpp"

namespace tools::exec {

std::string shell_escape(std::string_view word) {
  // Left unquoted, an empty argument would vanish from the command line.
  if (word.empty()) return "''";
  bool plain = true;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
    plain = plain && ok;
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so close, escape, reopen: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

}  // namespace tools::exec
