// Small helpers shared by the store tests.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace store_test {

inline unsigned mode_bits(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Siblings of `p` named "<name>.corrupt-*".
inline std::vector<std::filesystem::path> corrupt_copies(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
    if (e.path().filename().string().rfind(p.filename().string() + ".corrupt-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace store_test
