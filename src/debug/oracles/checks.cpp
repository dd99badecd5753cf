/*
 * Runs a toolchain's diagnostic and coverage commands and turns their text output into records.
 * run_diag and run_coverage return an empty list when the toolchain has no such command; otherwise
 * they pass the output to parse_diagnostics or parse_coverage, and the latter picks a reader by
 * language. Lines that do not have the expected shape are skipped without an error, since tools
 * mix other text into their output. In the Rust and Go readers a figure of -1 marks an entry whose
 * percentage could not be read.
 */
#include "debug/oracles/checks.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/unicode.hpp"
#include "debug/oracles/pattern.hpp"
#include "debug/oracles/runner.hpp"

namespace debug::oracles {

namespace {

using core::text::trim;
using toolchain::Language;

// An unsigned 32-bit decimal number, a leading "+" allowed.
std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto v = read_u64(s);
  // The range is checked on the 64-bit value, because narrowing 4294967296 first would turn it
  // into 0.
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return uint32_t(*v);
}

// A decimal number ("12", "-3.5", "+80.00", ".5", "1e2"); absent for anything else,
// infinities and NaN included.
std::optional<double> read_decimal(std::string_view s) {
  // std::from_chars takes a minus sign but refuses a plus, so the plus is removed beforehand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // std::from_chars would accept "inf" and "nan". Requiring a digit or a dot at the end rules them
  // out and still lets "5." through.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.back())) || s.back() == '.')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up: "1x2" stops after the 1 and is refused, and "1e999" fails as
  // out of range.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string_view strip_percent(std::string_view s) {
  while (!s.empty() && s.back() == '%') s.remove_suffix(1);
  return s;
}

// Fields of `line` split at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    // Remembers where this character begins, because the decoder moves i past it and a field has
    // to end before the space.
    size_t at = i;
    char32_t cp = core::text::next_code_point(line, i);
    if (core::text::is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// The data field that holds the line-coverage figure in a cargo llvm-cov table: the column
// titled "Cover" right after "Missed Lines". Header titles are separated by two or more
// spaces (a title may hold one), data fields by any white space, so the title's position
// is the field's.
std::optional<size_t> rust_line_cover_column(std::string_view header) {
  // For the titles Filename, Regions, Missed Regions, Cover, Functions, Missed Functions,
  // Executed, Lines, Missed Lines, Cover the result is 9. The earlier Cover at 3 follows Missed
  // Regions and is passed over.
  std::vector<std::string> titles;
  std::string cur;
  size_t spaces = 0;
  for (char c : header) {
    if (c == ' ' || c == '\t') {
      ++spaces;
      // A tab separates titles by itself, so it counts as two spaces.
      if (c == '\t') spaces = 2;
      continue;
    }
    if (spaces >= 2 && !cur.empty()) {
      titles.push_back(cur);
      cur.clear();
    } else if (spaces == 1 && !cur.empty()) {
      // A single space belongs to the title and is put back, which keeps "Missed Lines" in one
      // piece.
      cur += ' ';
    }
    spaces = 0;
    cur += c;
  }
  if (!cur.empty()) titles.push_back(cur);
  for (size_t i = 0; i + 1 < titles.size(); ++i)
    if (titles[i] == "Missed Lines" && titles[i + 1] == "Cover") return i + 1;
  return std::nullopt;
}

constexpr size_t kRustMinFields = 9;

void parse_rust_coverage(std::string_view text, std::vector<CoverageEntry>& out) {
  bool in_table = false, done = false;
  std::optional<size_t> column;
  for_each_line(text, [&](std::string_view line) {
    if (done) return;
    if (!in_table) {
      // Everything before the header row, such as build output, is ignored.
      if (line.find("Filename") != std::string_view::npos && line.find("Cover") != std::string_view::npos) {
        in_table = true;
        column = rust_line_cover_column(line);
      }
      return;
    }
    if (!line.empty() && line.front() == '-') return;
    if (line.size() > 4 && line.substr(0, 5) == "TOTAL") {
      done = true;
      return;
    }
    auto f = fields(line);
    if (f.size() < kRustMinFields) return;
    double pct = -1.0;
    // If the header had no matching column, or the row is too short for it, the entry stays at -1.
    // cluster_coverage looks for exactly 0, so an unknown figure does not become a gap.
    if (column && *column < f.size())
      if (auto v = read_decimal(strip_percent(f[*column]))) pct = *v;
    out.push_back({std::string(f[0]), pct});
  });
}

void parse_python_coverage(std::string_view text, std::vector<CoverageEntry>& out) {
  bool in_table = false, done = false;
  for_each_line(text, [&](std::string_view line) {
    if (done) return;
    // The first rule of dashes opens the table; a later one, before the total, changes nothing.
    if (line.size() >= 4 && line.substr(0, 4) == "----") {
      in_table = true;
      return;
    }
    if (!in_table) return;
    if (line.size() > 4 && line.substr(0, 5) == "TOTAL") {
      done = true;
      return;
    }
    auto f = fields(line);
    // The fourth field is the figure: "a.py 10 2 80%" gives 80 for a.py. Requiring the percent
    // sign keeps out other lines that happen to have four fields.
    if (f.size() < 4 || f[3].empty() || f[3].back() != '%') return;
    auto v = read_decimal(strip_percent(f[3]));
    if (!v || *v < 0) return;
    out.push_back({std::string(f[0]), *v});
  });
}

void parse_go_coverage(std::string_view text, std::vector<CoverageEntry>& out) {
  // Static, so the pattern is built once, on the first call. Group 1 is the bare number:
  // "coverage: 85.7% of statements" gives 85.7.
  static const Pattern figure("coverage: (\\d+(?:\\.\\d+)?)% of statements");
  Matcher m(figure);
  for_each_line(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 3 || (f[0] != "ok" && f[0] != "FAIL")) return;
    if (!m.search(line)) return;
    // The second field of a go test result line is the package, so these entries name packages,
    // not single files.
    out.push_back({std::string(f[1]), read_decimal(m.group(1)).value_or(-1.0)});
  });
}

}  // namespace

