// POST /api/reset: brings the installation back to a clean state. It stops what runs in the
// background, forgets the in-memory records, empties the data directory (keeping the maker
// sign-in and the model providers unless asked to remove them), starts a fresh headless
// manager on the same port and ends this process shortly after answering.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"

namespace api {

// Removes every direct entry of `folder` except those whose path equals a kept path
// (compared by path components). Folders go with everything in them; a symbolic link is
// removed itself, never what it points to. Failures are ignored.
void remove_dir_contents_except(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& kept);

namespace settings {

struct ResetRequest {
  std::optional<bool> remove_account;
  static core::Result<ResetRequest> from_json(const Json& v);
};

inline constexpr const char* kResetKeptMessage = "All user data cleared (TolVane login and providers kept).";
inline constexpr const char* kResetAllMessage = "All user data cleared \u2014 the app is back to its first-install state.";

// The paths under `data_dir` that survive a reset: none when the account goes too.
std::vector<std::filesystem::path> reset_kept_paths(const std::filesystem::path& data_dir, bool remove_account);

// Empties `data_dir` as the reset does (manager.log and manager.lock stay at its top), then
// creates it again when it is missing.
void clear_data_dir(const std::filesystem::path& data_dir, bool remove_account);

// The port the lock file in `data_dir` records (a non-negative integer, kept to 16 bits);
// 8090 when it cannot be read.
uint16_t relaunch_port(const std::filesystem::path& data_dir);

Response reset_app(const ApiState& st, Request& req);

}  // namespace settings
}  // namespace api
