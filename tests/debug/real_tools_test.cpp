// The oracles on tiny projects run with the real tools: each reader's cases and counts set
// against the tool's own machine-readable report where the two agree, and the places where
// the console output tells less than the report pinned in their own tables.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tempfile.hpp"
#include "debug/oracles/checks.hpp"
#include "debug/oracles/runner.hpp"
#include "debug/oracles/tests.hpp"
#include "debug/toolchain.hpp"
#include "debug_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using debug::TestRunResult;
using debug::TestStatus;
using debug::oracles::run_command_with_env;
using debug::toolchain::Language;
using debug::toolchain::TestRunner;

constexpr uint64_t kLimit = 120;

void put(const fs::path& root, const std::string& rel, const std::string& text) {
  fs::create_directories((root / rel).parent_path());
  std::ofstream(root / rel, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> failed_names(const TestRunResult& r) {
  std::set<std::string> out;
  for (const auto& c : r.cases)
    if (c.status == TestStatus::Failed) out.insert(c.name);
  return out;
}

const debug::TestCase* find_case(const TestRunResult& r, const std::string& name) {
  for (const auto& c : r.cases)
    if (c.name == name) return &c;
  return nullptr;
}

// One <testcase> of a JUnit-style XML report (pytest, Surefire, Gradle).
struct XmlCase {
  std::string cls, name;
  char outcome;  // 'p'assed, 'f'ailed, 'e'rror, 's'kipped
};

std::string attr(const std::string& tag, const std::string& key) {
  size_t at = tag.find(" " + key + "=\"");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  return tag.substr(at, tag.find('"', at) - at);
}

std::vector<XmlCase> xml_cases(const std::string& xml) {
  std::vector<XmlCase> out;
  size_t i = 0;
  while ((i = xml.find("<testcase", i)) != std::string::npos) {
    size_t tag_end = xml.find('>', i);
    std::string tag = xml.substr(i, tag_end - i);
    size_t body_end = tag.back() == '/' ? tag_end : xml.find("</testcase>", tag_end);
    std::string body = xml.substr(tag_end, body_end - tag_end);
    char outcome = 'p';
    if (body.find("<failure") != std::string::npos) outcome = 'f';
    else if (body.find("<error") != std::string::npos) outcome = 'e';
    else if (body.find("<skipped") != std::string::npos) outcome = 's';
    out.push_back({attr(tag, "classname"), attr(tag, "name"), outcome});
    i = tag_end;
  }
  return out;
}

size_t count_outcome(const std::vector<XmlCase>& cs, std::string_view outcomes) {
  return size_t(std::count_if(cs.begin(), cs.end(), [&](const XmlCase& c) {
    return outcomes.find(c.outcome) != std::string_view::npos;
  }));
}

// The tools get a private home, build caches and Go without network; rustup keeps the
// toolchains of the real home.
class RealTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::optional<core::TempDir> home;
    if (home) return;
    home.emplace(std::move(core::TempDir::create("tv-tools-home").value()));
    const char* real_home = std::getenv("HOME");
    if (real_home && !std::getenv("RUSTUP_HOME") && fs::exists(fs::path(real_home) / ".rustup"))
      setenv("RUSTUP_HOME", (fs::path(real_home) / ".rustup").c_str(), 1);
    if (real_home && !std::getenv("CARGO_HOME") && fs::exists(fs::path(real_home) / ".cargo"))
      setenv("CARGO_HOME", (fs::path(real_home) / ".cargo").c_str(), 1);
    const fs::path h = home->path();
    setenv("HOME", h.c_str(), 1);
    setenv("GOCACHE", (h / "gocache").c_str(), 1);
    setenv("GOPATH", (h / "gopath").c_str(), 1);
    setenv("GOPROXY", "off", 1);
    setenv("GOFLAGS", "-mod=mod", 1);
    setenv("GOTOOLCHAIN", "local", 1);
    setenv("GRADLE_USER_HOME", (h / "gradle").c_str(), 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    // Debian's eslint finds its modules there; the Node.js of the machine does not look.
    setenv("NODE_PATH", "/usr/share/nodejs", 1);
  }
  void SetUp() override {
    dir_.emplace(std::move(core::TempDir::create("tv-proj").value()));
    root_ = dir_->path();
  }
  void put(const std::string& rel, const std::string& text) { ::put(root_, rel, text); }

  std::optional<core::TempDir> dir_;
  fs::path root_;
};

// ---------------------------------------------------------------- pytest

constexpr const char* kPyCalc = R"(def add(a, b):
    return a + b


def ratio(a, b):
    return a / b
)";

