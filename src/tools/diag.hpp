// The diagnostics check: finds the workspace's compiler or linter by its marker file, runs it
// once (an argument vector, never a shell) and reads its one-line findings into records that
// Tools::diag_check summarises for the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::diag {

struct Diagnostic {
  std::string file;  // as printed; made absolute against the target folder before it is shown
  uint32_t line = 0;
  uint32_t column = 0;
  std::string severity;  // "error" or "warning"
  std::string message;
};

using Parser = std::vector<Diagnostic> (*)(std::string_view output);

struct Checker {
  std::vector<std::string> command;  // the program first
  std::string name;
  Parser parse = nullptr;
};

// The first checker whose marker (file or folder) is in `folder`: Cargo.toml (cargo),
// tsconfig.json (tsc), go.mod (go vet), pyproject.toml / ruff.toml / .ruff.toml (ruff),
// package.json (eslint).
std::optional<Checker> detect_checker(const std::filesystem::path& folder);

std::vector<Diagnostic> parse_cargo(std::string_view output);
std::vector<Diagnostic> parse_tsc(std::string_view output);
std::vector<Diagnostic> parse_govet(std::string_view output);
std::vector<Diagnostic> parse_ruff(std::string_view output);
std::vector<Diagnostic> parse_eslint(std::string_view output);

struct ColonSplit {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string rest;
};
// "file:line:column:rest", the rest keeping its colons; nothing when the line is not so.
std::optional<ColonSplit> split_colon(std::string_view line);

// "error" unless the text (leading blanks and case aside) begins with "warn".
std::string severity_of(std::string_view text);
// The text after the first ": " when it begins with "error" or "warning"; else the text.
std::string strip_severity_prefix(std::string_view text);

// The answer for the findings of `checker_name` run in `target` (paths made absolute,
// counted, the first 200 listed).
std::string summarize(const std::string& checker_name, const std::filesystem::path& target,
                      std::vector<Diagnostic> findings);

}  // namespace tools::diag
