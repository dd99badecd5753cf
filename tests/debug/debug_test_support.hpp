// Helpers of the debug tests: whether a workspace tool is on the search path (and the skip
// for tests that need one), and a path's permission bits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / tool;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

#define REQUIRE_TOOL(t) \
  if (!on_path(t)) GTEST_SKIP() << t " is not installed (scripts/deps.txt lists it)"

// The permission bits of `p` itself (a link is not followed); 07777 when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}
