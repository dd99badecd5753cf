// Gitignore-style rules from every ".gitignore" of the work tree and from info/exclude.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agent_core::ignore {

struct Pattern {
  std::string glob;
  bool negated = false;
  bool dir_only = false;
  bool has_slash = false;
};

// The relative path form: root stripped, "/" between components, invalid UTF-8 replaced.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& p);

struct IgnoreFilter {
  std::vector<Pattern> patterns;

  static IgnoreFilter load(const std::filesystem::path& root, const std::filesystem::path& git_dir);
  void extend_from_bytes_with_prefix(std::string_view content, std::string_view prefix);
  static bool is_ignored_by_patterns(const std::vector<Pattern>& patterns, std::string_view path,
                                     bool is_dir);
  static bool glob_match(std::string_view glob, std::string_view text);
};

}  // namespace agent_core::ignore
