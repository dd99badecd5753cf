/*
 * Cleans terminal text with two regular expressions over one copy.
 */
#include "zaz/cmds/php/utils.hpp"

#include <re2/re2.h>

namespace zaz::cmds::php::utils {

std::string strip_ansi_and_controls(std::string_view text) {
  static const re2::RE2 ansi_re(R"(\x1b\[[0-9;]*[A-Za-z])");
  static const re2::RE2 control_re(R"([\x00-\x08\x0B\x0C\x0E-\x1F\x7F])");
  std::string out(text);
  re2::RE2::GlobalReplace(&out, ansi_re, "");
  // Must run second: with ESC already gone, "[31m" would stay behind.
  re2::RE2::GlobalReplace(&out, control_re, "");
  return out;
}

}  // namespace zaz::cmds::php::utils
