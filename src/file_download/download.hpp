// The agent's file download: a GET streamed to disk in attempts that continue a partial
// file with a range request and pause between tries, or one request of another method whose
// answer is written to the file. Also the writer that streams an answer body into an open
// file, shared with the update installers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "net/http.hpp"

namespace file_download {

struct DownloadOptions {
  std::optional<std::string> method;                               // "GET" when absent
  std::vector<std::pair<std::string, std::string>> headers;        // sent as they are, in order
  std::optional<uint32_t> retries;                                 // 3 when absent; capped at kMaxRetries
  std::optional<bool> resume;                                      // true when absent
  std::optional<std::string> accept;                               // becomes the "Accept" entry
  std::optional<std::string> body;                                 // single-request path only
};

// What the caller supplies around one download: the clock the pauses wait on, the run's
// abort flag (pauses and transfers stop when it is set) and the time limits.
struct Context {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::shared_ptr<const std::atomic<bool>> abort;
  std::chrono::milliseconds attempt_limit{60'000};  // one GET attempt, body included
  std::chrono::milliseconds single_limit{120'000};  // the one request of another method
};

// More retries than this are not made, whatever the caller asks.
inline constexpr uint32_t kMaxRetries = 10;
// A partial file this large is downloaded again from the start instead of resumed.
inline constexpr uint64_t kMaxResumeOffset = 300'000'000;

// Success: "Downloaded {url} -> {path} ({n} bytes)" (GET) or "... ({n} bytes, HTTP {status})".
// Failure: the failure text (the tool puts "Error: " before it).
core::Result<std::string> download_with_options(const std::string& url, const std::string& path,
                                                const std::optional<std::filesystem::path>& workdir,
                                                const DownloadOptions& options, const Context& ctx = {});

// How streaming a body into a file ended.
struct BodyFailure {
  enum class Kind { Read, Write } kind;
  std::string text;  // the client's or the system's description
};

// Reads the rest of the answer body and writes each chunk completely to `fd` before the
// next is read, calling `on_chunk(total written)` after each. Nothing is held beyond a chunk.
std::optional<BodyFailure> write_body(net::Stream& stream, int fd, const std::function<void(uint64_t)>& on_chunk = {});

}  // namespace file_download
