/*
 * Runs a workspace's test command and turns its text output into counts and test cases. Both entry
 * points go through one helper that starts the command, joins its two streams and hands the text
 * to the reader for the runner kind. The readers go through the text by line; those for known
 * tools count outcomes, take in the figures of summary lines they recognise, and attach detail
 * lines to a failure found by name or opened just before. Each call has its own result and match
 * buffers, and only the compiled patterns are shared between calls.
 */
#include "debug/oracles/tests.hpp"

#include <deque>
#include <limits>
#include <vector>

#include "core/unicode.hpp"
#include "debug/oracles/pattern.hpp"
#include "debug/oracles/runner.hpp"

namespace debug::oracles {

namespace {

using core::text::trim;
using core::text::trim_end;
using toolchain::TestRunner;

// The U+25CF bullet of a jest failure header and the U+203A separator of its title path.
constexpr std::string_view kJestPathSep = " \u203A ";

// No current case (the go test and jest readers hold the index of theirs).
constexpr size_t kNoCase = size_t(-1);

// Each reader first looks for a literal its pattern cannot match without, which spares the
// expression engine most lines.
bool has(std::string_view line, std::string_view literal) { return line.find(literal) != std::string_view::npos; }

// Sets name and status only; the readers fill in message, file, line and stack as they meet them.
TestCase new_case(std::string_view name, TestStatus status) {
  TestCase c;
  c.name = std::string(name);
  c.status = status;
  return c;
}

// A summary count: 0 when the digits do not fit.
uint64_t count(std::string_view digits) { return read_u64(digits).value_or(0); }

// Saturating sum: the comparison is made against max - b, which cannot wrap, so a total past the
// limit gives the largest value instead of a small wrapped one.
uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The last white-space separated word of `s`.
std::string_view last_word(std::string_view s) {
  s = trim_end(s);
  size_t i = s.size();
  while (i > 0) {
    // Goes back by whole code points, so a multi-byte space ends the word too. "=== 1 failed, 3 "
    // loses its trailing space first and then gives "3".
    size_t j = core::text::floor_boundary(s, i - 1);
    size_t k = j;
    char32_t cp = core::text::next_code_point(s, k);
    if (core::text::is_white_space(cp)) break;
    i = j;
  }
  return s.substr(i);
}

// How pytest titles a failure section for the test id "file.py::Cls::test": the parts after
// the file joined with '.'.
std::string pytest_section_name(std::string_view id) {
  // "t.py::Cls::test_m" loses "t.py" and becomes "Cls.test_m"; an id without "::" comes back
  // unchanged.
  size_t sep = id.find("::");
  if (sep == std::string_view::npos) return std::string(id);
  std::string out;
  std::string_view rest = id.substr(sep + 2);
  while (true) {
    size_t next = rest.find("::");
    if (!out.empty()) out += '.';
    out += rest.substr(0, next);
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 2);
  }
  return out;
}


// ---- pytest ----

void parse_pytest(std::string_view text, TestRunResult& r) {
  // Function-local statics are initialised once, even when several threads arrive together. The
  // matchers below are made per call because each search overwrites their buffers.
  static const Pattern p1("^(PASSED|FAILED|ERROR|SKIPPED) ([^\\s]+) - (.*)$");
  static const Pattern p2("^([^\\s]+\\.py)::([^\\s]+) (PASSED|FAILED|ERROR|SKIPPED)");
  static const Pattern p3("^_{3,}\\s*(.+?)\\s*_{3,}$");
  static const Pattern p4("^([\\w./-]+\\.py):(\\d+): in (.+)$");
  Matcher m1(p1), m2(p2), m3(p3), m4(p4);
  // Failures wait here until their sections have been read, so they follow the passed cases in the
  // result. The second pass keeps a pointer into this vector, which therefore must not grow once
  // that pass has begun.
  std::vector<TestCase> pending;

  auto outcome = [&](std::string_view status, std::string name, std::string_view reason) {
    if (status == "PASSED") {
      ++r.passed;
      r.cases.push_back(new_case(name, TestStatus::Passed));
    } else if (status == "FAILED" || status == "ERROR") {
      ++r.failed;
      TestCase c = new_case(name, TestStatus::Failed);
      c.message = std::string(trim(reason));
      pending.push_back(std::move(c));
    } else {
      // Skipped tests are counted but get no case.
      ++r.skipped;
    }
  };

  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    const bool has_id = has(line, ".py::");
    // The form with " - " is tried first because it carries the reason: "FAILED t.py::test_x -
    // assert 0" gives the message "assert 0". The form "t.py::test_x FAILED" has none, which
    // leaves the message to the section's "E" lines.
    if (has(line, " - ") && m1.search(line)) {
      outcome(m1.group(1), std::string(m1.group(2)), m1.group(3));
    } else if (has_id && m2.search(line)) {
      outcome(m2.group(3), std::string(m2.group(1)) + "::" + std::string(m2.group(2)), {});
    } else if (!line.empty() && line.front() == '=') {
      size_t ip = line.find("passed"), iff = line.find("failed");
      if (ip == std::string_view::npos || iff == std::string_view::npos) return;
      // In "=== 1 failed, 3 passed in 0.12s ===" the word before "passed" is "3" and the word
      // before "failed" is "1". These replace the running counts, and only when both are numbers,
      // so one figure is never updated without the other.
      auto p = read_u64(last_word(line.substr(0, ip)));
      auto f = read_u64(last_word(line.substr(0, iff)));
      if (p && f) {
        r.passed = *p;
        r.failed = *f;
      }
    }
  });

  // Failure sections: pytest titles each by the test's name within its file ("test_x",
  // "TestCls.test_m"), so a section belongs to the first pending failure whose id gives
  // that name, or whose id is the title itself.
  std::vector<std::string> section_names;
  section_names.reserve(pending.size());
  for (const auto& c : pending) section_names.push_back(pytest_section_name(c.name));
  TestCase* current = nullptr;
  bool in_section = false, seen_detail = false;
  // A second pass is needed because a failure section can stand above the line that names its
  // test, as it does with pytest's short summary; by now all pending failures are known.
  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = trim_end(raw);
    if (line.starts_with("___") && line.ends_with("___") && m3.search(line)) {
      std::string_view title = trim(m3.group(1));
      current = nullptr;
      for (size_t i = 0; i < pending.size() && !current; ++i)
        if (pending[i].name == title || section_names[i] == title) current = &pending[i];
      in_section = current != nullptr;
      seen_detail = false;
      return;
    }
    if (!in_section) return;
    if (core::text::is_blank(line)) {
      // Blank lines before the first location or "E" line leave the section open. The first one
      // after such a detail closes it, so that later output is not added to this test.
      if (seen_detail) in_section = false;
      return;
    }
    if (has(line, ": in ") && m4.search(line)) {
      // The first location sets file and line; later ones only extend the stack.
      if (!current->file) {
        current->file = std::string(m4.group(1));
        current->line = read_u64(m4.group(2));
      }
      current->stack.push_back(std::string(m4.group(1)) + ":" + std::string(m4.group(2)) + " in " +
                               std::string(m4.group(3)));
      seen_detail = true;
    } else if (line.size() >= 4 && line.substr(0, 4) == "E   ") {
      seen_detail = true;
      // A reason taken from the result line wins; otherwise the first "E" line with text supplies
      // the message.
      if (current->message.empty()) current->message = std::string(trim(line.substr(4)));
    }
  });
  for (auto& c : pending) r.cases.push_back(std::move(c));
}

