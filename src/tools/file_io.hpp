// File reading and writing beneath the file tools: reads that stop at a byte bound instead of
// loading a whole file first, a line reader that keeps only a bounded head of each line, and
// writes that go to a temporary sibling and are renamed over the target, so a failed or
// interrupted write never leaves a half-written file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tools::file_io {

namespace fs = std::filesystem;

enum ErrorKind { kOther = 0, kTooLarge = 1, kNotUtf8 = 2 };

// The text of a failed system call: strerror of `err`.
std::string describe_errno(int err);

inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotRegularText = "not a regular file (a device, pipe or socket)";

// While one of these lives on a thread, the operations of this file follow no symbolic link
// anywhere in a path. The file tools hold one while they work on a real location the guard
// has judged (every link on the way already resolved): a link that appears on the way after
// the judgement makes the operation fail with "Too many levels of symbolic links" instead of
// leading somewhere else. Scopes nest; the outermost one that is on counts.
class NoLinksScope {
 public:
  explicit NoLinksScope(bool on);
  ~NoLinksScope();
  NoLinksScope(const NoLinksScope&) = delete;
  NoLinksScope& operator=(const NoLinksScope&) = delete;

 private:
  bool previous_;
};

// True while a NoLinksScope is on for this thread.
bool following_no_links();

// open(2) of `path` (a new descriptor, or -1 with errno), through no symbolic link while a
// NoLinksScope is on.
int open_path(const fs::path& path, int flags, unsigned mode = 0);
// rename(2) and unlink(2) of one entry: the folders on the way are reached as open_path does
// and the entries themselves are never followed (a link is renamed or removed as a link).
core::Status rename_entry(const fs::path& from, const fs::path& to);
core::Status unlink_entry(const fs::path& path);

// The readers below open regular files only (symbolic links followed): a device or a pipe
// fails with kNotRegularText instead of blocking or reading for ever.

// The whole file when it holds at most `max_bytes`; kTooLarge when it holds more (only
// max_bytes + 1 bytes are read to find out).
core::Result<std::string> read_bounded(const fs::path& path, uint64_t max_bytes);

// Checks UTF-8 fed in pieces that may split a character.
class Utf8Check {
 public:
  void feed(std::string_view bytes);
  // True when everything fed so far is valid and no character is left unfinished.
  bool finish() const { return ok_ && need_ == 0; }
  bool ok() const { return ok_; }

 private:
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  bool ok_ = true;
};

// Streams a file's lines. A line is split at '\n' (the '\n' is not part of it); a final
// line without '\n' is a line too, and an empty file has none. Of each line at most
// `keep_bytes` are kept (cut on a character boundary); the rest is read, checked and
// dropped, so memory stays bounded whatever the file holds.
class LineReader {
 public:
  LineReader(int fd, size_t keep_bytes);
  LineReader(LineReader&& o) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  static core::Result<LineReader> open(const fs::path& path, size_t keep_bytes);

  // Reads the next line into `line`; false at the end of the file. Fails with kNotUtf8 on
  // the first line that is not UTF-8, or with the system's text on a read error.
  core::Result<bool> next(std::string& line);
  // Whether the line last read ended with '\n' (only the file's last line may not).
  bool ended_with_newline() const { return ended_nl_; }

 private:
  int fd_ = -1;
  size_t keep_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool ended_nl_ = false;
};

// Reads a whole file as blocks of whole lines of about `block_bytes` (each line ended by
// '\n', lines cut to `line_keep_bytes` as LineReader does) and hands each block to `sink`.
core::Status for_each_line_block(const fs::path& path, size_t block_bytes, size_t line_keep_bytes,
                                 const std::function<void(std::string& block)>& sink);

// Replaces the content of `path` in one step: the data goes to a new hidden sibling file
// which is synced and renamed over the target. A symbolic link is followed, so the file it
// names is replaced and the link stays (under a NoLinksScope, a link there fails instead). An existing file keeps its permission bits (and,
// where allowed, its owner); a new one gets 0666 less the process's file-creation mask.
core::Status replace_file(const fs::path& path, std::string_view data);

// Copies `source`'s content and permission bits to `target` the same way (streamed, so a
// large file is never held in memory); answers the number of bytes copied.
core::Result<uint64_t> copy_file_atomic(const fs::path& source, const fs::path& target);

}  // namespace tools::file_io
