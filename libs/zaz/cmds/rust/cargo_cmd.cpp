/*
 * Condenses cargo's build and test output. The test reducer gathers failure reports and result
 * lines, and prefers failures, then merged totals, then compile errors, then the tail of the text.
 * For compile errors it hands the whole output to the build reducer, which cuts the text into
 * diagnostic blocks and also reads cargo's JSON messages. Lists too long to print are passed in
 * full to the tee helper, whose hint is appended when there is one.
 */
#include "zaz/cmds/rust/cargo_cmd.hpp"

#include <cstdio>

#include <re2/re2.h>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "zaz/core/utils.hpp"
#include "zaz/tee.hpp"

namespace zaz::cmds::rust::cargo_cmd {

namespace json = ::core::json;
namespace txt = ::core::text;
using utils::contains;
using utils::starts_with;

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The caller's pattern admits only digits and dots, so the cases to refuse are a second dot, as in
// "1.2.3", and text without a digit, as in ".". strtod alone would read a prefix of the first and
// return 0 for the second.
std::optional<double> read_float(const std::string& s) {
  if (std::count(s.begin(), s.end(), '.') > 1 || s.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

struct CargoDiagnostic {
  std::string message;
  std::string level;
  std::optional<std::string> rendered;
  static ::core::Result<CargoDiagnostic> from_json(const json::Json& v) {
    CargoDiagnostic d;
    json::RecordReader r("CargoDiagnostic");
    // level is required because the sorting into errors and warnings depends on it; rendered may
    // be absent, and the plain message then takes its place.
    r.field("message", d.message).field("level", d.level, json::Need::Required).field("rendered", d.rendered);
    TV_CHECK(r.read(v));
    return d;
  }
};

struct CargoJsonLine {
  std::string reason;
  std::optional<CargoDiagnostic> message;
};

// Text that is not strict JSON, or a record without a reason, gives nullopt, so stray lines
// starting with a brace are passed over instead of stopping the scan.
std::optional<CargoJsonLine> read_json_line(std::string_view line) {
  auto j = json::parse_strict(line);
  if (!j.ok()) return std::nullopt;
  CargoJsonLine l;
  json::RecordReader r("CargoJsonLine");
  r.field("reason", l.reason, json::Need::Required).field("message", l.message);
  if (!r.read(*j).ok()) return std::nullopt;
  return l;
}

}  // namespace

std::optional<AggregatedTestResult> AggregatedTestResult::parse_line(std::string_view line) {
  static const re2::RE2 re(
      R"(test result: (\w+)\.\s+(\d+) passed;\s+(\d+) failed;\s+(\d+) ignored;\s+(\d+) measured;\s+(\d+) filtered out(?:;\s+finished in ([\d.]+)s)?)");
  std::string word, n[5], secs;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &word, &n[0], &n[1], &n[2], &n[3], &n[4],
                              &secs))
    return std::nullopt;
  // The pattern also matches "FAILED" results, but only passing ones can be merged into a total.
  // The nullopt makes filter_cargo_test print the result lines as they are.
  if (word != "ok") return std::nullopt;
  AggregatedTestResult r;
  // The order must follow the pattern's capture groups, since n[k] is stored through fields[k].
  uint64_t* fields[5] = {&r.passed, &r.failed, &r.ignored, &r.measured, &r.filtered_out};
  for (int k = 0; k < 5; ++k)
    if (!utils::parse_u64(n[k], *fields[k])) return std::nullopt;
  // The time group, when it took part, holds at least one character.
  if (!secs.empty()) r.duration_secs = read_float(secs).value_or(0.0);
  r.suites = 1;
  return r;
}

AggregatedTestResult& AggregatedTestResult::operator+=(const AggregatedTestResult& o) {
  passed += o.passed;
  failed += o.failed;
  ignored += o.ignored;
  measured += o.measured;
  filtered_out += o.filtered_out;
  suites += o.suites;
  // The total time is kept only while both sides have one. After a suite without a time it stays
  // unset, however many timed suites follow, so a partial sum is not shown as the whole.
  if (duration_secs && o.duration_secs) *duration_secs += *o.duration_secs;
  else duration_secs.reset();
  return *this;
}

