// pytest's console report reduced to its counts, expected-failure outcomes and failures.
#pragma once

#include <string>
#include <string_view>

namespace zaz::cmds::python::pytest_cmd {

std::string filter_pytest_output(std::string_view output);

}  // namespace zaz::cmds::python::pytest_cmd