constexpr const char* kPyTests = R"(import os
import pytest
from calc import add, ratio


def helper(a):
    return ratio(a, 0)


def test_add():
    assert add(1, 2) == 3


def test_bad():
    assert add(1, 2) == 4


def test_deep():
    assert helper(1) == 0


@pytest.mark.skip(reason="later")
def test_skip():
    pass


@pytest.fixture
def broken():
    raise RuntimeError("fixture down")


def test_err(broken):
    pass


def test_zone():
    assert os.environ.get("TZ") != "Pacific/Kiritimati"


class TestK:
    def test_m(self):
        assert helper(4) == 3
)";

// The xml ids "test_calc.TestK" + "test_m" as pytest's "test_calc.py::TestK::test_m".
std::string pytest_id(const XmlCase& c) {
  size_t dot = c.cls.find('.');
  std::string file = (dot == std::string::npos ? c.cls : c.cls.substr(0, dot)) + ".py";
  std::string inner = dot == std::string::npos ? "" : c.cls.substr(dot + 1) + "::";
  return file + "::" + inner + c.name;
}

std::set<std::string> pytest_ids(const std::vector<XmlCase>& xml, std::string_view outcomes) {
  std::set<std::string> out;
  for (const auto& c : xml)
    if (outcomes.find(c.outcome) != std::string_view::npos) out.insert(pytest_id(c));
  return out;
}

TEST_F(RealTools, PytestAgainstItsJunitReport) {
  REQUIRE_TOOL("pytest");
  // -vv on top of the command's -q lists every test with its outcome and closes with the
  // "=" summary; -rN leaves out the short summary, which would list each failure again.
  put("pytest.ini", "[pytest]\naddopts = -vv -rN -p no:cacheprovider --junitxml=report.xml\n");
  put("calc.py", kPyCalc);
  put("test_calc.py", kPyTests);
  auto tc = debug::toolchain::detect(root_);
  ASSERT_EQ(tc.language, Language::Python);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  auto xml = xml_cases(slurp(root_ / "report.xml"));
  ASSERT_EQ(xml.size(), 7u);

  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.passed, count_outcome(xml, "p"));
  EXPECT_EQ(r.skipped, count_outcome(xml, "s"));
  // The closing summary's count of failures, which leaves the errors out.
  EXPECT_EQ(r.failed, count_outcome(xml, "f"));
  EXPECT_EQ(failed_names(r), pytest_ids(xml, "fe"));
  std::set<std::string> passed;
  for (const auto& c : r.cases)
    if (c.status == TestStatus::Passed) passed.insert(c.name);
  EXPECT_EQ(passed, pytest_ids(xml, "p"));
  // Passed cases come first, failures behind them.
  ASSERT_EQ(r.cases.size(), 6u);
  EXPECT_EQ(r.cases[0].status, TestStatus::Passed);
  EXPECT_EQ(r.cases[1].status, TestStatus::Passed);
  EXPECT_EQ(r.cases[2].status, TestStatus::Failed);

  // Failure sections are titled by the test's name ("test_deep", "TestK.test_m"): their
  // locations, stacks and messages belong to the failures of those ids.
  for (const char* id : {"test_calc.py::test_deep", "test_calc.py::TestK::test_m"}) {
    const auto* c = find_case(r, id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->file, "test_calc.py") << id;
    EXPECT_EQ(c->line, 7u) << id;
    EXPECT_EQ(c->stack, std::vector<std::string>{"test_calc.py:7 in helper"}) << id;
  }
  EXPECT_EQ(find_case(r, "test_calc.py::test_bad")->message, "assert 3 == 4");

  // A filter narrows the run to one test; blanks around it are dropped.
  auto one = debug::oracles::run_tests(tc.test, root_, std::string("  test_calc.py::test_add  "), kLimit);
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.passed, 1u);
  EXPECT_EQ(one.failed, 0u);
  EXPECT_EQ(one.cases.size(), 1u);

  // The fault probe's variable reaches the tests.
  auto zone = debug::oracles::run_fault_env(tc.test, root_, std::pair<std::string, std::string>("TZ", "Pacific/Kiritimati"));
  EXPECT_EQ(zone.failed, r.failed + 1);
  EXPECT_NE(find_case(zone, "test_calc.py::test_zone"), nullptr);
}

