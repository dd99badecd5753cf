// Which tools a workspace uses, read from marker files in its root folder: the test
// command, the checker and the coverage tool, and the language family.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace debug::toolchain {

// Which output parser a test run uses.
enum class TestRunner : uint8_t { Pytest = 0, Cargo = 1, GoTest = 2, Jest = 3, Vitest = 4, Maven = 5, Gradle = 6, Generic = 7 };

enum class Language : uint8_t { Rust = 0, Python = 1, Node = 2, Go = 3, Java = 4, Unrecognized = 5 };

struct CommandSpec {
  std::vector<std::string> argv;  // program first; never empty
  TestRunner runner = TestRunner::Generic;

  bool operator==(const CommandSpec&) const = default;
};

// `Unrecognized` comes with all three commands absent; every other language has a test command.
struct Toolchain {
  std::optional<CommandSpec> test;
  std::optional<CommandSpec> diag;
  std::optional<CommandSpec> coverage;
  Language language = Language::Unrecognized;
};

// Looks for marker names in `root` itself (any kind of entry, links followed; subfolders are
// never searched, contents never read). Never fails.
Toolchain detect(const std::filesystem::path& root);

}  // namespace debug::toolchain