// ---- cargo test ----

void parse_cargo(std::string_view text, TestRunResult& r) {
  static const Pattern c1("^test ([^\\s]+) \\.\\.\\. (ok|FAILED|ignored)$");
  static const Pattern c2("^test result: (OK|FAILED)\\. (\\d+) passed; (\\d+) failed");
  static const Pattern c3("^---- ([^\\s]+) (stdout|stderr) ----");
  static const Pattern c4("panicked at ([^\\s:]+):(\\d+):(\\d+):(.*)$");
  Matcher m1(c1), m2(c2), m3(c3), m4(c4);
  std::deque<TestCase> pending;  // stable addresses while the list grows
  TestCase* current = nullptr;
  // A section ends at its first empty line; the one libtest prints right under the header
  // comes before any of the section's lines and does not end it.
  bool in_section = false, section_started = false;

  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("test result: ") && m2.search(line)) {
      r.passed = count(m2.group(2));
      r.failed = count(m2.group(3));
    } else if (line.starts_with("test ") && m1.search(line)) {
      std::string_view word = m1.group(2);
      if (word == "ok") {
        ++r.passed;
      } else if (word == "FAILED") {
        ++r.failed;
        pending.push_back(new_case(m1.group(1), TestStatus::Failed));
      } else {
        ++r.skipped;  // ignored
      }
    } else if (line.starts_with("---- ") && m3.search(line)) {
      current = nullptr;
      // The lookup needs the test's FAILED line to have been read already, which holds because
      // libtest prints results before the captured output. A header that names no pending failure
      // turns section reading off.
      for (auto& c : pending)
        if (c.name == m3.group(1)) {
          current = &c;
          break;
        }
      in_section = current != nullptr;
      section_started = false;
    } else if (in_section) {
      if (line.empty()) {
        in_section = !section_started;
        return;
      }
      section_started = true;
      std::string_view trimmed = trim(line);
      if (current->message.empty()) {
        if (has(line, "panicked at ") && m4.search(line)) {
          current->file = std::string(m4.group(1));
          current->line = read_u64(m4.group(2));
          current->message = std::string(trim(m4.group(4)));
        } else if (!trimmed.empty()) {
          current->message = std::string(trimmed);
        }
      }
      // The line that gave the message is kept here as well, so the stack holds the section's
      // whole text.
      current->stack.emplace_back(trimmed);
    }
  });
  for (auto& p : pending) {
    bool replaced = false;
    for (auto& c : r.cases)
      if (c.name == p.name) {
        c = std::move(p);
        replaced = true;
        break;
      }
    if (!replaced) r.cases.push_back(std::move(p));
  }
}

