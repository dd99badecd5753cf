// The fs tool's walking and matching: glob patterns with "*", "?" and "**", the bounded
// walks of glob, search and measure, and the lower-case extension of a path. The tool's
// operations (fs_stat ... fs_search) are methods of tools::Tools; the workspace search index
// also uses glob_match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::fs {

namespace stdfs = std::filesystem;

inline constexpr uint64_t kMeasureEntryLimit = 20000;
inline constexpr int kGlobMaxDepth = 24;
inline constexpr size_t kGlobMatchLimit = 4096;
inline constexpr size_t kSearchMatchCap = 80;
inline constexpr size_t kSearchFileBudget = 4000;
inline constexpr uint64_t kSearchMaxFileBytes = 1000000;
inline constexpr size_t kSearchLineChars = 200;

// Whether `text` (a relative path) matches `pattern`, byte by byte: "?" one byte but "/",
// "*" a run without "/", "**" any run (a "/" right after it is dropped); no classes.
bool glob_match(std::string_view pattern, std::string_view text);

// Adds to `out` the full paths (root joined with the relative path) of the files under
// `root` whose relative paths match; hidden entries are skipped, folders never match.
void glob_walk(const stdfs::path& root, std::string_view pattern, std::vector<std::string>& out);

struct SearchMatch {
  std::string path;  // relative to the root
  uint64_t line = 0;
  std::string text;
};
// Tests one line of a file.
using LineTest = std::function<bool(std::string_view line)>;
// Optional quick test of a whole file: false means no line of it can match.
using FileTest = std::function<bool(std::string_view content)>;

// Walks `root` in name order collecting matching lines, up to kSearchMatchCap matches and
// kSearchFileBudget files; skips hidden names and dist, Pods, build, target, vendor,
// node_modules; reads no file over kSearchMaxFileBytes or not UTF-8.
// With `confine` (a real location), links that lead out of it are not followed.
std::vector<SearchMatch> search_walk(const stdfs::path& root, const LineTest& test, const FileTest& quick = {},
                                     const std::optional<stdfs::path>& confine = std::nullopt);

namespace measure_walk {
struct Counts {
  uint64_t bytes = 0, files = 0, dirs = 0, entries = 0;
};
// Counts the entries below `path` (depth first, links not followed) until `limit` entries.
void walk(const stdfs::path& path, uint64_t limit, Counts& counts);
}  // namespace measure_walk

// The extension of the path's file name in lower case; "" when it has none.
std::string path_ext(const stdfs::path& path);

}  // namespace tools::fs