TEST_F(RealTools, PytestQuietDepartures) {
  REQUIRE_TOOL("pytest");
  // With the command's own -q alone: no line per test, and the closing summary has no "="
  // around it, so the counts come from the short summary's FAILED and ERROR lines only.
  put("pytest.ini", "[pytest]\naddopts = -p no:cacheprovider --junitxml=report.xml\n");
  put("calc.py", kPyCalc);
  put("test_calc.py", kPyTests);
  auto tc = debug::toolchain::detect(root_);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  auto xml = xml_cases(slurp(root_ / "report.xml"));
  ASSERT_EQ(xml.size(), 7u);
  struct Row {
    const char* what;
    uint64_t console, report;
    bool agree;
  } const rows[] = {
      {"failed and errors", r.failed, count_outcome(xml, "fe"), true},
      {"passed", r.passed, count_outcome(xml, "p"), false},
      {"skipped", r.skipped, count_outcome(xml, "s"), false},
  };
  for (const auto& row : rows) {
    if (row.agree) {
      EXPECT_EQ(row.console, row.report) << row.what;
    } else {
      EXPECT_EQ(row.console, 0u) << row.what;
      EXPECT_GT(row.report, 0u) << row.what;
    }
  }
  EXPECT_EQ(failed_names(r), pytest_ids(xml, "fe"));
  // The summary line's reason is the message; sections still find their failures by name.
  EXPECT_EQ(find_case(r, "test_calc.py::test_bad")->message, "assert 3 == 4");
  EXPECT_EQ(find_case(r, "test_calc.py::test_err")->message, "RuntimeError: fixture down");
  const auto* deep = find_case(r, "test_calc.py::test_deep");
  EXPECT_EQ(deep->message, "ZeroDivisionError: division by zero");
  EXPECT_EQ(deep->file, "test_calc.py");
}

TEST_F(RealTools, PytestCoverage) {
  REQUIRE_TOOL("pytest");
  if (!fs::exists("/usr/lib/python3/dist-packages/pytest_cov")) GTEST_SKIP() << "python3-pytest-cov is not installed";
  put("pytest.ini", "[pytest]\naddopts = -p no:cacheprovider\n");
  // Without a source setting the plug-in measures every imported file, Python's own included,
  // and never lists a file no test imports.
  put(".coveragerc", "[run]\nsource = .\n");
  put("calc.py", kPyCalc);
  put("never.py", "def idle():\n    return 0\n");
  put("test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3\n");
  auto tc = debug::toolchain::detect(root_);
  auto entries = debug::oracles::run_coverage(tc, root_);
  std::map<std::string, double> by_file;
  for (const auto& e : entries) by_file[e.file] = e.pct;
  ASSERT_TRUE(by_file.count("calc.py")) << entries.size();
  EXPECT_EQ(by_file["calc.py"], 75.0);
  ASSERT_TRUE(by_file.count("never.py"));
  EXPECT_EQ(by_file["never.py"], 0.0);
  EXPECT_EQ(by_file["test_calc.py"], 100.0);
  EXPECT_FALSE(by_file.count("TOTAL"));
  EXPECT_FALSE(by_file.count("Name"));
}

// ---------------------------------------------------------------- go

constexpr const char* kGoTests = R"(package calc

import "testing"

func TestAdd(t *testing.T) {
	if Add(1, 2) != 4 {
		t.Errorf("want 4, got %d", Add(1, 2))
	}
}

func TestOk(t *testing.T) {}

func TestSkip(t *testing.T) { t.Skip("later") }

func TestNested(t *testing.T) {
	t.Run("inner", func(t *testing.T) { t.Fatal("inner broke") })
}

func TestPanic(t *testing.T) {
	var m map[string]int
	m["x"] = 1
}
)";

