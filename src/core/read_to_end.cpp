#include "core/read_to_end.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace core {

std::optional<std::string> read_to_end(int fd, std::optional<uint64_t> size) {
  constexpr size_t kRun = 16384;
  size_t want = size ? static_cast<size_t>(*size) + 1 : kRun;
  std::string s;
  for (;;) {
    const size_t had = s.size();
    s.resize(had + want);
    const ssize_t n = ::read(fd, s.data() + had, want);
    if (n < 0 && errno == EINTR) {
      s.resize(had);
      continue;
    }
    if (n < 0) return std::nullopt;
    s.resize(had + static_cast<size_t>(n));
    if (n == 0 || (size && static_cast<size_t>(n) < want)) break;
    // More than the metadata said (a file that grew, or one whose metadata gives no size):
    // the rest comes in runs, never byte by byte.
    want = std::max(want, kRun);
  }
  return s;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto bytes = read_to_end(fd, regular ? std::optional<uint64_t>(st.st_size) : std::nullopt);
  ::close(fd);
  return bytes;
}

}  // namespace core
