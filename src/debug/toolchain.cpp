/*
 * Maps marker files in a workspace root to the commands for testing, checking and coverage. The
 * groups are tried in a fixed order and the first match wins, so a root with several languages
 * gets the tools of just one. Each command also carries the runner kind that says how its output
 * is to be parsed. Nothing is executed here, and the tools are not checked for being installed.
 */
#include "debug/toolchain.hpp"

#include <initializer_list>
#include <system_error>

namespace debug::toolchain {

namespace {

// True when one of `names` is present in `root`; a path whose status cannot be read is absent.
bool any_present(const std::filesystem::path& root, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::error_code ec;
    // The error_code overload does not throw for file system errors, so an unreadable entry just
    // moves the search to the next name.
    if (std::filesystem::exists(root / name, ec) && !ec) return true;
  }
  return false;
}

CommandSpec cmd(std::initializer_list<const char*> argv, TestRunner runner) {
  CommandSpec c;
  // Each word stays its own argument, so nothing here needs shell quoting.
  for (const char* a : argv) c.argv.emplace_back(a);
  c.runner = runner;
  return c;
}

}  // namespace

Toolchain detect(const std::filesystem::path& root) {
  Toolchain t;
  // Order is the rule for mixed roots: Cargo.toml beside package.json gives Rust, and the Node
  // commands are never considered.
  if (any_present(root, {"Cargo.toml"})) {
    t.language = Language::Rust;
    t.test = cmd({"cargo", "test"}, TestRunner::Cargo);
    t.diag = cmd({"cargo", "check", "--message-format=short", "--quiet"}, TestRunner::Generic);
    t.coverage = cmd({"cargo", "llvm-cov"}, TestRunner::Generic);
  } else if (any_present(root, {"pyproject.toml", "pytest.ini", "setup.cfg", "tox.ini"})) {
    t.language = Language::Python;
    t.test = cmd({"pytest", "-q"}, TestRunner::Pytest);
    t.diag = cmd({"ruff", "check", "--output-format=concise", "."}, TestRunner::Generic);
    // The coverage run is still a pytest run, so it keeps the Pytest parser.
    t.coverage = cmd({"pytest", "--cov", "--cov-report=term-missing", "-q"}, TestRunner::Pytest);
  } else if (any_present(root, {"go.mod"})) {
    t.language = Language::Go;
    t.test = cmd({"go", "test", "./..."}, TestRunner::GoTest);
    t.diag = cmd({"go", "vet", "./..."}, TestRunner::Generic);
    t.coverage = cmd({"go", "test", "-cover", "./..."}, TestRunner::GoTest);
  } else if (any_present(root, {"package.json"})) {
    t.language = Language::Node;
    // A config file picks the runner, with Jest ahead of Vitest if both exist. Otherwise npm test
    // may start anything, hence the Generic parser. Coverage stays absent for Node.
    if (any_present(root, {"jest.config.js", "jest.config.ts", "jest.config.mjs"}))
      t.test = cmd({"npx", "jest", "--ci"}, TestRunner::Jest);
    else if (any_present(root, {"vitest.config.ts", "vitest.config.mjs", "vitest.config.js"}))
      t.test = cmd({"npx", "vitest", "run"}, TestRunner::Vitest);
    else
      t.test = cmd({"npm", "test"}, TestRunner::Generic);
    t.diag = cmd({"eslint", "--format", "unix", "."}, TestRunner::Generic);
  } else if (any_present(root, {"pom.xml"})) {
    t.language = Language::Java;
    // Both Java branches set only the test command, so users of diag and coverage must handle
    // their absence.
    t.test = cmd({"mvn", "test"}, TestRunner::Maven);
  } else if (any_present(root, {"build.gradle", "build.gradle.kts", "settings.gradle"})) {
    t.language = Language::Java;
    t.test = cmd({"gradle", "test"}, TestRunner::Gradle);
  }
  return t;
}

}  // namespace debug::toolchain
