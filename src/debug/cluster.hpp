// Issue signatures and clustering: findings whose messages differ only in numbers, letter
// case or spacing share a signature, and findings of one kind with equal signatures merge
// into one issue with a count. Pure functions, no shared state.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/records.hpp"

namespace debug {

// Unicode default lower-case mapping with the full mappings: U+0130 becomes "i̇" and a
// capital sigma that ends a word becomes a final sigma (as str.lower() in Python).
std::string lower_full(std::string_view s);

// 24 lower-case hexadecimal characters: the first 12 bytes of SHA-256 over
// kind "|" rewritten text "|" extra. The text is trimmed, lower-cased, its white-space runs
// become one space and each ASCII digit "#"; kind and extra go in unchanged.
std::string normalize_signature(std::string_view kind, std::string_view text, std::string_view extra);

// What one item contributes to its issue.
struct Finding {
  std::string title;
  std::string message;
  std::optional<std::string> file;
  std::optional<uint64_t> line;
  Json exemplar;
};

namespace detail {
// Groups findings in input order; issues of equal count keep their first appearance.
IssueReport cluster_findings(const std::string& kind, std::vector<Finding> findings);
}  // namespace detail

template <class T>
IssueReport cluster(const std::string& kind, std::vector<T> items, const std::function<Finding(const T&)>& describe) {
  std::vector<Finding> findings;
  findings.reserve(items.size());
  for (const auto& item : items) findings.push_back(describe(item));
  return detail::cluster_findings(kind, std::move(findings));
}

namespace oracles {

IssueReport cluster_diagnostics(const std::vector<Diagnostic>& diagnostics);
IssueReport cluster_test_run(const TestRunResult& run);
// Failing cases of a run made with `variable`=`value` in the environment.
IssueReport cluster_fault_env(const TestRunResult& run, const std::string& variable, const std::string& value);
// Files that no test executes (a figure of exactly 0).
IssueReport cluster_coverage(const std::vector<CoverageEntry>& entries);

}  // namespace oracles

}  // namespace debug
