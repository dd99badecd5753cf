// The rule table that maps command families to reducer commands, the lists of commands the
// classifier ignores, and the classifier with its normalisers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 { class RE2; }

namespace zaz::discover {

struct ZazRule {
  const char* pattern;
  const char* zaz_cmd;
  std::vector<const char*> rewrite_prefixes;
  bool pipe_tail_ok;
};

inline constexpr size_t kRuleCount = 86;
// The rows in their fixed order: the highest matching row decides the reducer command.
const std::vector<ZazRule>& RULES();

extern const std::array<std::string_view, 10> IGNORED_EXACT;
extern const std::array<std::string_view, 47> IGNORED_PREFIXES;
extern const std::array<std::string_view, 6> BUILTIN_TRANSPARENT_PREFIXES;

// Every row whose pattern matches `command`, in row order, in one pass.
std::vector<int> matching_rows(std::string_view command);

// Leading environment assignments and the words sudo and env, each followed by whitespace.
const re2::RE2& ENV_PREFIX();
// Length of the ENV_PREFIX match at the start of `s`, 0 when there is none.
size_t env_prefix_len(std::string_view s);

struct Classification {
  enum class Kind { Supported, Unsupported, Ignored } kind = Kind::Unsupported;
  std::string zaz_cmd;  // for Supported
};

Classification classify_command(std::string_view command);

std::string strip_absolute_path(std::string_view command);
std::string strip_php_wrapper(std::string_view command);
std::string normalize_php_tool_path(std::string_view text);
std::optional<std::string> normalize_php_tool_word(std::string_view word, const std::vector<std::string>& bin_dirs);
std::string normalize_php_tool_command(std::string_view command);
// (global flags, run part) of a golangci-lint command whose subcommand is "run".
std::optional<std::pair<std::string, std::string>> parse_golangci_run_parts(std::string_view command);
std::optional<std::string> rewrite_line_range(std::string_view command);
bool pipeline_final_command_is_safe(std::string_view zaz_cmd, std::string_view command);

}  // namespace zaz::discover

namespace zaz::utils {
// Folders of Composer-installed PHP tools, computed once per process: COMPOSER_BIN_DIR or
// composer.json's config.bin-dir first, then "vendor/bin".
std::vector<std::string> composer_bin_dirs();
}  // namespace zaz::utils
