#include "core/dir_signature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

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
  std::vector<std::pair<std::string, int64_t>> found;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The entry's type, when the file system reports it, spares folders and links a metadata
    // read; the time needs one for every file anyway.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string_view name(e->d_name);
    found.emplace_back(plain_ascii(name) ? std::string(name) : text::repair_utf8(name),
                       st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0);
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
