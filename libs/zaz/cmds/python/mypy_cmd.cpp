/*
 * Condenses mypy's console text into a report grouped by file. Every line is tried against one
 * diagnostic pattern: errors and warnings become entries, notes join the entry they follow, and
 * unmatched lines survive only if they mention "error:". The entries are then counted per file and
 * per code, and both rankings put the highest count first.
 */
#include "zaz/cmds/python/mypy_cmd.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <re2/re2.h>

#include "core/unicode.hpp"
#include "zaz/core/utils.hpp"

namespace zaz::cmds::python::mypy_cmd {

namespace txt = ::core::text;
using utils::starts_with;

namespace {

struct Diagnostic {
  std::string file, line, severity, message, code;
};

std::optional<Diagnostic> match(std::string_view line) {
  // The column is matched but not captured and the bracketed code is optional, so "a.py:3:5:
  // error: Bad [arg-type]" gives file "a.py", line "3", message "Bad" and code "arg-type". Without
  // brackets the code is left empty.
  static const re2::RE2 re(R"(^(.+?):(\d+)(?::\d+)?: (error|warning|note): (.+?)(?:\s+\[(.+)\])?$)");
  Diagnostic d;
  if (!re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re, &d.file, &d.line, &d.severity, &d.message,
                           &d.code))
    return std::nullopt;
  return d;
}

// Order of first appearance among equal counts.
std::vector<std::pair<std::string, size_t>> by_count(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, size_t>> out;
  // Maps each key to its index in out, so out itself stays in order of first appearance, which the
  // stable sort then keeps for ties.
  std::unordered_map<std::string, size_t> at;
  for (const auto& k : keys) {
    auto [it, fresh] = at.try_emplace(k, out.size());
    if (fresh) out.emplace_back(k, 0);
    ++out[it->second].second;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace

std::string filter_mypy_output(std::string_view output) {
  std::vector<MypyError> errors;
  std::vector<std::string> other;
  auto lines = utils::split_lines(output);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (starts_with(line, "Found ") && utils::contains(line, " error")) continue;
    if (starts_with(line, "Success:")) continue;
    auto d = match(line);
    if (!d) {
      if (utils::contains(line, "error:") && !txt::is_blank(line)) other.emplace_back(line);
      continue;
    }
    if (d->severity == "note") {
      // A note belongs to the latest entry only if both name the same file; otherwise its whole
      // line is kept as loose text.
      if (!errors.empty() && errors.back().source_file == d->file) errors.back().notes.push_back(std::move(d->message));
      else other.emplace_back(line);
      continue;
    }
    MypyError e;
    e.source_file = std::move(d->file);
    uint64_t n = 0;
    e.line_number = utils::parse_u64(d->line, n) ? n : 0;
    e.error_code = std::move(d->code);
    e.description = std::move(d->message);
    // Takes the run of notes right after this entry, moving i forward so that the outer loop does
    // not handle them a second time.
    while (i + 1 < lines.size()) {
      auto next = match(lines[i + 1]);
      if (!next || next->severity != "note" || next->file != e.source_file) break;
      e.notes.push_back(std::move(next->message));
      ++i;
    }
    errors.push_back(std::move(e));
  }
  if (errors.empty() && other.empty()) return "mypy: No issues found";
  std::string out;
  // Loose lines come before the groups, so they are seen even when no diagnostic was parsed.
  for (const auto& l : other) out += l + "\n";
  if (!errors.empty()) {
    if (!other.empty()) out += "\n";
    std::vector<std::string> files, codes;
    for (const auto& e : errors) {
      files.push_back(e.source_file);
      if (!e.error_code.empty()) codes.push_back(e.error_code);
    }
    auto file_counts = by_count(files);
    auto code_counts = by_count(codes);
    out += "mypy: " + std::to_string(errors.size()) + " errors in " + std::to_string(file_counts.size()) + " files\n";
    // The ranking needs two distinct codes to be worth a line, and stops at five.
    if (code_counts.size() >= 2) {
      out += "Top codes: ";
      for (size_t k = 0; k < code_counts.size() && k < 5; ++k) {
        if (k) out += ", ";
        out += code_counts[k].first + " (" + std::to_string(code_counts[k].second) + "x)";
      }
      out += "\n\n";
    }
    for (const auto& [file, n] : file_counts) {
      out += file + " (" + std::to_string(n) + " errors)\n";
      for (const auto& e : errors) {
        if (e.source_file != file) continue;
        out += "  L" + std::to_string(e.line_number) + ": ";
        if (!e.error_code.empty()) out += "[" + e.error_code + "] ";
        out += utils::truncate(e.description, 120) + "\n";
        for (const auto& note : e.notes) out += "    " + utils::truncate(note, 120) + "\n";
      }
      out += "\n";
    }
  }
  return std::string(txt::trim(out));
}

}  // namespace zaz::cmds::python::mypy_cmd