std::string AggregatedTestResult::format_compact() const {
  std::string parts = std::to_string(passed) + " passed";
  if (ignored > 0) parts += ", " + std::to_string(ignored) + " ignored";
  if (filtered_out > 0) parts += ", " + std::to_string(filtered_out) + " filtered out";
  std::string suite = suites == 1 ? "1 suite" : std::to_string(suites) + " suites";
  if (!duration_secs) return "cargo test: " + parts + " (" + suite + ")";
  char secs[64];
  std::snprintf(secs, sizeof secs, "%.2f", *duration_secs);
  return "cargo test: " + parts + " (" + suite + ", " + secs + "s)";
}

// Progress words are looked for after leading blanks, since cargo indents them, while the closing
// notes must start at column zero. Skipping a note such as "warning: `foo` (lib) generated 2
// warnings" keeps it from being counted as a diagnostic of its own. The call also updates the
// handler, so each line should be passed once.
bool CargoBuildHandler::should_skip(std::string_view line) {
  std::string_view t = txt::trim_start(line);
  if (starts_with(t, "Compiling") || starts_with(t, "Checking")) {
    ++compiled_count;
    return true;
  }
  if (starts_with(t, "Downloading") || starts_with(t, "Downloaded")) return true;
  if (starts_with(t, "Finished")) {
    finished_line = std::string(t);
    return true;
  }
  if (starts_with(line, "warning:") && contains(line, "generated")) return true;
  if ((starts_with(line, "error:") || starts_with(line, "error[")) &&
      (contains(line, "aborting due to") || contains(line, "could not compile")))
    return true;
  return false;
}

// Reads one JSON object per line and keeps those whose reason is "compiler-message", sorted by
// level. Other levels, such as notes, are dropped.
JsonDiagnostics extract_json_diagnostics(std::string_view output) {
  JsonDiagnostics d;
  for (auto raw : utils::split_lines(output)) {
    std::string_view line = txt::trim_start(raw);
    if (line.empty() || line[0] != '{') continue;
    auto l = read_json_line(line);
    if (!l || l->reason != "compiler-message" || !l->message) continue;
    const CargoDiagnostic& m = *l->message;
    std::vector<std::string>* list = nullptr;
    if (m.level == "error" || m.level == "error: internal compiler error") list = &d.errors;
    else if (m.level == "warning") list = &d.warnings;
    else continue;
    // These messages only announce the outcome or a total, so keeping them would raise the counts
    // above the number of real diagnostics.
    if (starts_with(m.message, "aborting due to") || starts_with(m.message, "could not compile")) continue;
    if (contains(m.message, "warning") && contains(m.message, "generated")) continue;
    // The rendered form is preferred because it carries the source excerpt; colour codes are
    // removed so that the report is plain text.
    if (m.rendered) list->emplace_back(txt::trim_end(utils::strip_ansi(*m.rendered)));
    else if (!m.message.empty()) list->push_back(m.message);
  }
  return d;
}

// Starts with a header of counts, then lists the JSON diagnostics only; text blocks are added by
// the caller. The counts are passed in separately because they may come from the text output when
// the JSON lists are empty.
std::string cargo_build_failure_summary(uint64_t compiled, uint64_t errors, uint64_t warnings,
                                        const JsonDiagnostics& diagnostics, std::string_view label) {
  std::string out = "cargo " + std::string(label) + ": " + std::to_string(errors) + " errors, " +
                    std::to_string(warnings) + " warnings (" + std::to_string(compiled) + " crates)\n";
  // Copies at most n items, while the full size is passed beside the copy, so the joined list can
  // account for what was left out.
  auto first = [](const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
  };
  if (!diagnostics.errors.empty())
    out += utils::join_with_overflow(first(diagnostics.errors, 20), diagnostics.errors.size(), 20, "errors") + "\n";
  if (!diagnostics.warnings.empty())
    out += utils::join_with_overflow(first(diagnostics.warnings, 10), diagnostics.warnings.size(), 10, "warnings") + "\n";
  if (diagnostics.errors.size() > 20 || diagnostics.warnings.size() > 10) {
    std::vector<std::string> all = diagnostics.errors;
    all.insert(all.end(), diagnostics.warnings.begin(), diagnostics.warnings.end());
    if (auto hint = tee::force_tee_hint(join(all, "\n\n"), "cargo-json-issues")) out += "  " + *hint + "\n";
  }
  return out;
}

