// Choosing a reducer from the shape of a command's output, and the small reducers for
// grep and find listings and the adapters for vitest and go test.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zaz::cmds::system::pipe_cmd {

using Filter = std::string (*)(std::string_view);

// The filter that fits the first 1024 bytes of the output; identity_filter when none does.
Filter auto_detect_filter(std::string_view output);

std::string grep_wrapper(std::string_view output);
std::string find_wrapper(std::string_view output);
std::string vitest_wrapper(std::string_view output);
std::string go_test_wrapper(std::string_view output);
std::string identity_filter(std::string_view output);

// PHPUnit's banner credit after its version ("by" and the author's name).
inline constexpr std::string_view kPhpunitCredit = "by Sebastian Bergmann";

}  // namespace zaz::cmds::system::pipe_cmd
