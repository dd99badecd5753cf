// mypy's diagnostics grouped by file, with the most frequent error codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zaz::cmds::python::mypy_cmd {

struct MypyError {
  std::string source_file;
  uint64_t line_number = 0;
  std::string error_code;
  std::string description;
  std::vector<std::string> notes;
};

std::string filter_mypy_output(std::string_view output);

}  // namespace zaz::cmds::python::mypy_cmd