TEST_F(RealTools, GoTestAgainstItsJsonReport) {
  REQUIRE_TOOL("go");
  put("go.mod", "module calc\n\ngo 1.19\n");
  put("calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n");
  put("calc_test.go", kGoTests);
  auto tc = debug::toolchain::detect(root_);
  ASSERT_EQ(tc.language, Language::Go);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  auto json = run_command_with_env({"go", "test", "-json", "./..."}, root_.string(), kLimit, std::nullopt);
  std::set<std::string> json_failed, json_nested_failed;
  size_t json_passed = 0, json_skipped = 0;
  std::istringstream lines(json.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    auto ev = nlohmann::json::parse(line, nullptr, false);
    if (!ev.is_object() || !ev.contains("Test")) continue;
    std::string test = ev["Test"], action = ev.value("Action", "");
    bool nested = test.find('/') != std::string::npos;
    if (action == "fail") (nested ? json_nested_failed : json_failed).insert(test);
    if (action == "pass" && !nested) ++json_passed;
    if (action == "skip" && !nested) ++json_skipped;
  }
  ASSERT_EQ(json_failed.size(), 3u) << json.stdout_text;

  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(failed_names(r), json_failed);
  EXPECT_EQ(r.failed, json_failed.size());
  const auto* add = find_case(r, "TestAdd");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->file, "calc_test.go");
  EXPECT_EQ(add->line, 7u);
  EXPECT_EQ(add->message, "want 4, got 3");
  EXPECT_EQ(add->stack, std::vector<std::string>{"calc_test.go:7: want 4, got 3"});

  // Departures: without -v the console shows no PASS or SKIP lines; a nested subtest's
  // failure is indented, so it is not counted, but its location lands on its parent.
  struct Row {
    const char* what;
    size_t console, report;
  } const rows[] = {
      {"passed", r.passed, json_passed},
      {"skipped", r.skipped, json_skipped},
      {"nested failures", 0, json_nested_failed.size()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.console, 0u) << row.what;
    EXPECT_GT(row.report, 0u) << row.what;
  }
  EXPECT_EQ(find_case(r, "TestNested")->message, "inner broke");
  EXPECT_EQ(find_case(r, "TestPanic")->message, "");
}

TEST_F(RealTools, GoVetAndCoverage) {
  REQUIRE_TOOL("go");
  put("go.mod", "module calc\n\ngo 1.19\n");
  put("calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n\nfunc Unused() int { return 7 }\n");
  put("calc_test.go", "package calc\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n"
                      "\t\tt.Fail()\n\t}\n}\n");
  put("idle/idle.go", "package idle\n\nfunc Idle() int { return 1 }\n");
  put("idle/idle_test.go", "package idle\n\nimport \"testing\"\n\nfunc TestNothing(t *testing.T) {}\n");
  put("cmd/main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Printf(\"%s\\n\", 3) }\n");
  auto tc = debug::toolchain::detect(root_);

  auto diags = debug::oracles::run_diag(tc, root_);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].file, "cmd/main.go");
  EXPECT_EQ(diags[0].line, 5u);
  EXPECT_EQ(diags[0].col, 15u);
  EXPECT_EQ(diags[0].severity, "default");
  EXPECT_NE(diags[0].message.find("fmt.Printf format %s has arg 3 of wrong type int"), std::string::npos);

  auto cov = debug::oracles::run_coverage(tc, root_);
  std::map<std::string, double> by_pkg;
  for (const auto& e : cov) by_pkg[e.file] = e.pct;
  EXPECT_EQ(by_pkg, (std::map<std::string, double>{{"calc", 50.0}, {"calc/idle", 0.0}}));
}

// ---------------------------------------------------------------- cargo

