/*
 * Runs the compiler or linter that fits a folder and turns its output into one short text of
 * located findings. `detect_checker` picks a command together with the parser for its output
 * format, `diag_check` passes that command through the guard and the confinement and runs it, and
 * the parser's list goes to `summarize`, which caps it, completes the paths and counts. The
 * parsers work line by line and drop lines that don't fit, so progress and summary lines need no
 * special care. They share no changing state and keep the order of the output.
 */
#include "tools/diag.hpp"

#include "core/process.hpp"
#include "core/unicode.hpp"
#include "tools/files.hpp"
#include "tools/tools.hpp"

namespace tools::diag {
namespace {

namespace stdfs = std::filesystem;
namespace text = core::text;

// The counts in the answer are taken after this cut, so they cover the findings listed and not the
// full output.
constexpr size_t kMaxFindings = 200;

// An unsigned 32-bit decimal, one leading "+" allowed.
std::optional<uint32_t> read_u32(std::string_view s) {
  // Blanks around the digits are accepted, but an empty text or a lone "+" is not a number.
  s = text::trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `v` can't overflow its 64 bits however long the text is.
    // 4294967295 passes and 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// `read_line` returns nullopt for a line that is no finding, and that line is left out; the others
// keep their order.
template <class F>
std::vector<Diagnostic> parse_lines(std::string_view output, F&& read_line) {
  std::vector<Diagnostic> out;
  files::for_each_line(output, [&](std::string_view line) {
    if (auto d = read_line(line)) out.push_back(std::move(*d));
  });
  return out;
}

Diagnostic from_split(ColonSplit s, std::string severity, std::string message) {
  return Diagnostic{std::move(s.file), s.line, s.column, std::move(severity), std::move(message)};
}

}  // namespace

// Reads "file:line:column:rest" at the first three colons; later ones stay in the rest.
// "src/a.rs:12:5: error: bad" gives "src/a.rs", 12, 5 and "error: bad". A missing colon, an empty
// file or a place that isn't two numbers gives nullopt, which is how ordinary output lines are
// filtered out.
std::optional<ColonSplit> split_colon(std::string_view line) {
  std::string_view pieces[3];
  size_t start = 0;
  for (auto& piece : pieces) {
    size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) return std::nullopt;
    piece = line.substr(start, colon - start);
    start = colon + 1;
  }
  ColonSplit out;
  out.file = std::string(text::trim(pieces[0]));
  if (out.file.empty()) return std::nullopt;
  auto l = read_u32(pieces[1]);
  auto c = read_u32(pieces[2]);
  if (!l || !c) return std::nullopt;
  out.line = *l;
  out.column = *c;
  out.rest = std::string(text::trim(line.substr(start)));
  return out;
}

// Text with neither prefix counts as an error, so an unfamiliar finding is reported at the higher
// level.
std::string severity_of(std::string_view t) {
  std::string lower = text::to_lower(text::trim_start(t));
  if (lower.starts_with("error")) return "error";
  if (lower.starts_with("warn")) return "warning";
  return "error";
}

std::string strip_severity_prefix(std::string_view t) {
  std::string lower = text::to_lower(t);
  // The separator is searched in the original text and not in the lower-cased copy, because the
  // cut is made there. "error[E0308]: mismatched types" becomes "mismatched types"; without ": "
  // the text stays whole.
  size_t sep = t.find(": ");
  if ((lower.starts_with("error") || lower.starts_with("warning")) && sep != std::string_view::npos)
    return std::string(text::trim(t.substr(sep + 2)));
  return std::string(t);
}

std::vector<Diagnostic> parse_cargo(std::string_view output) {
  return parse_lines(output, [](std::string_view line) -> std::optional<Diagnostic> {
    auto s = split_colon(line);
    if (!s) return std::nullopt;
    // Both strings are built before `s` is moved. Inside the call below, the order in which
    // arguments are evaluated isn't fixed, so reading `s->rest` there could find it already
    // emptied.
    std::string sev = severity_of(s->rest), msg = strip_severity_prefix(s->rest);
    return from_split(std::move(*s), std::move(sev), std::move(msg));
  });
}

std::vector<Diagnostic> parse_ruff(std::string_view output) {
  return parse_lines(output, [](std::string_view line) -> std::optional<Diagnostic> {
    auto s = split_colon(line);
    if (!s) return std::nullopt;
    std::string msg = s->rest;
    // The concise format carries a rule code but no severity word, so each finding is set to
    // "warning" and the code stays in the message.
    return from_split(std::move(*s), "warning", std::move(msg));
  });
}

std::vector<Diagnostic> parse_govet(std::string_view output) {
  return parse_lines(output, [](std::string_view line) -> std::optional<Diagnostic> {
    // `go vet` prints "# package" headings between its findings; they are dropped before the colon
    // split.
    if (text::trim_start(line).starts_with('#')) return std::nullopt;
    auto s = split_colon(line);
    if (!s) return std::nullopt;
    std::string sev = severity_of(s->rest), msg = s->rest;
    return from_split(std::move(*s), std::move(sev), std::move(msg));
  });
}

std::vector<Diagnostic> parse_eslint(std::string_view output) {
  return parse_lines(output, [](std::string_view line) -> std::optional<Diagnostic> {
    auto s = split_colon(line);
    if (!s) return std::nullopt;
    // The severity stands in the closing bracket. "Missing semicolon. [Error/semi]" gives "error",
    // and the cut at the last " [" leaves "Missing semicolon.", so earlier brackets in a message
    // survive.
    std::string sev = text::to_lower(s->rest).find("[error") != std::string::npos ? "error" : "warning";
    std::string_view rest = s->rest;
    size_t bracket = rest.rfind(" [");
    std::string msg(text::trim(bracket == std::string_view::npos ? rest : rest.substr(0, bracket)));
    return from_split(std::move(*s), std::move(sev), std::move(msg));
  });
}

std::vector<Diagnostic> parse_tsc(std::string_view output) {
  return parse_lines(output, [](std::string_view line) -> std::optional<Diagnostic> {
    // Here the place stands in parentheses: "src/a.ts(4,7): error TS2322: Wrong type" gives
    // "src/a.ts", 4, 7, "error" and "Wrong type".
    size_t open = line.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::string file(text::trim(line.substr(0, open)));
    if (file.empty()) return std::nullopt;
    size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view pos = line.substr(open + 1, close - open - 1);
    size_t comma = pos.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto l = read_u32(pos.substr(0, comma));
    auto c = read_u32(pos.substr(comma + 1));
    if (!l || !c) return std::nullopt;
    // The length is tested before the index, since the line may end at the parenthesis. The colon
    // then sets a finding apart from other text with a pair of numbers in parentheses.
    if (close + 1 >= line.size() || line[close + 1] != ':') return std::nullopt;
    std::string_view rest = text::trim(line.substr(close + 2));
    return Diagnostic{std::move(file), *l, *c, severity_of(rest), strip_severity_prefix(rest)};
  });
}

// The first matching row wins, so the order is a ranking: a folder with both tsconfig.json and
// package.json is checked with `tsc`, not `eslint`. Only the folder itself is searched, not its
// parents.
std::optional<Checker> detect_checker(const stdfs::path& folder) {
  struct Row {
    std::vector<std::string> markers;
    Checker checker;
  };
  static const std::vector<Row> kRows = {
      {{"Cargo.toml"}, {{"cargo", "check", "--message-format=short", "--quiet"}, "cargo", parse_cargo}},
      {{"tsconfig.json"}, {{"tsc", "--noEmit", "--pretty", "false"}, "tsc", parse_tsc}},
      {{"go.mod"}, {{"go", "vet", "./..."}, "go vet", parse_govet}},
      {{"pyproject.toml", "ruff.toml", ".ruff.toml"},
       {{"ruff", "check", "--output-format=concise", "."}, "ruff", parse_ruff}},
      {{"package.json"}, {{"eslint", "--format", "unix", "."}, "eslint", parse_eslint}},
  };
  for (const auto& row : kRows) {
    for (const auto& marker : row.markers) {
      std::error_code ec;
      // The overload with an error code doesn't throw; a marker that can't be examined counts as
      // absent.
      if (stdfs::exists(folder / marker, ec)) return row.checker;
    }
  }
  return std::nullopt;
}

std::string summarize(const std::string& checker_name, const stdfs::path& target, std::vector<Diagnostic> findings) {
  bool truncated = findings.size() > kMaxFindings;
  if (truncated) findings.resize(kMaxFindings);
  size_t errors = 0, warnings = 0;
  for (auto& d : findings) {
    std::string_view f = d.file;
    while (f.starts_with("./")) f.remove_prefix(2);
    // With the target "/w", "./src/a.rs" becomes "/w/src/a.rs"; an absolute path stays as it was
    // reported. `f` points into `d.file`, which works because the new string is complete before it
    // is assigned.
    if (!stdfs::path(f).is_absolute()) d.file = (target / std::string(f)).string();
    if (d.severity == "error") ++errors;
    if (d.severity == "warning") ++warnings;
  }
  std::string out = "tool: " + checker_name + "\nerrors: " + std::to_string(errors) +
                    "\nwarnings: " + std::to_string(warnings) + "\n";
  if (truncated) out += "truncated: true\n";
  if (findings.empty()) out += "diagnostics: none";
  for (const auto& d : findings)
    out += d.file + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + " " + d.severity + " — " +
           d.message + "\n";
  return std::string(text::trim(out));
}

}  // namespace tools::diag

