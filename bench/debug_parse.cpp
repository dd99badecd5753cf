// The test-output readers over 200,000 lines of real pytest and cargo test output (one
// real run of each, repeated), against a python3 script applying the same expressions line
// by line (the script's own timing of its reading loop, without interpreter start-up).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "core/tempfile.hpp"
#include "debug/oracles/runner.hpp"
#include "debug/oracles/tests.hpp"

namespace {

namespace fs = std::filesystem;
using debug::toolchain::TestRunner;

// Two sample texts, one from pytest and one from cargo, are each made by running the real tool on
// a small generated project and repeating its output. Each text is built on first use and kept, so
// the C++ reader and the Python script get identical input. parse() times the C++ reader in this
// process, while python() writes the text to a file and takes the time that the script reports
// about itself. Where a tool gives no output, the text stays empty and both of its benchmarks are
// skipped with an error.
constexpr size_t kLines = 200000;

// Creates missing parent folders, which "src/lib.rs" needs. Binary mode keeps the line ends as
// given, and the temporary stream closes at the end of the statement, so the file is complete
// before a tool reads it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// `sample` repeated until the text has kLines lines.
std::string repeat_to_lines(const std::string& sample) {
  size_t per = 0;
  for (char c : sample) per += c == '\n';
  // Text without a line end would add 0 to n on each round, and the loop below would never finish.
  if (per == 0) return {};
  std::string out;
  // Only whole samples are added, so the result can go a little past kLines: a sample of 300 lines
  // is repeated 667 times, which gives 200,100 lines.
  for (size_t n = 0; n < kLines; n += per) out += sample;
  return out;
}

// The exit status is not looked at, since the generated projects contain failing tests on purpose
// and both tools then exit with an error. Only the joined output matters.
std::string run_sample(const std::vector<std::string>& argv, const fs::path& dir) {
  auto o = debug::oracles::run_command_with_env(argv, dir.string(), 240, std::nullopt);
  return debug::oracles::joined_output(o);
}

// The project folder is needed just while pytest runs. It goes out of scope with the lambda, and
// only the repeated text stays in the static.
const std::string& pytest_text() {
  static const std::string text = [] {
    auto dir = core::TempDir::create("bench-pytest").value();
    // The -q given on the command line takes one step off -vv, which leaves one result line per
    // test. -rA adds a summary line for each outcome, and switching off the cache provider avoids
    // writing a cache folder.
    put(dir.path() / "pytest.ini", "[pytest]\naddopts = -vv -rA -p no:cacheprovider\n");
    std::string tests = "def helper(x):\n    return 1 / x\n\n";
    // Makes 40 passing tests and, at 0, 4, 8 up to 36, ten failing ones. A failing test divides by
    // zero inside helper(), so its traceback goes through two functions and gives the readers
    // stack lines to collect.
    for (int i = 0; i < 40; ++i) {
      tests += "def test_ok_" + std::to_string(i) + "():\n    assert helper(1) == 1\n\n";
      if (i % 4 == 0) tests += "def test_bad_" + std::to_string(i) + "():\n    assert helper(0) == 1\n\n";
    }
    put(dir.path() / "test_many.py", tests);
    return repeat_to_lines(run_sample({"pytest", "-q"}, dir.path()));
  }();
  return text;
}

// Works like pytest_text(), with a crate that has no dependencies and so nothing to download.
const std::string& cargo_text() {
  static const std::string text = [] {
    auto dir = core::TempDir::create("bench-cargo").value();
    put(dir.path() / "Cargo.toml", "[package]\nname = \"many\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    std::string src = "#[cfg(test)]\nmod tests {\n";
    for (int i = 0; i < 40; ++i) {
      src += "    #[test]\n    fn ok_" + std::to_string(i) + "() { assert_eq!(1 + 1, 2); }\n";
      // Again ten failures beside 40 passes. The "sum" argument puts a custom message into the
      // panic text.
      if (i % 4 == 0) src += "    #[test]\n    fn bad_" + std::to_string(i) + "() { assert_eq!(1 + 1, 3, \"sum\"); }\n";
    }
    // The added brace closes the `mod tests` block opened above.
    put(dir.path() / "src/lib.rs", src + "}\n");
    // What follows the bare -- goes to the test program, not to cargo. One thread runs the tests
    // one after another, so result lines do not depend on thread timing.
    return repeat_to_lines(run_sample({"cargo", "test", "--", "--test-threads=1"}, dir.path()));
  }();
  return text;
}

// Times the C++ reader on a text that is already in memory. The case count is the one from the
// last pass, and since the input does not change it serves as a check against the number the
// script prints.
void parse(benchmark::State& state, TestRunner kind, const std::string& text) {
  if (text.empty()) {
    state.SkipWithError("the tool gave no output (not installed?)");
    return;
  }
  size_t cases = 0;
  for (auto _ : state) {
    auto r = debug::oracles::parse_for_runner(kind, text, 1);
    cases = r.cases.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["cases"] = double(cases);
  // Total bytes read over all passes, from which the library works out a rate per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The same expressions in python3's re module, one line at a time, the same passes.
constexpr const char* kScript = R"PY(
import re, sys, time
kind, path = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
t0 = time.perf_counter()
lines = text.split("\n")
if lines and lines[-1] == "": lines.pop()
lines = [l[:-1] if l.endswith("\r") else l for l in lines]
cases = []
if kind == "pytest":
    p1 = re.compile(r"^(PASSED|FAILED|ERROR|SKIPPED) ([^\s]+) - (.*)$")
    p2 = re.compile(r"^([^\s]+\.py)::([^\s]+) (PASSED|FAILED|ERROR|SKIPPED)")
    p3 = re.compile(r"^_{3,}\s*(.+?)\s*_{3,}$")
    p4 = re.compile(r"^([\w./-]+\.py):(\d+): in (.+)$")
    passed = failed = skipped = 0
    pending = []
    def outcome(st, name, reason):
        global passed, failed, skipped
        if st == "PASSED":
            passed += 1; cases.append({"name": name, "message": ""})
        elif st in ("FAILED", "ERROR"):
            failed += 1; pending.append({"name": name, "message": reason.strip(), "stack": [], "file": None})
        else:
            skipped += 1
    for raw in lines:
        line = raw.strip()
        m = p1.search(line)
        if m: outcome(m.group(1), m.group(2), m.group(3)); continue
        m = p2.search(line)
        if m: outcome(m.group(3), m.group(1) + "::" + m.group(2), ""); continue
        if line.startswith("=") and "passed" in line and "failed" in line:
            a = line[:line.find("passed")].split(); b = line[:line.find("failed")].split()
            if a and b and a[-1].isdigit() and b[-1].isdigit(): passed, failed = int(a[-1]), int(b[-1])
    names = [".".join(p["name"].split("::")[1:]) for p in pending]
    cur = None; ins = False; seen = False
    for raw in lines:
        line = raw.rstrip()
        m = p3.search(line)
        if m:
            t = m.group(1).strip(); cur = None
            for i, p in enumerate(pending):
                if p["name"] == t or names[i] == t: cur = p; break
            ins = cur is not None; seen = False; continue
        if not ins: continue
        if line.strip() == "":
            if seen: ins = False
            continue
        m = p4.search(line)
        if m:
            if cur["file"] is None: cur["file"] = m.group(1); cur["line"] = int(m.group(2))
            cur["stack"].append("%s:%s in %s" % (m.group(1), m.group(2), m.group(3))); seen = True
        elif line.startswith("E   "):
            seen = True
            if not cur["message"]: cur["message"] = line[4:].strip()
    cases.extend(pending)
else:
    c1 = re.compile(r"^test ([^\s]+) \.\.\. (ok|FAILED|ignored)$")
    c2 = re.compile(r"^test result: (OK|FAILED)\. (\d+) passed; (\d+) failed")
    c3 = re.compile(r"^---- ([^\s]+) (stdout|stderr) ----")
    c4 = re.compile(r"panicked at ([^\s:]+):(\d+):(\d+):(.*)$")
    passed = failed = skipped = 0
    pending = []; cur = None; ins = False
    for line in lines:
        m = c2.search(line)
        if m: passed, failed = int(m.group(2)), int(m.group(3)); continue
        m = c1.search(line)
        if m:
            if m.group(2) == "ok": passed += 1
            elif m.group(2) == "FAILED": failed += 1; pending.append({"name": m.group(1), "message": "", "stack": []})
            else: skipped += 1
            continue
        m = c3.search(line)
        if m:
            cur = next((p for p in pending if p["name"] == m.group(1)), None); ins = cur is not None; continue
        if ins:
            if line == "": ins = False; continue
            t = line.strip()
            if not cur["message"]:
                m = c4.search(line)
                if m: cur["file"] = m.group(1); cur["line"] = int(m.group(2)); cur["message"] = m.group(4).strip()
                elif t: cur["message"] = t
            cur["stack"].append(t)
    for p in pending:
        for i, c in enumerate(cases):
            if c["name"] == p["name"]: cases[i] = p; break
        else: cases.append(p)
print(time.perf_counter() - t0, len(cases))
)PY";

// Runs the script as a new process on each pass, yet reports only the seconds that it measured
// itself. Starting the interpreter and reading the file both happen before its clock starts.
void python(benchmark::State& state, const char* kind, const std::string& text) {
  if (text.empty()) {
    state.SkipWithError("the tool gave no output (not installed?)");
    return;
  }
  // Script and text are written once, before the loop, and the folder lives until the function
  // returns, so each pass reads the same two files.
  auto dir = core::TempDir::create("bench-debug-py").value();
  put(dir.path() / "parse.py", kScript);
  put(dir.path() / "out.txt", text);
  for (auto _ : state) {
    // The bare file names work because the command runs inside the temporary folder.
    auto o = debug::oracles::run_command_with_env({"python3", "parse.py", kind, "out.txt"}, dir.path().string(), 600,
                                                  std::nullopt);
    // The script prints its seconds and then the number of cases. strtod stops at the space, so
    // "1.25 4000" gives 1.25, and output without a number gives 0, which the next check treats as
    // a failure.
    double secs = std::strtod(o.stdout_text.c_str(), nullptr);
    if (secs <= 0) {
      state.SkipWithError(("python3 failed: " + o.stderr_text).c_str());
      return;
    }
    state.SetIterationTime(secs);
  }
}

// The text is an argument, so it is built before parse() enters its loop. Running the tool and
// repeating its output are therefore never part of the measured time. The same holds for the three
// functions below.
void BM_ParsePytest200k(benchmark::State& s) { parse(s, TestRunner::Pytest, pytest_text()); }
void BM_PythonPytest200k(benchmark::State& s) { python(s, "pytest", pytest_text()); }
void BM_ParseCargo200k(benchmark::State& s) { parse(s, TestRunner::Cargo, cargo_text()); }
void BM_PythonCargo200k(benchmark::State& s) { python(s, "cargo", cargo_text()); }

BENCHMARK(BM_ParsePytest200k)->Unit(benchmark::kMillisecond);
// Manual time makes the library use the script's own figure instead of the time of the whole
// process. The count is fixed at three because each pass starts Python again and reads the full
// text.
BENCHMARK(BM_PythonPytest200k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ParseCargo200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonCargo200k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
