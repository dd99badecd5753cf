// PHPUnit's console output reduced to one line when all passed, else a header of counts
// and the first lines of each failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zaz::cmds::php::phpunit_cmd {

struct Counts {
  uint64_t tests = 0;
  uint64_t assertions = 0;
  uint64_t failures = 0;
  uint64_t errors = 0;
  uint64_t skipped = 0;
};

Counts parse_counts(std::string_view text);
std::string filter_phpunit_output(std::string_view output);

}  // namespace zaz::cmds::php::phpunit_cmd
