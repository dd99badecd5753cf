// The event stream of `go test -json` reduced to totals and what failed, per package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zaz::cmds::go::go_cmd {

struct GoTestEvent {
  std::optional<std::string> time;
  std::string action;
  std::optional<std::string> package;
  std::optional<std::string> test;
  std::optional<std::string> output;
  std::optional<double> elapsed;
  std::optional<std::string> import_path;
  std::optional<std::string> failed_build;
};

struct PackageResult {
  uint64_t pass_count = 0;
  uint64_t fail_count = 0;
  uint64_t skip_count = 0;
  bool build_failed = false;
  bool package_failed = false;
  std::vector<std::string> build_errors;
  std::vector<std::pair<std::string, std::vector<std::string>>> failed_tests;
  std::vector<std::string> package_output;
};

// One line of the stream, or nothing when it is not such an event.
std::optional<GoTestEvent> parse_event(std::string_view line);
std::string filter_go_test_json(std::string_view output);
std::string compact_package_name(std::string_view package);

}  // namespace zaz::cmds::go::go_cmd