// Runs in two passes over the same output: the first cuts the human-readable text into blocks, the
// second extracts JSON messages. label is the subcommand name printed in the header.
std::string filter_cargo_build_labeled(std::string_view output, std::string_view label) {
  CargoBuildHandler handler;
  handler.label = std::string(label);
  uint64_t error_count = 0, warning_count = 0;
  std::vector<std::string> block;
  std::vector<std::vector<std::string>> blocks;
  bool in_block = false;
  for (auto line : utils::split_lines(output)) {
    // Skipped lines neither end an open block nor join it, so a progress line in the middle of a
    // diagnostic leaves no trace.
    if (handler.should_skip(line)) continue;
    bool is_error = starts_with(line, "error[") || starts_with(line, "error:");
    bool is_warning = starts_with(line, "warning:") || starts_with(line, "warning[");
    if (is_error || is_warning) {
      (is_error ? error_count : warning_count) += 1;
      // A new header closes the block before it, even without a blank line between them.
      if (in_block && !block.empty()) blocks.push_back(std::move(block));
      block = {std::string(line)};
      in_block = true;
    } else if (in_block) {
      // A blank line ends a block only once it has four lines. With just a header and a location
      // line the blank is stored as part of the block, so the excerpt after it is not lost.
      if (txt::is_blank(line) && block.size() >= 4) {
        blocks.push_back(std::move(block));
        block.clear();
        in_block = false;
      } else {
        block.emplace_back(line);
      }
    }
  }
  // Output may stop without a final blank line, which leaves the last block open.
  if (!block.empty()) blocks.push_back(std::move(block));
  JsonDiagnostics diagnostics = extract_json_diagnostics(output);
  // Text and JSON may describe the same diagnostics, so the larger count is used, not the sum: 3
  // text errors and 3 JSON errors are reported as 3.
  uint64_t errors = std::max<uint64_t>(error_count, diagnostics.errors.size());
  uint64_t warnings = std::max<uint64_t>(warning_count, diagnostics.warnings.size());
  if (errors == 0 && warnings == 0) {
    std::string out = "cargo " + std::string(label) + " (" + std::to_string(handler.compiled_count) + " crates compiled)\n";
    if (handler.finished_line) out += *handler.finished_line + "\n";
    return out;
  }
  std::string out = cargo_build_failure_summary(handler.compiled_count, errors, warnings, diagnostics, label);
  for (size_t i = 0; i < blocks.size() && i < 20; ++i) {
    out += join(blocks[i], "\n") + "\n";
    if (i + 1 < blocks.size()) out += "\n";
  }
  if (blocks.size() > 20) {
    out += "\n\u2026 +" + std::to_string(blocks.size() - 20) + " more issues\n";
    std::vector<std::string> all;
    for (const auto& b : blocks) all.push_back(join(b, "\n"));
    if (auto hint = tee::force_tee_hint(join(all, "\n\n"), "cargo-check-issues")) out += "  " + *hint + "\n";
  }
  return std::string(txt::trim(out));
}

