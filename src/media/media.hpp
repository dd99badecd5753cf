// The ffmpeg toolkit: where ffmpeg and ffprobe are, what a media file holds, which encoder
// writes an audio format, and the one runner through which every ffmpeg conversion goes (the
// media tool, the speech tools and transcription alike).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace media {

// TOLVANE_FFMPEG_PATH when it names a regular file (white space around it ignored), else the
// first installed copy of `bundled_candidates`, else PATH ("ffmpeg", then "ffmpeg.exe").
// Nothing is cached: every call looks again.
std::optional<std::filesystem::path> find_ffmpeg();
// The same with TOLVANE_FFPROBE_PATH and "ffprobe".
std::optional<std::filesystem::path> find_ffprobe();

// Where a copy of `name` installed with the application may be: under the home folder's
// .tolvane/bin, beside the running executable (plain, in binaries/, with target-triple
// suffixes) and in the system folders. Never relative to the current folder, which in the
// terminal interface is the user's project.
std::vector<std::filesystem::path> bundled_candidates(const std::string& name);

// The first folder of PATH holding a regular file called `name`.
std::optional<std::filesystem::path> which(const std::string& name);

// "ffmpeg: <path or not found> | ffprobe: <path or not found>".
std::string availability();

// Creates the parent folder of `path` with its missing ancestors; "mkdir {}: {}" on failure.
core::Result<void> ensure_parent(const std::filesystem::path& path);

// (encoder, file extension) for an audio format name, compared after ASCII lower-casing.
std::pair<const char*, const char*> audio_codec_for_format(const std::string& format);

// True when ffmpeg would read `text` as a protocol address rather than a file name
// ("http://…", "concat:a|b", "subfile,,…", "pipe:1", "file:x").
bool names_protocol(std::string_view text);

// A path as ffmpeg's argument that always names a file: a relative one that would read as
// a protocol address gets "./" in front; everything else is its text unchanged.
std::string file_arg(const std::filesystem::path& path);

struct ProbeInfo {
  std::string summary;
  core::json::Json json;
};

// ffprobe's report of the file with a short summary; when ffprobe is missing or fails, a
// reading of `ffmpeg -i`. Blocks for as long as the programs run.
core::Result<ProbeInfo> probe(const std::filesystem::path& path);

// Runs ffmpeg with exactly these arguments (no shell), standard input /dev/null, both output
// streams read while it runs. Success: the log (stdout, "\n", stderr; either alone when the
// other is empty). Failures: "ffmpeg not found. ...", "spawn ffmpeg failed: {}",
// "interrupted" (the stop flag, seen within 200 ms), "ffmpeg timed out after {}s" and
// "ffmpeg exited with {}:\n{}" (at most 4000 characters of log). A child started here has
// always ended and been reaped when the call returns. No limit given means 300 s.
// `cwd`, when given, is the child's working folder: relative names in `args` are read
// against it.
core::Result<std::string> run_ffmpeg(const std::vector<std::string>& args,
                                     std::optional<std::chrono::seconds> timeout = std::nullopt,
                                     std::shared_ptr<std::atomic<bool>> stop = nullptr,
                                     const std::filesystem::path& cwd = {});

}  // namespace media