TEST_F(RealTools, CargoTestAndCheck) {
  REQUIRE_TOOL("cargo");
  put("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  put("src/lib.rs", R"(pub fn add(a: i32, b: i32) -> i32 { a + b }

#[cfg(test)]
mod tests {
    use super::*;
    #[test]
    fn adds() { assert_eq!(add(1, 1), 2); }
    #[test]
    #[ignore]
    fn later() {}
}
)");
  put("tests/it.rs", R"(#[test]
fn sums() { assert_eq!(calc::add(2, 2), 4); }

#[test]
fn breaks() { assert!(calc::add(1, 1) == 3, "one and one"); }
)");
  auto tc = debug::toolchain::detect(root_);
  ASSERT_EQ(tc.language, Language::Rust);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  EXPECT_EQ(r.exit_code, 101);
  ASSERT_EQ(failed_names(r), std::set<std::string>{"breaks"});
  const auto* c = find_case(r, "breaks");
  EXPECT_EQ(c->file, "tests/it.rs");
  EXPECT_EQ(c->line, 5u);
  EXPECT_EQ(c->message, "one and one");
  EXPECT_FALSE(c->stack.empty());
  // Two test binaries: the unit tests pass ("test result: ok.", which the summary pattern,
  // asking for "OK", does not read) and the last binary's failing result line replaces the
  // counts, so the unit test's pass is lost; its ignored test counts as skipped.
  EXPECT_EQ(r.passed, 1u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.skipped, 1u);

  // The checker stops at an error before its lints, so the warning shows once it is fixed.
  put("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { let y = 1; a + b + x }\n");
  auto diags = debug::oracles::run_diag(tc, root_);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].file, "src/lib.rs");
  EXPECT_EQ(diags[0].line, 1u);
  EXPECT_EQ(diags[0].col, 56u);
  EXPECT_EQ(diags[0].severity, "error");
  EXPECT_EQ(diags[0].message, "cannot find value `x` in this scope");
  put("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { let y = 1; a + b }\n");
  diags = debug::oracles::run_diag(tc, root_);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].col, 41u);
  EXPECT_EQ(diags[0].severity, "warning");
  EXPECT_EQ(diags[0].message, "unused variable: `y`: help: if this is intentional, prefix it with an underscore: `_y`");
}

// ---------------------------------------------------------------- eslint

TEST_F(RealTools, EslintUnixFormat) {
  REQUIRE_TOOL("eslint");
  put("package.json", "{\"name\":\"calc\",\"version\":\"1.0.0\"}\n");
  put(".eslintrc.json", R"({"root":true,"env":{"node":true,"es6":true},"rules":{"no-unused-vars":"error","no-undef":"error"}})");
  put("calc.js", "const unused = 1;\nfunction add(a, b) { return a + b + missing; }\nmodule.exports = { add };\n");
  auto tc = debug::toolchain::detect(root_);
  ASSERT_EQ(tc.language, Language::Node);
  auto diags = debug::oracles::run_diag(tc, root_);
  ASSERT_EQ(diags.size(), 2u);
  const std::string file = (root_ / "calc.js").string();
  EXPECT_EQ(diags[0].file, file);
  EXPECT_EQ(diags[0].line, 1u);
  EXPECT_EQ(diags[0].col, 7u);
  EXPECT_EQ(diags[0].severity, "default");
  EXPECT_EQ(diags[0].message, "'unused' is assigned a value but never used. [Error/no-unused-vars]");
  EXPECT_EQ(diags[1].line, 2u);
  EXPECT_EQ(diags[1].col, 37u);
  EXPECT_EQ(diags[1].message, "'missing' is not defined. [Error/no-undef]");
}

// ---------------------------------------------------------------- jest and vitest

// Installs `package` from npm into a folder of the build tree, once per build; concurrent
// test programs wait for each other on a lock. Absent when npm or the registry is not there.
std::optional<fs::path> npm_tool(const std::string& package, const std::string& bin) {
  if (!on_path("npm")) return std::nullopt;
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path dir = exe.parent_path() / ("npm-" + bin);
  fs::create_directories(dir);
  int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) return std::nullopt;
  ::flock(lock, LOCK_EX);
  fs::path tool = dir / "node_modules" / ".bin" / bin;
  if (!fs::exists(tool)) {
    setenv("npm_config_cache", (dir / "cache").c_str(), 1);
    // A quick look at the registry first, so an unreachable one skips in seconds.
    auto ping = run_command_with_env({"npm", "ping"}, dir.string(), 30, std::nullopt);
    if (ping.exit_code != 0) {
      ::close(lock);
      return std::nullopt;
    }
    auto o = run_command_with_env({"npm", "install", "--no-audit", "--no-fund", "--prefix", dir.string(), package},
                                  dir.string(), 240, std::nullopt);
    if (o.exit_code != 0) std::fprintf(stderr, "npm install %s failed:\n%s\n", package.c_str(), o.stderr_text.c_str());
  }
  ::close(lock);
  if (!fs::exists(tool)) return std::nullopt;
  return dir / "node_modules";
}

