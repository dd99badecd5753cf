// Cleaning terminal colour codes and control characters out of PHP tool output.
#pragma once

#include <string>
#include <string_view>

namespace zaz::cmds::php::utils {

// The text without ESC "[" ... letter sequences and without control characters other
// than tab, line feed and carriage return.
std::string strip_ansi_and_controls(std::string_view text);

}  // namespace zaz::cmds::php::utils
