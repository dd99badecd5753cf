/*
 * Fetches a URL into a file, by repeated GET attempts or by one request of another method.
 * download_with_options settles the method, destination and scheme and then picks the path. Both
 * paths open a stream, check the status before touching the file, and pass the body to write_body.
 * The file on disk is the state that GET attempts share: with resume on, an attempt reads its size
 * to decide where to continue. The abort flag goes to the client through cancel_of and is polled
 * between attempts and during pauses.
 */
#include "file_download/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/http_status.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"

namespace file_download {

namespace fs = std::filesystem;

namespace {

// Relaxed order is enough because no other data is read on the strength of the flag. A null flag
// means no abort.
bool aborted(const Context& ctx) { return ctx.abort && ctx.abort->load(std::memory_order_relaxed); }

std::string status_text(int status) {
  std::string out = std::to_string(status);
  auto reason = core::http_status::reason_phrase(status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

// The scheme an address names; empty when it names none ("localhost:8080/x" names a host
// and a port).
std::string scheme_of(const std::string& url) {
  std::string scheme = net::url_scheme(url);
  // The offset steps over the colon: in "localhost:8080/x" the next two characters are "80", so no
  // scheme is reported.
  if (scheme.empty() || url.compare(scheme.size() + 1, 2, "//") != 0) return "";
  return scheme;
}

// The accept option replaces given entries spelled exactly "Accept" and goes last; the other
// headers keep their order.
net::Headers with_accept(const DownloadOptions& o) {
  net::Headers headers;
  for (const auto& [k, v] : o.headers)
    if (!(o.accept && k == "Accept")) headers.emplace_back(k, v);
  if (o.accept) headers.emplace_back("Accept", *o.accept);
  return headers;
}

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Waits `d` on the clock, in slices so the abort flag is seen; false when aborted.
bool pause(const Context& ctx, std::chrono::milliseconds d) {
  // The deadline is fixed once, so slices that oversleep do not add up.
  auto deadline = ctx.clock->now() + d;
  while (!aborted(ctx)) {
    auto now = ctx.clock->now();
    if (now >= deadline) return true;
    auto slice = std::min<core::Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    ctx.clock->sleep_for(slice);
  }
  return false;
}

// The first byte position of a "bytes first-last/size" Content-Range value.
std::optional<uint64_t> range_start(const std::string& value) {
  std::string_view v = core::text::trim(value);
  if (v.size() < 6 || core::text::ascii_lower(v.substr(0, 6)) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  v = core::text::trim(v);
  uint64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    // Keeps n * 10 + 9 within 64 bits, so a longer number is refused instead of wrapping.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return n;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports a failure of the close (the last write-back).
  std::optional<int> close() {
    // fd is cleared first so that the destructor does not close the same number again, even when
    // this close fails.
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return errno;
    return std::nullopt;
  }
};

net::Cancel cancel_of(const Context& ctx) {
  net::Cancel c;
  c.flag = ctx.abort;
  return c;
}

using Attempt = core::Result<uint64_t>;

// One GET attempt: the byte count of the file afterwards, or the attempt's failure text.
Attempt get_attempt(const std::string& url, const fs::path& dest, const net::Headers& headers, bool resume,
                    const Context& ctx) {
  uint64_t offset = 0;
  if (resume) {
    std::error_code ec;
    auto size = fs::file_size(dest, ec);
    if (!ec) offset = size;
  }
  net::Request req;
  req.url = url;
  req.headers = headers;
  req.only_given_headers = true;
  req.max_redirects = 10;
  req.timeout = ctx.attempt_limit;
  // A partial file of 1000 bytes asks for "bytes=1000-". An empty, missing or too large one sends
  // no Range header from here and is written from the start.
  if (resume && offset >= 1 && offset < kMaxResumeOffset)
    req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  auto opened = net::open(req, cancel_of(ctx));
  if (!opened.ok()) return core::fail("request failed: " + opened.error().innermost());
  net::Stream& stream = *opened.value();
  const int status = stream.status();
  // 416 says the range starts past the end of the resource, so the file on disk counts as complete
  // and its size is returned with nothing written.
  if (status == 416) return offset;
  if (status < 200 || status > 299) return core::fail("server returned HTTP " + status_text(status));

  bool append = false;
  // Another 2xx status carries the whole resource even in answer to a range request, so append
  // stays false and the old bytes are truncated.
  if (status == 206) {
    // Bytes go where the server says they start: at the resume offset they continue the
    // file, at 0 they are the whole resource again; anywhere else they would corrupt it.
    auto cr = net::header_value(stream.headers(), "Content-Range");
    auto start = cr ? range_start(*cr) : std::nullopt;
    if (start && *start == offset && offset > 0) append = true;
    else if (!start || *start != 0)
      return core::fail("read failed: unexpected Content-Range " + (cr ? *cr : std::string("(none)")));
  }
  // Opened after the status checks, so a refused request leaves the partial file intact for the
  // next attempt.
  Fd file;
  file.fd = append ? ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)
                   : ::open(dest.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (file.fd < 0) return core::fail((append ? "open failed: " : "create failed: ") + sys_error(errno));
  uint64_t count = append ? offset : 0;
  uint64_t written = 0;
  auto failed = write_body(stream, file.fd, [&](uint64_t n) { written = n; });
  count += written;
  // Bytes written before a failure stay on disk, and the next resuming attempt continues from
  // them.
  if (failed)
    return core::fail((failed->kind == BodyFailure::Kind::Read ? "read failed: " : "write failed: ") + failed->text);
  if (auto err = file.close()) return core::fail("flush failed: " + sys_error(*err));
  // Zero bytes fail the attempt when the destination path contains this name; for other paths an
  // empty file is a success.
  if (count == 0 && dest.string().find("WebView2") != std::string::npos)
    return core::fail("downloaded file too small");
  return count;
}

// Repeats get_attempt until it succeeds, the run is aborted or the tries are used up. Failures are
// retried alike, a 404 as well as a lost connection, and the last one's text goes into the final
// message. The default 3 retries make 4 attempts, with pauses of 2, 4 and 6 seconds between them.
core::Result<std::string> get_path(const std::string& url, const fs::path& dest, const DownloadOptions& o,
                                   const Context& ctx) {
  const net::Headers headers = with_accept(o);
  // The cap also keeps retries + 1 from wrapping to 0, which would skip the loop altogether.
  const uint32_t retries = std::min(o.retries.value_or(3), kMaxRetries);
  const bool resume = o.resume.value_or(true);
  std::string last;
  for (uint32_t n = 1; n <= retries + 1; ++n) {
    auto attempt = get_attempt(url, dest, headers, resume, ctx);
    if (attempt.ok())
      return "Downloaded " + url + " -> " + dest.string() + " (" + std::to_string(*attempt) + " bytes)";
    last = attempt.error().message;
    if (aborted(ctx)) return core::fail("download stopped: the run was interrupted (" + last + ")");
    if (n <= retries && !pause(ctx, std::chrono::seconds(2 * n)))
      return core::fail("download stopped: the run was interrupted (" + last + ")");
  }
  return core::fail("download failed after " + std::to_string(retries + 1) + " attempts: " + last);
}

// Makes one request, so the retries and resume options have no effect here. The old file is
// truncated once a 2xx status has arrived, and a later failure leaves whatever was written.
core::Result<std::string> single_path(const std::string& url, const fs::path& dest, const std::string& method,
                                      const DownloadOptions& o, const Context& ctx) {
  net::Request req;
  static const char* const kMethods[] = {"POST", "PUT", "PATCH", "DELETE", "HEAD"};
  req.method = "GET";
  // A method outside the table is sent as GET but stays on this one-request path.
  for (const char* m : kMethods)
    if (method == m) req.method = m;
  req.url = url;
  req.headers = with_accept(o);
  req.only_given_headers = true;
  req.max_redirects = 10;
  req.timeout = ctx.single_limit;
  if (o.body) {
    req.body = *o.body;
    req.send_body = true;
  }
  auto opened = net::open(req, cancel_of(ctx));
  if (!opened.ok()) return core::fail("request failed: " + opened.error().innermost());
  net::Stream& stream = *opened.value();
  const int status = stream.status();
  if (status < 200 || status > 299) return core::fail("server returned HTTP " + status_text(status));
  Fd file;
  file.fd = ::open(dest.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (file.fd < 0) return core::fail("write failed: " + sys_error(errno));
  uint64_t written = 0;
  auto failed = write_body(stream, file.fd, [&](uint64_t n) { written = n; });
  if (failed)
    return core::fail((failed->kind == BodyFailure::Kind::Read ? "read failed: " : "write failed: ") + failed->text);
  if (auto err = file.close()) return core::fail("write failed: " + sys_error(*err));
  return "Downloaded " + url + " -> " + dest.string() + " (" + std::to_string(written) + " bytes, HTTP " +
         std::to_string(status) + ")";
}

}  // namespace

// Copies the stream to fd until it ends or fails; an empty result means success, and fd stays open
// for the caller. Idle just leads to another read, so this loop sets no time limit of its own: a
// silent transfer lasts until the stream reports End or Failed.
std::optional<BodyFailure> write_body(net::Stream& stream, int fd, const std::function<void(uint64_t)>& on_chunk) {
  std::string chunk;
  uint64_t total = 0;
  while (true) {
    switch (stream.read(chunk, std::chrono::milliseconds(200))) {
      case net::Stream::Read::Chunk: {
        auto w = core::write_fd_all(fd, chunk);
        if (!w.ok()) return BodyFailure{BodyFailure::Kind::Write, w.error().message};
        // Counted after the write, so a chunk that failed partway is not in the total.
        total += chunk.size();
        if (on_chunk) on_chunk(total);
        break;
      }
      case net::Stream::Read::End:
        return std::nullopt;
      case net::Stream::Read::Failed:
        return BodyFailure{BodyFailure::Kind::Read, stream.error().innermost()};
      case net::Stream::Read::Idle:
        break;
    }
  }
}

core::Result<std::string> download_with_options(const std::string& url, const std::string& path,
                                                const std::optional<fs::path>& workdir,
                                                const DownloadOptions& options, const Context& ctx) {
  std::string method = options.method.value_or("GET");
  // single_path compares with upper-case names, so "post" must become "POST". The cast avoids
  // undefined behaviour for negative char values.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::path dest = path;
  if (workdir && !dest.is_absolute()) dest = *workdir / dest;
  if (auto parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return core::fail("failed to create directory: " + ec.message());
  }
  // Only HTTP and HTTPS are fetched: another scheme is refused before any attempt rather
  // than failing each try in the client's words.
  if (std::string scheme = scheme_of(url); !scheme.empty() && scheme != "http" && scheme != "https")
    return core::fail("request failed: unsupported URL scheme " + scheme);
  if (method == "GET") return get_path(url, dest, options, ctx);
  return single_path(url, dest, method, options, ctx);
}

}  // namespace file_download
