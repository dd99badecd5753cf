// Quoting words for a POSIX shell, for tools that build command lines (the git tool).
#pragma once

#include <string>
#include <string_view>

namespace tools::exec {

// "''" for the empty word; a word of ASCII letters, digits and + - . / : @ _ unchanged;
// anything else between single quotes, each inner quote written '\''.
std::string shell_escape(std::string_view word);

}  // namespace tools::exec