namespace tools {

std::string Tools::diag_check(const std::optional<std::string>& path) const {
  std::filesystem::path target =
      path && !core::text::is_blank(*path) ? resolve_path(*path) : resolve_path(".");
  auto checker = diag::detect_checker(target);
  if (!checker) return "no recognized toolchain (Cargo.toml / tsconfig.json / go.mod / pyproject.toml / package.json)";

  // The joined text is only for the guard to judge. The process below gets the separate arguments,
  // so no shell splits them again.
  std::string command;
  for (const auto& w : checker->command) command += (command.empty() ? "" : " ") + w;
  if (auto refused = guard_gate(guard::Act::run(command))) return *refused;

  const std::string& program = checker->command.front();
  std::string why;
  // Looked up first to give a clear reason; this case and a failed start share the answer at the
  // end.
  if (core::process::find_program(program).empty()) {
    why = "program not found";
  } else {
    core::process::Options opts;
    opts.argv = checker->command;
    opts.cwd = target;
    // With no input attached, a checker that asks something reads end of file and can't hang the
    // call.
    opts.in = core::process::Stdio::Null;
    auto confinement = child_confinement();
    // An error here ends the call before the program starts, whereas an empty confinement means
    // there is none to apply.
    if (!confinement) return "diag_check: " + confinement.error().message;
    if (*confinement) (*confinement)->apply(opts);
    auto ran = core::process::run(opts);
    if (ran) {
      // Both streams are parsed, because checkers differ in where they report: `cargo` and `go
      // vet` write findings to stderr, `tsc` to stdout.
      std::string output = core::text::repair_utf8(ran->out) + core::text::repair_utf8(ran->err);
      return diag::summarize(checker->name, target, checker->parse(output));
    }
    why = ran.error().message;
  }
  return "diag_check: cannot run `" + program + "` (" + why + ") — is it installed and on PATH?";
}

}  // namespace tools
