// Turning a whole command line into the reducer's form, segment by segment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 { class RE2; }

namespace zaz::discover {

// One usable exclude_commands entry: a compiled expression, or a literal prefix when the
// entry's expression does not compile.
struct ExcludePattern {
  std::shared_ptr<const re2::RE2> regex;
  std::string literal;
};

std::vector<ExcludePattern> compile_exclude_patterns(const std::vector<std::string>& entries);
std::vector<std::string> normalize_transparent_prefixes(const std::vector<std::string>& prefixes);
bool is_excluded(std::string_view command, const std::vector<ExcludePattern>& patterns);
bool has_heredoc(std::string_view line);
// (environment part with its trailing whitespace, trimmed rest)
std::pair<std::string, std::string> strip_disabled_prefix(std::string_view segment);
std::optional<std::string> strip_word_prefix(std::string_view command, std::string_view prefix);

std::optional<std::string> rewrite_segment_inner(std::string_view segment, const std::vector<ExcludePattern>& patterns,
                                                 const std::vector<std::string>& prefixes, bool in_pipe, unsigned depth);
std::optional<std::string> rewrite_command(std::string_view command, const std::vector<std::string>& exclude_commands,
                                           const std::vector<std::string>& transparent_prefixes);

}  // namespace zaz::discover