// ---- go test ----

void parse_go(std::string_view text, TestRunResult& r) {
  // The name stops at white space or "(", so "--- FAIL: TestAdd (0.00s)" gives "TestAdd".
  static const Pattern g1("^--- (PASS|FAIL|SKIP): ([^\\s(]+)");
  static const Pattern g2("^\\s+([\\w./-]+\\.go):(\\d+):\\s*(.*)$");
  Matcher m1(g1), m2(g2);
  // An index rather than a pointer, because adding a case can move the vector's elements.
  size_t current = kNoCase;
  for_each_line(text, [&](std::string_view line) {
    // Only results at the start of a line count. Go indents those of subtests, so they add no
    // case, and their file lines go to the enclosing test.
    if (line.starts_with("--- ") && m1.search(line)) {
      std::string_view word = m1.group(1);
      if (word == "PASS") {
        ++r.passed;
      } else if (word == "SKIP") {
        ++r.skipped;
      } else {
        ++r.failed;
        r.cases.push_back(new_case(m1.group(2), TestStatus::Failed));
        current = r.cases.size() - 1;
      }
    } else if (current != kNoCase && has(line, ".go:") && m2.search(line)) {
      TestCase& c = r.cases[current];
      std::string_view msg = trim(m2.group(3));
      if (!msg.empty() && c.message.empty()) c.message = std::string(msg);
      c.file = std::string(m2.group(1));
      c.line = read_u64(m2.group(2));
      c.stack.push_back(std::string(m2.group(1)) + ":" + std::string(m2.group(2)) + ": " + std::string(msg));
    }
  });
}

// ---- jest ----

