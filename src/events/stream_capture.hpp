// The stream capture: every event the bus delivers (and every event the web front end
// reports about itself) appended as one compact JSON line to `stream_capture.jsonl` in the
// data directory and to a shadow file in the temporary folder ($TMPDIR when it names a
// folder, else /tmp). It exists for debugging; the debug endpoints
// read, measure and clear it, and an issue report attaches one session's lines.
//
// The shadow file lies in a folder every user shares and holds whole conversations, so it
// is opened owner-only, never through a symbolic link, and never when another user owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace stream_capture {

namespace fs = std::filesystem;
using core::json::Json;

inline constexpr const char* kCaptureFileName = "stream_capture.jsonl";
inline constexpr const char* kShadowFileName = "tolvane-stream.jsonl";
// The shadow file in the temporary folder of this process (core::temp_root()).
fs::path default_shadow_path();
// Past this size a capture file keeps only its newest half (whole lines).
inline constexpr uint64_t kMaxCaptureBytes = 64ull << 20;

// The pair of files in use.
struct StreamCapture {
  fs::path path;      // the capture file in the data directory
  fs::path tmp_path;  // the shadow file
};

// Points the process-wide slot at `data_dir`'s capture file and the shadow file, if the
// slot is still empty; the first data directory of a process stays in force.
void init(const fs::path& data_dir);
// The same with an explicit shadow path (tests use their own instead of the shared one).
void init_paths(const fs::path& capture_path, const fs::path& shadow_path);
// Empties the slot. Only tests call this, to start each case from a fresh process state.
void reset_for_tests();

std::optional<fs::path> capture();
std::optional<fs::path> capture_tmp();

// One backend line: {"ts","kind":"backend_sse","session_id":key,"event":type,"data":props}.
void append(std::string_view key, std::string_view event_type, const Json& properties);
// One front-end line: the posted value, compact, as it came.
void append_frontend(const Json& value);

// The UTC time with exactly three fraction digits and "Z" (the "ts" of a backend line).
std::string capture_timestamp();

// The whole capture file of `data_dir`; empty when missing or not valid UTF-8.
std::string read_all(const fs::path& data_dir);
// The lines whose "session_id" equals `session_id` (a missing or non-text member counts as
// the empty text), each with a line feed, in file order.
std::string read_session(const fs::path& data_dir, std::string_view session_id);
// {"path","tmp_path","lines","bytes"} of `data_dir`'s capture file.
Json stats(const fs::path& data_dir);
// Empties the capture file of `data_dir` and the shadow file (both stay, empty).
void clear(const fs::path& data_dir);

// Opens the shadow file for appending (or truncating) the safe way: created 0600, not
// through a symbolic link, only a regular file owned by this user, its mode narrowed to
// 0600 when it was wider. -1 when any of that fails.
int open_shadow(const fs::path& path, bool truncate);

}  // namespace stream_capture
