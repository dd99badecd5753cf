/*
 * Folds the JSON event stream of a Go test run into a short report. Each line becomes an event
 * that updates its package's tallies, while output is buffered per test and per build until a
 * failure event claims it. After the stream ends, the tallies are summed, a run without failures
 * returns in one line, and otherwise packages are listed in three groups: failed without a failed
 * test, failed to build, and with failed tests.
 */
#include "zaz/cmds/go/go_cmd.hpp"

#include <map>
#include <unordered_map>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "zaz/core/utils.hpp"

namespace zaz::cmds::go::go_cmd {

namespace txt = ::core::text;
using utils::contains;
using utils::starts_with;

// Only the action is marked required. Anything that is not a JSON object, or that the reader
// rejects, gives nothing, which lets the caller skip plain text mixed into the stream.
std::optional<GoTestEvent> parse_event(std::string_view line) {
  auto j = ::core::json::parse_strict(line);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  GoTestEvent e;
  ::core::json::RecordReader r("GoTestEvent");
  r.field("Time", e.time)
      .field("Action", e.action, ::core::json::Need::Required)
      .field("Package", e.package)
      .field("Test", e.test)
      .field("Output", e.output)
      .field("Elapsed", e.elapsed)
      .field("ImportPath", e.import_path)
      .field("FailedBuild", e.failed_build);
  if (!r.read(*j).ok()) return std::nullopt;
  return e;
}

// Keeps what follows the last slash: "example.com/app/store" becomes "store", and a name without a
// slash stays whole.
std::string compact_package_name(std::string_view package) {
  size_t slash = package.rfind('/');
  return std::string(slash == std::string_view::npos ? package : package.substr(slash + 1));
}

namespace {

bool is_noise(std::string_view t) {
  return t.empty() || starts_with(t, "=== RUN") || starts_with(t, "--- FAIL") || starts_with(t, "--- PASS");
}

// Looks at the first ".go:" only and wants a digit right after it, so "store_test.go:42: boom"
// matches and "store.go: boom" does not.
bool has_location(std::string_view t) {
  size_t p = t.find(".go:");
  return p != std::string_view::npos && p + 4 < t.size() && t[p + 4] >= '0' && t[p + 4] <= '9';
}

// Keywords are matched in a lower-cased copy, so "Expected" counts, whereas the "at " prefix is
// tested on the text as written.
bool is_telling(std::string_view t) {
  std::string lower = txt::to_lower(t);
  if (starts_with(lower, "panic:") || starts_with(lower, "error:")) return true;
  for (std::string_view w : {" error:", "expected", "got", "want", "actual", "assert", "mismatch", "unexpected", "fatal"})
    if (contains(lower, w)) return true;
  return t.size() >= 3 && starts_with(t, "at ");
}

// Picks at most five trimmed lines of a failed test: those with a source location, those with
// telling words, and the line right after a location, since a message often continues there.
std::vector<std::string> select_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool carry = false;
  for (const auto& raw : lines) {
    if (out.size() >= 5) break;
    std::string_view t = txt::trim(raw);
    if (is_noise(t)) {
      carry = false;
      continue;
    }
    bool loc = has_location(t);
    if (carry || loc || is_telling(t)) {
      out.emplace_back(t);
      // Only a location arms the carry. A line taken merely because it followed one does not pass
      // it on, unless it holds a location itself.
      carry = loc;
    } else {
      carry = false;
    }
  }
  // With nothing telling found, the first line that is not noise stands in, so the failure is not
  // listed without any detail.
  if (out.empty())
    for (const auto& raw : lines) {
      std::string_view t = txt::trim(raw);
      if (!is_noise(t)) {
        out.emplace_back(t);
        break;
      }
    }
  return out;
}

// The width must be at least 3, as the unsigned subtraction would wrap below that. At 100, a line
// of 101 characters keeps 97 plus the dots.
std::string cut(std::string_view line, size_t width) {
  if (txt::char_count(line) <= width) return std::string(line);
  return std::string(txt::take_chars(line, width - 3)) + "...";
}

}  // namespace

