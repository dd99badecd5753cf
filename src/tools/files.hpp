// The file tools' shared pieces: paging a text by lines with numbers, its table of contents,
// the converted-document cache, and the unified diff with its line counts. The tools
// themselves (read_file, read_document, list_directory, write_file, edit_file) are methods
// of tools::Tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "core/unicode.hpp"

namespace tools::files {

inline constexpr uint64_t kDefaultLimit = 2000;
inline constexpr size_t kMaxLineChars = 2000;
inline constexpr size_t kOutputCapBytes = 51200;  // reported as 50 KB
inline constexpr size_t kTocDeclarationLimit = 200;
inline constexpr size_t kTocDeclarationChars = 120;

// Bounds of the readers: text is hidden and paged in blocks of about this size, and of a
// line only this head is kept (far more than a page shows, and room for a secret to be
// recognised whole before the line is cut).
inline constexpr size_t kReadBlockBytes = 8u << 20;
inline constexpr size_t kLineKeepBytes = 1u << 20;
// Files that must be held whole (edit_file, the previous content of write_file, plain text
// of read_document's cache) are read only up to this size.
inline constexpr uint64_t kWholeFileLimit = 64u << 20;

// Builds one page from lines fed in order (line numbers count from 1).
class PageBuilder {
 public:
  // offset at least 1; a limit of 0 is taken as 1.
  PageBuilder(uint64_t offset, uint64_t limit);
  void add(std::string_view line);
  // Feeds every line of `text` (split at '\n', a '\r' before it dropped).
  void add_text(std::string_view text);
  std::string finish() const;

 private:
  uint64_t offset_, limit_;
  uint64_t total_ = 0, shown_ = 0;
  size_t bytes_ = 0;
  enum class Stop { None, Limit, Cap } stop_ = Stop::None;
  std::string body_;
};

// Builds the table of contents from lines fed in order.
class TocBuilder {
 public:
  void add(std::string_view line);
  void add_text(std::string_view text);
  std::string finish() const;

 private:
  uint64_t lines_ = 0;
  size_t entries_ = 0;
  std::string body_;
};

// The page of `text` from line `offset` (at least 1), at most `limit` lines (0 taken as 1).
std::string file_read_lines(std::string_view text, uint64_t offset, uint64_t limit);
// The table of contents of `text`: headings and declarations with their line numbers.
std::string file_toc(std::string_view text);

using core::text::for_each_line;

// One converted document; `modified` is absent when the system cannot report the time.
struct DocCacheEntry {
  std::string markdown;
  std::optional<std::filesystem::file_time_type> modified;
};

// The process-wide cache of converted documents, by resolved path.
struct DocCache {
  std::mutex mu;
  std::map<std::filesystem::path, DocCacheEntry> entries;
};
DocCache& doc_cache();

// The unified diff from `before` to `after`, both labelled with `label`; hunks of three
// context lines that `git apply` accepts.
std::string unified_diff(std::string_view before, std::string_view after, std::string_view label);
// (additions, deletions): the '+' and '-' lines of the patch's hunks.
std::pair<uint64_t, uint64_t> diff_stats(std::string_view patch);

}  // namespace tools::files
