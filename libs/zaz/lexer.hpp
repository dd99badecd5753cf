// Reading shell command lines without running a shell: plain words, typed tokens with byte
// offsets, and the constructs whose effect the reducer cannot vouch for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zaz::discover {

enum class TokenKind { Arg, Operator, Pipe, Redirect, Shellism };

struct ParsedToken {
  std::string text;    // as written, quotes and backslashes included
  size_t offset = 0;   // byte offset of the first character in the input
  TokenKind kind = TokenKind::Arg;
  bool stderr_piped = false;  // a Pipe written "|&"
};

// Words with quotes removed; never an empty word.
std::vector<std::string> shell_split(std::string_view line);
// Typed tokens that keep their quoting.
std::vector<ParsedToken> tokenize_inner(std::string_view line);
// Command or process substitution, backticks, or a redirection to anything but a
// descriptor or /dev/null.
bool contains_unattestable_construct(std::string_view line);

}  // namespace zaz::discover
