// Descriptor helpers of the file API's own writes: a descriptor closed when it goes out of
// scope, and a write of a whole buffer that reports the errno value of a failure.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

namespace api::files {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now; the errno value when the close fails (a deferred write error).
  std::optional<int> close_now() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? std::nullopt : std::optional<int>(errno);
  }
};

inline std::optional<int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace api::files