void parse_jest(std::string_view text, TestRunResult& r) {
  static const Pattern j1("Tests:\\s+(\\d+) failed, (\\d+) passed, (\\d+) total");
  static const Pattern j2("\u25CF\\s*(.+)$");
  Matcher m1(j1), m2(j2);
  size_t current = kNoCase;
  for_each_line(text, [&](std::string_view line) {
    if (has(line, "Tests:") && m1.search(line)) {
      // The summary's figures replace whatever the failure headers above it have added up to.
      r.failed = count(m1.group(1));
      r.passed = count(m1.group(2));
    }
    if (has(line, "\u25CF") && m2.search(line)) {
      std::string_view title = trim(m2.group(1));
      // The last separator is the one that counts: "Math › add › handles zero" gives the name
      // "handles zero". A title without a separator is used whole.
      size_t sep = title.rfind(kJestPathSep);
      std::string_view name = trim(sep == std::string_view::npos ? title : title.substr(sep + kJestPathSep.size()));
      if (name.empty()) return;
      ++r.failed;
      r.cases.push_back(new_case(name, TestStatus::Failed));
      current = r.cases.size() - 1;
    } else if (current != kNoCase) {
      TestCase& c = r.cases[current];
      std::string_view t = trim(line);
      if (t.empty()) {
        current = kNoCase;
      } else if (t.substr(0, 3) == "at ") {
        c.stack.emplace_back(t);
      } else if (c.message.empty()) {
        c.message = std::string(t);
      } else {
        c.stack.emplace_back(t);
      }
    }
  });
}

// ---- vitest ----

void parse_vitest(std::string_view text, TestRunResult& r) {
  static const Pattern v1("Tests\\s+(\\d+) passed \\| (\\d+) failed");
  static const Pattern v2("FAIL\\s+(\\S+)");
  Matcher m1(v1), m2(v2);
  for_each_line(text, [&](std::string_view line) {
    if (has(line, " passed | ") && m1.search(line)) {
      r.passed = count(m1.group(1));
      r.failed = count(m1.group(2));
    }
    if (has(line, "FAIL") && m2.search(line)) {
      ++r.failed;
      // The name is just the first word after FAIL, so the whole line is kept as the message to
      // preserve the rest of the title.
      TestCase c = new_case(m2.group(1), TestStatus::Failed);
      c.message = std::string(trim(line));
      r.cases.push_back(std::move(c));
    }
  });
}

// ---- Maven Surefire ----

void parse_maven(std::string_view text, TestRunResult& r) {
  static const Pattern s1("Tests run: (\\d+), Failures: (\\d+), Errors: (\\d+), Skipped: (\\d+)");
  static const Pattern s2("\\[ERROR\\]\\s+(\\w+)\\(([\\w.]+)\\)\\s+Time elapsed");
  Matcher m1(s1), m2(s2);
  for_each_line(text, [&](std::string_view line) {
    if (has(line, "Tests run: ") && m1.search(line)) {
      // Errors count as failures: "Failures: 1, Errors: 2" gives 3. Taking the maximum keeps a
      // later line with lower figures from reducing the count.
      r.failed = std::max(r.failed, add_sat(count(m1.group(2)), count(m1.group(3))));
      r.skipped = count(m1.group(4));
    }
    if (has(line, "Time elapsed") && m2.search(line)) {
      ++r.failed;
      // The line puts the method before its class, and the name turns them round:
      // "adds(org.demo.CalcTest)" becomes "org.demo.CalcTest::adds".
      TestCase c = new_case(std::string(m2.group(2)) + "::" + std::string(m2.group(1)), TestStatus::Failed);
      c.message = std::string(trim(line));
      r.cases.push_back(std::move(c));
    }
  });
}

// ---- Gradle ----

void parse_gradle(std::string_view text, TestRunResult& r) {
  static const Pattern g1("^(\\S+) > (\\S+) (FAILED|PASSED)");
  static const Pattern g2("(\\d+) tests completed, (\\d+) failed");
  Matcher m1(g1), m2(g2);
  for_each_line(text, [&](std::string_view line) {
    // "5 tests completed, 2 failed" sets the failure count to 2, whatever the single lines had
    // added up to; the passed count comes from the PASSED lines alone.
    if (has(line, " tests completed, ") && m2.search(line)) r.failed = count(m2.group(2));
    if (has(line, " > ") && m1.search(line)) {
      if (m1.group(3) == "PASSED") {
        ++r.passed;
        return;
      }
      ++r.failed;
      TestCase c = new_case(std::string(m1.group(1)) + "::" + std::string(m1.group(2)), TestStatus::Failed);
      c.message = std::string(trim(line));
      r.cases.push_back(std::move(c));
    }
  });
}

