// The gate on filter files that come from a project or from the user: a file's text is
// used only when the trust store records the SHA-256 of exactly that content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zaz::hooks {

struct TrustStatus {
  enum class Kind { Trusted, Untrusted, ContentChanged, EnvOverride } kind = Kind::Untrusted;
  std::string expected;  // ContentChanged: the stored hash
  std::string actual;    // ContentChanged: the hash of the current bytes
};

struct TrustEntry {
  std::string sha256;
  std::string trusted_at;
};

struct TrustStore {
  uint32_t version = 0;
  std::map<std::string, TrustEntry> trusted;
};

struct TrustCheck {
  TrustStatus status;
  std::optional<std::string> content;  // present for Trusted and EnvOverride
};

std::vector<std::pair<std::string, std::filesystem::path>> gated_filter_paths_labeled();
::core::Result<TrustCheck> check_trust_with_content(const std::filesystem::path& path);
::core::Result<TrustStore> read_store();
::core::Result<std::filesystem::path> store_path();
::core::Result<std::string> canonical_key(const std::filesystem::path& path);
std::string compute_hash_bytes(std::string_view bytes);

}  // namespace zaz::hooks
