// A workspace's folder of debug state under the data directory: the probe bandit, the last
// issues, the failure history, the baseline and snapshot, and one line per debug run. Four
// small file operations over it; the records belong to their owners. The folder holds
// source texts and failure messages, so it and every file in it are private to the user
// (folders 0700, files 0600).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace debug::store {

using core::json::Json;

struct DebugStore {
  std::filesystem::path dir;

  // data_dir/debug/<first 16 hex of SHA-256 of the path text>. Touches nothing on disk.
  static DebugStore for_workspace(const std::filesystem::path& workspace, const std::filesystem::path& data_dir);

  std::filesystem::path file(const char* name) const { return dir / name; }

  // Creates the folder and its missing parents (0700).
  core::Status ensure_dir() const;
  // Writes `text` to `path` through a ".tmp-{name}-{id}" sibling and a rename.
  core::Status write_text(const std::filesystem::path& path, const std::string& text) const;
  core::Status write_json(const std::filesystem::path& path, const Json& value) const;
  core::Status append_jsonl(const std::filesystem::path& path, const Json& value) const;
  // The parsed value, nothing on any failure (trailing text included).
  std::optional<Json> read_json(const std::filesystem::path& path) const;
  // Up to `n` of the last lines that parse, newest first; blank and broken lines count toward `n`.
  std::vector<Json> read_jsonl_tail(const std::filesystem::path& path, size_t n) const;

  // A typed record: `R::from_json` decides what reads.
  template <class R>
  std::optional<R> read_record(const std::filesystem::path& path) const {
    auto v = read_json(path);
    if (!v) return std::nullopt;
    auto r = R::from_json(*v);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
};

// The whole file's bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// Writes all of `data` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);
// Creates `dir` and its missing parents with mode 0700 (existing folders are left as they are).
core::Status make_private_dirs(const std::filesystem::path& dir);
// Writes `text` to a new or truncated file created 0600, not following a link at `path`.
core::Status write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace debug::store
