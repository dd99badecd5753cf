#include "core/dir_signature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "core/unicode.hpp"

namespace core {

DirSignature dir_signature(const std::string& folder) {
  DirSignature out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The entry's type when the file system reports it saves a metadata read for folders
    // and links; the time needs one for every file anyway.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace(text::repair_utf8(e->d_name), st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0);
  }
  ::closedir(dir);
  return out;
}

}  // namespace core