std::vector<Diagnostic> parse_diagnostics(std::string_view text) {
  std::vector<Diagnostic> out;
  for_each_line(text, [&](std::string_view line) {
    std::string_view piece[4];
    size_t n = 0, start = 0;
    // Cuts at the first three colons only, so colons in the message survive: "a.c:12:5: error: x:
    // y" gives "a.c", "12", "5" and " error: x: y".
    while (n < 3) {
      size_t colon = line.find(':', start);
      if (colon == std::string_view::npos) break;
      piece[n++] = line.substr(start, colon - start);
      start = colon + 1;
    }
    if (n < 3) return;  // no column, or no rest after it
    piece[3] = line.substr(start);
    Diagnostic d;
    d.file = std::string(trim(piece[0]));
    if (d.file.empty()) return;
    auto ln = read_u32(trim(piece[1]));
    auto col = read_u32(trim(piece[2]));
    // Demanding two numbers filters out ordinary text that merely contains three colons.
    if (!ln || !col) return;
    d.line = *ln;
    d.col = *col;
    std::string_view rest = trim(piece[3]);
    // The lower-case copy serves only to recognise the severity; the message is cut from the
    // original and keeps its case.
    std::string lower = core::text::ascii_lower(rest);
    std::string_view lv = lower;
    bool error = lv.starts_with("error"), warning = lv.starts_with("warning");
    d.severity = error ? "error" : (lv.starts_with("warn") ? "warning" : "default");
    size_t cut = rest.find(": ");
    // Removes the severity prefix with any code attached to it: "error[E1]: bad type" becomes "bad
    // type". A line such as "note: see here" has severity "default" and keeps its full text.
    if ((error || warning) && cut != std::string_view::npos)
      d.message = std::string(trim(rest.substr(cut + 2)));
    else
      d.message = std::string(rest);
    out.push_back(std::move(d));
  });
  return out;
}

std::vector<Diagnostic> run_diag(const toolchain::Toolchain& tc, const std::filesystem::path& root,
                                 std::stop_token stop) {
  if (!tc.diag) return {};
  CommandOutcome o = run_command_with_env(tc.diag->argv, root.string(), kDiagTimeoutSecs, std::nullopt, std::move(stop));
  // Parsed even after a timeout, because each diagnostic line is complete in itself.
  return parse_diagnostics(joined_output(o));
}

std::vector<CoverageEntry> parse_coverage(Language language, std::string_view text) {
  std::vector<CoverageEntry> out;
  switch (language) {
    case Language::Rust: parse_rust_coverage(text, out); break;
    case Language::Python: parse_python_coverage(text, out); break;
    case Language::Go: parse_go_coverage(text, out); break;
    default: break;
  }
  return out;
}

std::vector<CoverageEntry> run_coverage(const toolchain::Toolchain& tc, const std::filesystem::path& root,
                                        std::stop_token stop) {
  if (!tc.coverage) return {};
  CommandOutcome o =
      run_command_with_env(tc.coverage->argv, root.string(), kCoverageTimeoutSecs, std::nullopt, std::move(stop));
  // Unlike diagnostics, coverage from a run that timed out is dropped. Empty standard output also
  // ends here, before joined_output is consulted.
  if (o.timed_out || o.stdout_text.empty()) return {};
  return parse_coverage(tc.language, joined_output(o));
}

}  // namespace debug::oracles
