// One long-term memory is one Markdown file: a front matter of `key = value` lines between
// two "---" lines, then the memory's text. The store reads a whole folder, writes one entry
// and removes one; it keeps no cache, so a file edited by hand is seen by the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace memory {

using core::json::Json;

struct MemoryEntry {
  std::string id;
  std::string kind = "fact";
  std::vector<std::string> tags;
  float salience = 1.0f;
  uint64_t created = 0;
  uint64_t updated = 0;
  uint32_t recalls = 0;
  std::vector<std::string> links;
  std::string body;

  // The file text.
  std::string to_markdown() const;
  // What ranking reads: body, tags and kind separated by blanks.
  std::string searchable() const;
  // The first non-blank line of the body, trimmed; over 80 characters: 79 and "…".
  std::string preview() const;
  // "[id] kind=… tags=[a,b] salience=1.0 recalls=0 updated=12[ score=0.42]\n<preview>".
  std::string to_row(std::optional<float> score = std::nullopt) const;

  static core::Result<MemoryEntry> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const MemoryEntry&) const = default;
};

// One parsed front-matter value: text, integer, boolean or a list of texts.
struct FmValue {
  std::variant<std::string, int64_t, bool, std::vector<std::string>> value;
  // An integer, or a text holding an optionally signed decimal integer that fits 64 bits.
  std::optional<int64_t> as_int() const;
};
using FrontMatter = std::map<std::string, FmValue>;

// The items of a bracketed list value, given the text between the brackets.
std::vector<std::string> parse_list_items(std::string_view inner);

// Splits a file text into its front matter (when it has one) and its body source.
struct ParsedFile {
  FrontMatter front;
  std::string body;  // trimmed
};
ParsedFile parse_frontmatter(std::string_view text);

// The entry a file text gives under `id`.
MemoryEntry entry_from_text(std::string id, std::string_view text);

// The file-name form of an id: every character but ASCII letters, digits, "-" and "_"
// becomes one "-".
std::string safe_file_stem(std::string_view id);

// The shortest decimal text that reads back as the same float, without exponent.
std::string format_salience(float v);

// Why a tag or link cannot be written in the file format (it would come back altered),
// or nullopt when it can.
std::optional<std::string> unstorable_list_value(std::string_view value);

struct MemoryStore {
  // Every entry of a folder; a missing or unreadable folder gives none.
  static std::vector<MemoryEntry> load_dir(const std::filesystem::path& folder);
  // The files load_dir reads, in the folder's listing order.
  static std::vector<std::filesystem::path> entry_files(const std::filesystem::path& folder);
  // The entry of each of these files, in the same places (none where a file cannot be read);
  // a long list is read by several threads.
  static std::vector<std::optional<MemoryEntry>> read_files(const std::vector<std::filesystem::path>& files);
  // The entry of one file (its stem is the id); none when it cannot be read as UTF-8 text.
  static std::optional<MemoryEntry> load_one_file(const std::filesystem::path& file);
  // The entry stored under `id` in the folder, read afresh.
  static std::optional<MemoryEntry> load_one(const std::filesystem::path& folder, std::string_view id);
  // Writes the entry's file (through a temporary sibling renamed over it). Refuses values
  // the format cannot give back, and reports the error of creating the folder or writing.
  static core::Status save(const std::filesystem::path& folder, const MemoryEntry& entry);
  // Whether the entry's file existed and was removed.
  static bool remove(const std::filesystem::path& folder, std::string_view id);
  static std::filesystem::path file_of(const std::filesystem::path& folder, std::string_view id);
};

}  // namespace memory