constexpr const char* kJsTests = R"(const { add } = require('./calc');
describe('Calc', () => {
  test('adds', () => { expect(add(1, 2)).toBe(3); });
  test('adds wrong', () => { expect(add(1, 2)).toBe(4); });
  test('throws', () => { throw new Error('kaput'); });
  test.skip('later', () => {});
});
)";

TEST_F(RealTools, JestAgainstItsJsonReport) {
  auto modules = npm_tool("jest@29", "jest");
  if (!modules) GTEST_SKIP() << "jest could not be installed from the npm registry (no npm or no registry)";
  put("package.json", "{\"name\":\"calc\",\"version\":\"1.0.0\"}\n");
  put("jest.config.js", "module.exports = { testEnvironment: 'node' };\n");
  put("calc.js", "exports.add = (a, b) => a + b;\n");
  put("calc.test.js", kJsTests);
  fs::create_directory_symlink(*modules, root_ / "node_modules");
  auto tc = debug::toolchain::detect(root_);
  ASSERT_TRUE(tc.test && tc.test->runner == TestRunner::Jest);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  auto rep = run_command_with_env({"npx", "jest", "--ci", "--json", "--outputFile=report.json"}, root_.string(), kLimit,
                                  std::nullopt);
  auto report = nlohmann::json::parse(slurp(root_ / "report.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << rep.stderr_text;
  std::set<std::string> want;
  for (const auto& file : report["testResults"])
    for (const auto& a : file["assertionResults"])
      if (a["status"] == "failed") want.insert(a["title"].get<std::string>());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(failed_names(r), want);
  EXPECT_EQ(r.failed, report["numFailedTests"].get<uint64_t>());
  // Departure: with a skipped test the summary reads "1 failed, 1 skipped, 2 passed", which
  // the summary pattern does not match, so passes go uncounted; and the header is followed
  // by a blank line, so a case gets neither message nor stack.
  EXPECT_EQ(r.passed, 0u);
  EXPECT_GT(report["numPassedTests"].get<uint64_t>(), 0u);
  EXPECT_EQ(find_case(r, "adds wrong")->message, "");
}

TEST_F(RealTools, VitestAgainstItsJsonReport) {
  auto modules = npm_tool("vitest@1", "vitest");
  if (!modules) GTEST_SKIP() << "vitest could not be installed from the npm registry (no npm or no registry)";
  put("package.json", "{\"name\":\"calc\",\"version\":\"1.0.0\"}\n");
  put("vitest.config.mjs", "export default { test: { globals: true } };\n");
  put("calc.js", "exports.add = (a, b) => a + b;\n");
  put("calc.test.js", kJsTests);
  put("other.test.js", "test('fine', () => {});\n");
  fs::create_directory_symlink(*modules, root_ / "node_modules");
  auto tc = debug::toolchain::detect(root_);
  ASSERT_TRUE(tc.test && tc.test->runner == TestRunner::Vitest);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  auto rep = run_command_with_env({"npx", "vitest", "run", "--reporter=json", "--outputFile=report.json"},
                                  root_.string(), kLimit, std::nullopt);
  auto report = nlohmann::json::parse(slurp(root_ / "report.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << rep.stderr_text;
  EXPECT_EQ(r.exit_code, 1);
  // One case per failure line, as many as the report's failures.
  EXPECT_EQ(r.cases.size(), report["numFailedTests"].get<size_t>());
  EXPECT_EQ(r.failed, report["numFailedTests"].get<uint64_t>());
  // Departures: the failure lines are named by the file alone (the test's name follows
  // "file >"), and the summary "Tests  2 failed | 2 passed" puts the failures first, which
  // the summary pattern does not match, so passes go uncounted.
  for (const auto& c : r.cases) {
    EXPECT_EQ(c.name, "calc.test.js") << c.message;
    EXPECT_TRUE(c.message.starts_with("FAIL  calc.test.js > Calc > ")) << c.message;
  }
  EXPECT_EQ(r.passed, 0u);
  EXPECT_GT(report["numPassedTests"].get<uint64_t>(), 0u);
}

// ---------------------------------------------------------------- Maven and Gradle

constexpr const char* kJavaTests = R"(package com.example;
import org.junit.Ignore;
import org.junit.Test;
import static org.junit.Assert.*;
public class CalcTest {
  @Test public void testAdd() { assertEquals(4, 1 + 2); }
  @Test public void testSub() { assertEquals(1, 2 - 1); }
  @Test public void testBoom() { throw new IllegalStateException("boom"); }
  @Ignore @Test public void testLater() {}
}
)";

TEST_F(RealTools, MavenSurefireOffline) {
  REQUIRE_TOOL("mvn");
  for (const char* p : {"maven-surefire-plugin/2.22.3", "maven-compiler-plugin/3.10.1", "maven-resources-plugin/3.3.0"})
    if (!fs::exists(fs::path("/usr/share/maven-repo/org/apache/maven/plugins") / p))
      GTEST_SKIP() << "Debian's Maven repository lacks " << p << ", so Maven cannot build offline";
  // Plug-ins come from Debian's repository through a file: mirror into a private local
  // repository; batch mode because Maven 3.8 colours its log even into a pipe.
  put("settings.xml", "<settings><localRepository>" + (root_ / "m2").string() +
                          "</localRepository><mirrors><mirror><id>debian</id><mirrorOf>*</mirrorOf>"
                          "<url>file:///usr/share/maven-repo</url></mirror></mirrors></settings>\n");
  put(".mvn/maven.config", "--batch-mode\n--settings\n" + (root_ / "settings.xml").string() + "\n");
  put("pom.xml", R"(<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.example</groupId><artifactId>calc</artifactId><version>1.0</version>
  <properties>
    <maven.compiler.source>11</maven.compiler.source><maven.compiler.target>11</maven.compiler.target>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <dependencies>
    <dependency><groupId>junit</groupId><artifactId>junit</artifactId><version>4.x</version><scope>test</scope></dependency>
  </dependencies>
  <build><plugins>
    <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-resources-plugin</artifactId><version>3.3.0</version></plugin>
    <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-compiler-plugin</artifactId><version>3.10.1</version></plugin>
    <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-surefire-plugin</artifactId><version>2.22.3</version></plugin>
  </plugins></build>
</project>
)");
  put("src/test/java/com/example/CalcTest.java", kJavaTests);
  auto tc = debug::toolchain::detect(root_);
  ASSERT_TRUE(tc.test && tc.test->runner == TestRunner::Maven);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  auto xml = xml_cases(slurp(root_ / "target/surefire-reports/TEST-com.example.CalcTest.xml"));
  ASSERT_EQ(xml.size(), 4u) << r.cases.size();
  std::set<std::string> want;
  for (const auto& c : xml)
    if (c.outcome == 'f' || c.outcome == 'e') want.insert(c.cls + "::" + c.name);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(failed_names(r), want);
  EXPECT_EQ(r.skipped, count_outcome(xml, "s"));
  // Departure: each failure line adds one to the count the class summary already gave, so
  // failures are counted twice; no passed count is read.
  EXPECT_EQ(r.failed, 2 * count_outcome(xml, "fe"));
  EXPECT_EQ(r.passed, 0u);
}

TEST_F(RealTools, GradleOffline) {
  REQUIRE_TOOL("gradle");
  if (!fs::exists("/usr/share/java/junit4.jar")) GTEST_SKIP() << "junit4 is not installed";
  put("build.gradle", "apply plugin: 'java'\n"
                      "dependencies { testCompile files('/usr/share/java/junit4.jar', '/usr/share/java/hamcrest-core.jar') }\n"
                      "test { testLogging { events 'passed', 'failed', 'skipped' } }\n");
  put("gradle.properties", "org.gradle.daemon=false\n");
  put("src/test/java/com/example/CalcTest.java", kJavaTests);
  auto tc = debug::toolchain::detect(root_);
  ASSERT_TRUE(tc.test && tc.test->runner == TestRunner::Gradle);
  auto r = debug::oracles::run_tests(tc.test, root_, std::nullopt, kLimit);
  auto xml = xml_cases(slurp(root_ / "build/test-results/test/TEST-com.example.CalcTest.xml"));
  ASSERT_EQ(xml.size(), 4u) << r.cases.size();
  std::set<std::string> want;
  for (const auto& c : xml)
    if (c.outcome == 'f' || c.outcome == 'e') want.insert(c.cls + "::" + c.name);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(failed_names(r), want);
  EXPECT_EQ(r.failed, count_outcome(xml, "fe"));
  EXPECT_EQ(r.passed, count_outcome(xml, "p"));
}

}  // namespace