std::string filter_cargo_test(std::string_view output) {
  bool in_failures = false;
  std::vector<std::string> current, reports, summaries;
  // Stores the lines gathered so far as one report and does nothing when there are none, so runs
  // of blank lines create no empty reports.
  auto close = [&] {
    if (!current.empty()) reports.push_back(join(current, "\n"));
    current.clear();
  };
  auto lines = utils::split_lines(output);
  for (auto line : lines) {
    std::string_view t = txt::trim_start(line);
    if (starts_with(t, "Compiling") || starts_with(t, "Downloading") || starts_with(t, "Downloaded") ||
        starts_with(t, "Finished"))
      continue;
    if (starts_with(line, "running ")) continue;
    if (starts_with(line, "test ") && utils::ends_with(line, "... ok")) continue;
    if (line == "failures:") {
      in_failures = true;
      continue;
    }
    if (in_failures) {
      // The result line ends the failures section; lines after it are ignored until the next
      // "failures:" or result line.
      if (starts_with(line, "test result:")) {
        summaries.emplace_back(line);
        in_failures = false;
      } else if (starts_with(line, "    ") || starts_with(line, "---- ")) {
        current.emplace_back(line);
      } else if (txt::is_blank(line)) {
        close();
      } else {
        current.emplace_back(line);
      }
    } else if (starts_with(line, "test result:")) {
      summaries.emplace_back(line);
    }
  }
  close();
  if (!reports.empty()) {
    std::string out = "FAILURES (" + std::to_string(reports.size()) + "):\n";
    // Each report is limited to 200 by truncate and only ten are printed, but the tee helper
    // receives all of them uncut.
    for (size_t i = 0; i < reports.size() && i < 10; ++i)
      out += std::to_string(i + 1) + ". " + utils::truncate(reports[i], 200) + "\n";
    if (reports.size() > 10) {
      out += "\n\u2026 +" + std::to_string(reports.size() - 10) + " more failures\n";
      if (auto hint = tee::force_tee_hint(join(reports, "\n\n"), "cargo-test-failures")) out += "  " + *hint + "\n";
    }
    out += "\n";
    for (const auto& s : summaries) out += s + "\n";
    return std::string(txt::trim(out));
  }
  if (!summaries.empty()) {
    std::optional<AggregatedTestResult> sum;
    bool all = true;
    for (const auto& s : summaries) {
      auto v = AggregatedTestResult::parse_line(s);
      // One line that cannot be parsed rules out a merged total, and the result lines are then
      // printed unchanged.
      if (!v) {
        all = false;
        break;
      }
      if (sum) *sum += *v;
      else sum = *v;
    }
    // There is at least one summary and each was parsed, so sum holds a value here.
    if (all) return sum->format_compact();
    std::string out;
    for (const auto& s : summaries) out += s + "\n";
    return std::string(txt::trim(out));
  }
  JsonDiagnostics diagnostics = extract_json_diagnostics(output);
  bool compile_errors = !diagnostics.errors.empty();
  // Reached only without failure reports or result lines. JSON errors settle the question;
  // otherwise the text is scanned up to the first error header.
  for (size_t i = 0; !compile_errors && i < lines.size(); ++i) {
    std::string_view t = txt::trim_start(lines[i]);
    compile_errors = starts_with(t, "error[") || starts_with(t, "error:");
  }
  if (compile_errors) {
    std::string built = filter_cargo_build_labeled(output, "test");
    // The build header reads "cargo test:" only when it counted something; the clean form is
    // "cargo test (". An indented "error:" passes the scan above but is not counted by the build
    // reducer, so such output goes on to the tail below.
    if (contains(built, "cargo test:")) return built;
  }
  std::vector<std::string_view> kept;
  for (auto line : lines)
    if (!txt::is_blank(line) && !starts_with(txt::trim_start(line), "Compiling")) kept.push_back(line);
  std::string out;
  // Keeps the last five lines: with seven kept, i starts at 2. The size test prevents the unsigned
  // subtraction from wrapping on shorter lists.
  for (size_t i = kept.size() > 5 ? kept.size() - 5 : 0; i < kept.size(); ++i) out += std::string(kept[i]) + "\n";
  return std::string(txt::trim(out));
}

}  // namespace zaz::cmds::rust::cargo_cmd