std::string filter_go_test_json(std::string_view output) {
  // Packages in order of first appearance.
  std::vector<std::pair<std::string, PackageResult>> packages;
  // Maps a name to a position rather than a pointer, because the vector moves its elements as it
  // grows. For the same reason a reference from the lambda below holds only until the next package
  // is added.
  std::unordered_map<std::string, size_t> index;
  // Keyed by package and test together, since two packages may have tests of the same name.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> test_output;
  std::unordered_map<std::string, std::vector<std::string>> build_output;
  auto package = [&](const std::string& name) -> PackageResult& {
    auto [it, fresh] = index.try_emplace(name, packages.size());
    if (fresh) packages.emplace_back(name, PackageResult{});
    return packages[it->second].second;
  };
  for (auto raw : utils::split_lines(output)) {
    std::string_view line = txt::trim(raw);
    if (line.empty()) continue;
    auto e = parse_event(line);
    if (!e) continue;
    if (e->action == "build-fail") continue;
    // Build output carries an import path instead of a package, so it is parked under that path
    // until a failing package names it as its failed build.
    if (e->action == "build-output") {
      if (e->import_path && e->output) {
        std::string_view o = txt::trim_end(*e->output);
        if (!o.empty()) build_output[*e->import_path].emplace_back(o);
      }
      continue;
    }
    std::string name = e->package.value_or("unknown");
    // Every action that gets this far registers its package, even one not handled below, so the
    // package total includes packages without tests.
    PackageResult& p = package(name);
    if (e->action == "output" && e->output) {
      if (e->test) test_output[{name, *e->test}].emplace_back(txt::trim_end(*e->output));
      else if (auto t = txt::trim(*e->output); !t.empty()) p.package_output.emplace_back(t);
    } else if (e->action == "pass" && e->test) {
      ++p.pass_count;
    } else if (e->action == "skip" && e->test) {
      ++p.skip_count;
    } else if (e->action == "fail" && e->test) {
      ++p.fail_count;
      std::vector<std::string> lines;
      // Takes the buffered lines out of the map, so a later run of the same test in this stream
      // starts with an empty buffer.
      if (auto it = test_output.find({name, *e->test}); it != test_output.end()) {
        lines = std::move(it->second);
        test_output.erase(it);
      }
      p.failed_tests.emplace_back(*e->test, std::move(lines));
    } else if (e->action == "fail") {
      // A fail event without a test concerns the whole package: either a build it needed broke, or
      // the package itself is marked failed.
      if (e->failed_build) {
        p.build_failed = true;
        if (auto it = build_output.find(*e->failed_build); it != build_output.end()) {
          p.build_errors = std::move(it->second);
          build_output.erase(it);
        }
      } else {
        p.package_failed = true;
      }
    }
  }
  uint64_t passed = 0, failed = 0, skipped = 0, build_failures = 0, bare = 0;
  // A package also gets a fail event when one of its tests failed. Only a failure with neither a
  // failed test nor a broken build counts separately, which avoids counting it twice.
  auto is_bare = [](const PackageResult& p) { return p.package_failed && !p.build_failed && p.fail_count == 0; };
  for (const auto& [name, p] : packages) {
    passed += p.pass_count;
    failed += p.fail_count;
    skipped += p.skip_count;
    build_failures += p.build_failed ? 1 : 0;
    bare += is_bare(p) ? 1 : 0;
  }
  if (failed == 0 && build_failures == 0) {
    if (passed == 0 && bare == 0) return "Go test: No tests found";
    if (bare == 0)
      return "Go test: " + std::to_string(passed) + " passed in " + std::to_string(packages.size()) + " packages";
  }
  // The failed figure mixes units: 2 failed tests, 1 broken build and 1 bare package failure give
  // "4 failed".
  std::string out = "Go test: " + std::to_string(passed) + " passed, " + std::to_string(failed + build_failures + bare) +
                    " failed";
  if (skipped > 0) out += ", " + std::to_string(skipped) + " skipped";
  out += " in " + std::to_string(packages.size()) + " packages\n";
  for (const auto& [name, p] : packages) {
    if (!is_bare(p)) continue;
    out += "\n" + compact_package_name(name) + " [FAIL]\n";
    for (const auto& l : p.package_output)
      if (auto t = txt::trim(l); !t.empty()) out += "  " + utils::truncate(t, 120) + "\n";
  }
  for (const auto& [name, p] : packages) {
    if (!p.build_failed) continue;
    out += "\n" + compact_package_name(name) + " [build failed]\n";
    for (const auto& l : p.build_errors) {
      std::string_view t = txt::trim(l);
      // Lines starting with "#" are the headings Go prints above a package's compiler errors; the
      // package name is already written above.
      if (t.empty() || starts_with(t, "#")) continue;
      out += "  " + cut(l, 120) + "\n";
    }
  }
  for (const auto& [name, p] : packages) {
    if (p.fail_count == 0) continue;
    out += "\n" + compact_package_name(name) + " (" + std::to_string(p.pass_count) + " passed, " +
           std::to_string(p.fail_count) + " failed)\n";
    for (const auto& [test, lines] : p.failed_tests) {
      out += "  [FAIL] " + test + "\n";
      for (const auto& l : select_lines(lines)) out += "     " + cut(l, 100) + "\n";
    }
  }
  return std::string(txt::trim(out));
}

}  // namespace zaz::cmds::go::go_cmd
