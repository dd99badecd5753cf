#include "core/dir_signature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "core/unicode.hpp"

namespace core {

namespace {

bool plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

DirSignature dir_signature(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  const int fd = ::dirfd(dir);
  // The entry's type, when the file system reports it, spares folders and links a metadata
  // read; the time needs one for every file anyway.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
    names.emplace_back(e->d_name);
  }
  // The metadata reads are most of the cost: a large folder's are shared out to threads in
  // runs of names, each time landing in its name's place.
  constexpr size_t kRun = 512;
  std::vector<int64_t> times(names.size(), -1);  // -1: not a regular file, or unreadable
  auto stat_range = [&](int at, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      struct stat st {};
      if (::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      times[i] = st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
    }
  };
  const size_t runs = (names.size() + kRun - 1) / kRun;
  if (runs <= 1) {
    stat_range(fd, 0, names.size());
  } else {
    parallel_for(runs, [&](size_t r) { stat_range(fd, r * kRun, std::min(names.size(), (r + 1) * kRun)); });
  }
  std::vector<std::pair<std::string, int64_t>> found;
  found.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (times[i] < 0) continue;
    found.emplace_back(plain_ascii(names[i]) ? std::move(names[i]) : text::repair_utf8(names[i]), times[i]);
  }
  ::closedir(dir);
  // Sorted first, the map is built in one sweep; of two names that read the same once
  // repaired, the first listed stays.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  DirSignature out;
  for (auto& [name, time] : found)
    if (out.empty() || out.rbegin()->first != name) out.emplace_hint(out.end(), std::move(name), time);
  return out;
}

}  // namespace core
