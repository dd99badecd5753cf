#include "events/stream_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/tempfile.hpp"
#include "core/unicode.hpp"

namespace stream_capture {

namespace {

std::mutex g_slot_mu;
std::optional<StreamCapture> g_slot;
// Serialises writers so that a line and its line feed reach both files whole.
std::mutex g_write_mu;

std::optional<StreamCapture> slot_copy() {
  std::lock_guard g(g_slot_mu);
  return g_slot;
}

int open_capture(const fs::path& path, bool truncate) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  return ::open(path.c_str(), flags, 0666);
}

// The newest half of the file open on `fd` (from the first line that starts at or after
// its middle); empty when it cannot be read.
std::string newest_half(int fd, off_t size) {
  const off_t from = size / 2;
  std::string tail(static_cast<size_t>(size - from), '\0');
  ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
  if (got <= 0) return {};
  tail.resize(static_cast<size_t>(got));
  // Keep whole lines: drop the partial line the middle falls in (unless the middle is a line start).
  if (from > 0) {
    char before = 0;
    if (::pread(fd, &before, 1, from - 1) != 1 || before != '\n') {
      size_t nl = tail.find('\n');
      tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
    }
  }
  return tail;
}

// Appends `line` to the file open on `fd`; past kMaxCaptureBytes the file is cut down to its
// newest half, so an always-on capture cannot fill the disk.
void append_bounded(int fd, const std::string& line) {
  (void)core::write_fd_all(fd, line);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) <= kMaxCaptureBytes) return;
  std::string keep = newest_half(fd, st.st_size);
  if (::ftruncate(fd, 0) != 0) return;
  // O_APPEND writes land at the new end.
  (void)core::write_fd_all(fd, keep);
}

void write_line(const std::string& line) {
  auto s = slot_copy();
  if (!s) return;
  std::lock_guard g(g_write_mu);
  if (!s->path.empty()) {
    std::error_code ec;
    if (s->path.has_parent_path()) fs::create_directories(s->path.parent_path(), ec);
    int fd = open_capture(s->path, false);
    if (fd >= 0) {
      append_bounded(fd, line);
      ::close(fd);
    }
  }
  if (!s->tmp_path.empty()) {
    std::error_code ec;
    if (s->tmp_path.has_parent_path()) fs::create_directories(s->tmp_path.parent_path(), ec);
    int fd = open_shadow(s->tmp_path, false);
    if (fd >= 0) {
      append_bounded(fd, line);
      ::close(fd);
    }
  }
}

// Splits on line feeds, dropping a carriage return before each; a last line without a
// line feed counts as a line, a final line feed does not start another.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!core::text::is_valid_utf8(text)) return {};
  return text;
}

fs::path shadow_path_in_force() {
  auto s = slot_copy();
  if (s) return s->tmp_path;
  return default_shadow_path();
}

}  // namespace

int open_shadow(const fs::path& path, bool truncate) {
  // O_NONBLOCK keeps a planted FIFO from hanging the writer; the type check refuses it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

fs::path default_shadow_path() { return core::temp_root() / kShadowFileName; }

void init(const fs::path& data_dir) { init_paths(data_dir / kCaptureFileName, default_shadow_path()); }

void init_paths(const fs::path& capture_path, const fs::path& shadow_path) {
  std::lock_guard g(g_slot_mu);
  if (!g_slot) g_slot = StreamCapture{capture_path, shadow_path};
}

void reset_for_tests() {
  std::lock_guard g(g_slot_mu);
  g_slot.reset();
}

std::optional<fs::path> capture() {
  auto s = slot_copy();
  if (!s) return std::nullopt;
  return s->path;
}

std::optional<fs::path> capture_tmp() {
  auto s = slot_copy();
  if (!s) return std::nullopt;
  return s->tmp_path;
}

std::string capture_timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(ts.tv_nsec / 1000000));
  return buf;
}

void append(std::string_view key, std::string_view event_type, const Json& properties) {
  if (!slot_copy()) return;
  Json line = Json::object();
  line["ts"] = capture_timestamp();
  line["kind"] = "backend_sse";
  line["session_id"] = std::string(key);
  line["event"] = std::string(event_type);
  line["data"] = properties;
  write_line(core::json::dump_compact(line) + "\n");
}

void append_frontend(const Json& value) {
  if (!slot_copy()) return;
  write_line(core::json::dump_compact(value) + "\n");
}

std::string read_all(const fs::path& data_dir) { return read_text(data_dir / kCaptureFileName); }

std::string read_session(const fs::path& data_dir, std::string_view session_id) {
  std::string out;
  const std::string text = read_all(data_dir);
  for (std::string_view line : split_lines(text)) {
    if (core::text::is_blank(line)) continue;
    auto v = core::json::parse(line);
    if (!v) continue;
    std::string sid;
    if (v->is_object()) {
      if (auto s = core::json::get_string(*v, "session_id")) sid = *s;
    }
    if (sid == session_id) {
      out.append(line);
      out.push_back('\n');
    }
  }
  return out;
}

Json stats(const fs::path& data_dir) {
  fs::path path = data_dir / kCaptureFileName;
  std::string text = read_all(data_dir);
  Json out = Json::object();
  out["path"] = core::text::repair_utf8(path.string());
  out["tmp_path"] = shadow_path_in_force().string();
  out["lines"] = split_lines(text).size();
  out["bytes"] = text.size();
  return out;
}

void clear(const fs::path& data_dir) {
  std::lock_guard g(g_write_mu);
  int fd = open_capture(data_dir / kCaptureFileName, true);
  if (fd >= 0) ::close(fd);
  fd = open_shadow(shadow_path_in_force(), true);
  if (fd >= 0) ::close(fd);
}

}  // namespace stream_capture
