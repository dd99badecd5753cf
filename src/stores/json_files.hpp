// Identifiers, time stamps and the one way every JSON store file is written and read:
// a temporary sibling renamed over the target, pretty-printed JSON, and loads that fall
// back to empty instead of failing. A store file that exists but cannot be read is never
// silently replaced: the first save over it first moves it aside as "<name>.corrupt-<time>".
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace stores {

using core::json::Json;

// 12 lower-case hexadecimal characters: the start of a fresh random version-4 UUID.
std::string new_id();

// The current UTC time, RFC 3339: fraction only when non-zero (3, 6 or 9 digits), "+00:00".
std::string now_iso();
// The same form for a given time (nanoseconds since the Unix epoch).
std::string format_iso(int64_t unix_nanos);

enum class WriteMode { Normal, OwnerOnly };

// For "a/b/providers.json": "a/b/providers.tmp"; a name without a dot gets ".tmp" added.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Creates the parent folders, writes the temporary sibling and renames it over `path`
// when the write succeeded. Failures are dropped (the target keeps its old content).
// OwnerOnly files are created 0600 before any byte is written.
void atomic_write_text(const std::filesystem::path& path, std::string_view text,
                       WriteMode mode = WriteMode::Normal);
// The same write for callers that report its failure: the error names the file and the cause.
core::Status write_text_atomically(const std::filesystem::path& path, std::string_view text,
                                   WriteMode mode = WriteMode::Normal);

// The same write of a text given as consecutive pieces (written with writev, never joined
// in memory): a long session file is many cached texts.
core::Status write_pieces_atomically(const std::filesystem::path& path, const std::vector<std::string_view>& pieces,
                                     WriteMode mode = WriteMode::Normal);

void save_json_file(const std::filesystem::path& path, const Json& value,
                    WriteMode mode = WriteMode::Normal);

// Reading a store file.
enum class FileState { Missing, Empty, Ok, Unreadable };
struct StoreText {
  FileState state = FileState::Missing;
  std::string text;
};
// Missing when absent; Empty when it holds only white space; Unreadable when it cannot
// be read or is not valid UTF-8 (the file is then noted as damaged).
StoreText read_store_text(const std::filesystem::path& path);

// The JSON value of a store file; nullopt when missing, empty or unreadable. A file that
// exists but does not parse is noted as damaged.
std::optional<Json> read_store_json(const std::filesystem::path& path);

// Notes that the existing file at `path` could not be read as a store. The next
// atomic_write_text to that path moves it to a ".corrupt-<time>" sibling first and warns
// once on standard error.
void note_damaged(const std::filesystem::path& path);
bool is_noted_damaged(const std::filesystem::path& path);
// For files written by other means than atomic_write_text: when `path` is noted damaged,
// moves it aside as atomic_write_text would. False when it is damaged and could not be
// moved (the caller must then not write over it).
bool set_aside_if_damaged(const std::filesystem::path& path);

// A JSON map file into a map of records. Any failure (missing, unreadable, not an object,
// one bad record) gives an empty map; a repeated member name keeps its last value.
template <class T>
std::map<std::string, T> load_json_map(const std::filesystem::path& path) {
  std::map<std::string, T> out;
  auto value = read_store_json(path);
  if (!value) return out;
  if (!value->is_object()) {
    note_damaged(path);
    return out;
  }
  for (const auto& [key, member] : value->items()) {
    T rec{};
    if (!core::json::read_value(member, rec).ok()) {
      note_damaged(path);
      return {};
    }
    out.insert_or_assign(key, std::move(rec));
  }
  return out;
}

// Writes a map of records (each with `Json to_json() const`, or a plain Json) as a JSON map file.
template <class T>
void save_json_map(const std::filesystem::path& path, const std::map<std::string, T>& map,
                   WriteMode mode = WriteMode::Normal) {
  save_json_file(path, core::json::write_value(map), mode);
}

}  // namespace stores
