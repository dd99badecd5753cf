/*
 * Guesses which tool produced a piece of piped text and supplies the reducer for it. Detection
 * looks only at the start of the text and returns a function, which the caller then applies to the
 * output. Grep-like and path-list output is grouped here, while the other recognised formats go to
 * their own command modules. Unrecognised text gets a filter that returns it unchanged.
 */
#include "zaz/cmds/system/pipe_cmd.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/unicode.hpp"
#include "zaz/cmds/go/go_cmd.hpp"
#include "zaz/cmds/js/vitest_cmd.hpp"
#include "zaz/cmds/php/phpunit_cmd.hpp"
#include "zaz/cmds/python/mypy_cmd.hpp"
#include "zaz/cmds/python/pytest_cmd.hpp"
#include "zaz/cmds/rust/cargo_cmd.hpp"
#include "zaz/core/utils.hpp"

namespace zaz::cmds::system::pipe_cmd {

namespace txt = ::core::text;
using zaz::utils::contains;
using zaz::utils::starts_with;

namespace {

struct GrepLine {
  std::string_view path, number, text;
};

// path:number:text, the number unsigned decimal (optional "+") within 64 bits.
std::optional<GrepLine> grep_line(std::string_view line) {
  if (txt::is_blank(line)) return std::nullopt;
  size_t a = line.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // Only the first two colons separate fields, so "src/a.cpp:12:int x: 3" gives the path
  // "src/a.cpp", the number "12" and the text "int x: 3".
  std::string_view number = line.substr(a + 1, b - a - 1);
  uint64_t n = 0;
  if (!zaz::utils::parse_u64(number, n)) return std::nullopt;
  return GrepLine{line.substr(0, a), number, line.substr(b + 1)};
}

// A colon anywhere rules the line out, which keeps matches and log messages that contain paths
// from passing as a file list.
bool path_line(std::string_view line) {
  std::string_view t = txt::trim(line);
  if (t.empty() || contains(t, ":")) return false;
  return starts_with(t, ".") || starts_with(t, "/") || contains(t, "/");
}

// Pads by characters, not bytes, and leaves longer text whole: "12" becomes "  12".
std::string pad4(std::string_view s) {
  size_t n = txt::char_count(s);
  return n >= 4 ? std::string(s) : std::string(4 - n, ' ') + std::string(s);
}

}  // namespace

// The first match wins, so the order matters: tool-specific markers come before the looser shape
// tests.
Filter auto_detect_filter(std::string_view output) {
  // Cuts the sample at a character boundary, so a multi-byte character is not split at 1024 bytes.
  std::string_view sample = output.size() <= 1024 ? output : output.substr(0, txt::floor_boundary(output, 1024));
  if (contains(sample, "test result:") && contains(sample, "passed;")) return rust::cargo_cmd::filter_cargo_test;
  if (contains(sample, "=== test session starts")) return python::pytest_cmd::filter_pytest_output;
  std::string_view lead = txt::trim_start(sample);
  if (starts_with(lead, "PHPUnit ") && contains(sample, kPhpunitCredit)) return php::phpunit_cmd::filter_phpunit_output;
  if (starts_with(lead, "{") && contains(sample, "\"Action\"")) return go_test_wrapper;
  // Must precede the grep test, because "a.py:3: error: Bad" also has the path:number:text shape.
  if (contains(sample, ": error:") && contains(sample, ".py:")) return python::mypy_cmd::filter_mypy_output;
  auto lines = zaz::utils::split_lines(sample);
  for (size_t i = 0; i < lines.size() && i < 5; ++i)
    if (grep_line(lines[i])) return grep_wrapper;
  if (contains(sample, "\"testResults\"") || contains(sample, "\"numTotalTests\"")) return vitest_wrapper;
  size_t non_blank = 0;
  bool all_paths = true;
  for (auto line : lines) {
    if (txt::is_blank(line)) continue;
    ++non_blank;
    all_paths = all_paths && path_line(line);
  }
  // Fewer than three lines are too little evidence of a file list, and a single line that is not a
  // path rules it out.
  if (non_blank >= 3 && all_paths) return find_wrapper;
  return identity_filter;
}

std::string grep_wrapper(std::string_view output) {
  struct Group {
    std::vector<std::pair<std::string_view, std::string_view>> matches;
  };
  // Keys and matches are views into output, so grouping copies no text; the result is built as an
  // owned string before they go away.
  std::unordered_map<std::string_view, Group> groups;
  size_t total = 0;
  for (auto line : zaz::utils::split_lines(output)) {
    auto g = grep_line(line);
    if (!g) continue;
    ++total;
    groups[g->path].matches.emplace_back(g->number, g->text);
  }
  // With nothing to group, the input is returned as it came instead of an empty report.
  if (total == 0) return std::string(output);
  std::vector<std::string_view> paths;
  paths.reserve(groups.size());
  for (const auto& [p, g] : groups) paths.push_back(p);
  // The map's iteration order is unspecified, so sorting is what makes the report repeatable.
  std::sort(paths.begin(), paths.end());
  std::string out = std::to_string(total) + " matches in " + std::to_string(paths.size()) + "F:\n\n";
  for (auto p : paths) {
    const auto& m = groups[p].matches;
    out += "[file] ";
    out += p;
    out += " (" + std::to_string(m.size()) + "):\n";
    for (size_t i = 0; i < m.size() && i < 10; ++i) {
      out += "  " + pad4(m[i].first) + ": ";
      out += txt::trim(m[i].second);
      out += '\n';
    }
    if (m.size() > 10) out += "  +" + std::to_string(m.size() - 10) + "\n";
    out += '\n';
  }
  return out;
}

std::string find_wrapper(std::string_view output) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> dirs;
  size_t count = 0;
  for (auto line : zaz::utils::split_lines(output)) {
    if (txt::is_blank(line)) continue;
    ++count;
    size_t slash = line.rfind('/');
    // Splits at the last slash: "src/a.c" gives "src" and "a.c", and a bare name goes under ".".
    // For "/a.c" the directory is empty, and the slash added when printing shows it as "/".
    std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : line.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? line : line.substr(slash + 1);
    dirs[dir].push_back(name);
  }
  if (count == 0) return std::string(output);
  std::vector<std::string_view> order;
  for (const auto& [d, names] : dirs) order.push_back(d);
  std::sort(order.begin(), order.end());
  std::string out = std::to_string(count) + " files in " + std::to_string(order.size()) + " dirs:\n\n";
  // At most 20 directories of 10 names each are printed, but the heading counts everything.
  for (size_t i = 0; i < order.size() && i < 20; ++i) {
    const auto& names = dirs[order[i]];
    out += order[i];
    out += "/  (" + std::to_string(names.size()) + ")\n";
    for (size_t k = 0; k < names.size() && k < 10; ++k) {
      out += "  ";
      out += names[k];
      out += '\n';
    }
    if (names.size() > 10) out += "  +" + std::to_string(names.size() - 10) + "\n";
  }
  if (order.size() > 20) out += "\n+" + std::to_string(order.size() - 20) + " more dirs\n";
  return out;
}

std::string vitest_wrapper(std::string_view output) {
  using js::vitest_cmd::VitestParser;
  // A full or partial parse is formatted the same way; otherwise the text carried by the
  // passthrough outcome is returned.
  auto outcome = VitestParser::parse(output);
  if (auto* full = std::get_if<parser::Full<VitestParser::Result>>(&outcome)) return full->result.format_compact();
  if (auto* partial = std::get_if<parser::Partial<VitestParser::Result>>(&outcome)) return partial->result.format_compact();
  return std::get<parser::Passthrough>(outcome).text;
}

std::string go_test_wrapper(std::string_view output) { return go::go_cmd::filter_go_test_json(output); }

std::string identity_filter(std::string_view output) { return std::string(output); }

}  // namespace zaz::cmds::system::pipe_cmd