// ---- any other command: its exit code and the last 40 lines ----

constexpr size_t kGenericTailLines = 40;

// Treats the whole command as one test named "suite". An absent exit code, as after a signal or a
// time-out, counts as failure and is shown as -1; the runner's own message is then part of the
// text quoted.
void parse_generic(std::string_view text, std::optional<int32_t> exit_code, TestRunResult& r) {
  if (exit_code && *exit_code == 0) {
    r.passed = 1;
    return;
  }
  std::deque<std::string_view> tail;
  for_each_line(text, [&](std::string_view line) {
    tail.push_back(line);
    if (tail.size() > kGenericTailLines) tail.pop_front();
  });
  std::string joined;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (i) joined += '\n';
    joined += tail[i];
  }
  TestCase c = new_case("suite", TestStatus::Failed);
  c.message = "test command failed (exit " + std::to_string(exit_code.value_or(-1)) + "):\n" + joined;
  r.cases.push_back(std::move(c));
  r.failed = 1;
}

TestRunResult run_and_parse(const toolchain::CommandSpec& spec, const std::vector<std::string>& argv,
                            const std::filesystem::path& cwd, uint64_t timeout_secs,
                            const std::optional<std::pair<std::string, std::string>>& env, std::stop_token stop) {
  CommandOutcome o = run_command_with_env(argv, cwd.string(), timeout_secs, env, std::move(stop));
  // The joined text lives only until the end of this statement, so the readers must copy whatever
  // they keep from it.
  TestRunResult r = parse_for_runner(spec.runner, joined_output(o), o.exit_code);
  // Stored here because the parsing step uses the exit code without recording it.
  r.exit_code = o.exit_code;
  return r;
}

}  // namespace

// The exit code reaches only the generic reader; the others judge by the text alone.
TestRunResult parse_for_runner(TestRunner kind, std::string_view output, std::optional<int32_t> exit_code) {
  TestRunResult r;
  switch (kind) {
    case TestRunner::Pytest: parse_pytest(output, r); break;
    case TestRunner::Cargo: parse_cargo(output, r); break;
    case TestRunner::GoTest: parse_go(output, r); break;
    case TestRunner::Jest: parse_jest(output, r); break;
    case TestRunner::Vitest: parse_vitest(output, r); break;
    case TestRunner::Maven: parse_maven(output, r); break;
    case TestRunner::Gradle: parse_gradle(output, r); break;
    case TestRunner::Generic: parse_generic(output, exit_code, r); break;
  }
  return r;
}

// Without a test command the result is a default one and nothing is started. The filter is trimmed
// and added as one last argument, never split at spaces; a blank filter is ignored, so the full
// suite runs.
TestRunResult run_tests(const std::optional<toolchain::CommandSpec>& test, const std::filesystem::path& cwd,
                        const std::optional<std::string>& filter, uint64_t timeout_secs, std::stop_token stop) {
  if (!test) return {};
  std::vector<std::string> argv = test->argv;
  if (filter) {
    std::string_view f = trim(*filter);
    if (!f.empty()) argv.emplace_back(f);
  }
  return run_and_parse(*test, argv, cwd, timeout_secs, std::nullopt, std::move(stop));
}

// Runs the command unfiltered under a fixed time limit, with at most one extra environment
// variable.
TestRunResult run_fault_env(const std::optional<toolchain::CommandSpec>& test, const std::filesystem::path& cwd,
                            const std::optional<std::pair<std::string, std::string>>& env, std::stop_token stop) {
  if (!test) return {};
  return run_and_parse(*test, test->argv, cwd, kFaultEnvTimeoutSecs, env, std::move(stop));
}

}  // namespace debug::oracles
