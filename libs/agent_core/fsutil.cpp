/*
 * Reads and writes whole files in binary mode, so no bytes are translated, and reports failure
 * through the return value.
 */
#include "agent_core/fsutil.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace agent_core::fsutil {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

core::Status write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return core::fail(std::strerror(errno) + std::string(" (os error ") + std::to_string(errno) + ")");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the state test after it also catches a write that fails
  // only then.
  out.close();
  if (!out) return core::fail(std::strerror(errno));
  return {};
}

}  // namespace agent_core::fsutil
