// The user's account at the maker's online service: the record in config/auth.json (written
// owner-only, since it holds the tokens), the test that tells the maker's base URL apart, and
// the in-memory login state of a process. Every part of the program reads the account through
// load_auth; the account counts as signed in exactly when `api_token` is not empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app_state { struct Service; }

namespace auth_tolvane {

using core::json::Json;

struct TolvaneAuth {
  std::string base_url;       // the maker's model service, set at sign-in
  std::string api_token;      // bearer token; empty means signed out
  std::string refresh_token;  // kept, never sent
  std::string phone;
  std::optional<int64_t> user_id;
  std::optional<std::string> logged_in_at;  // RFC 3339, UTC
  std::string language;
  std::string display_name;
  std::string email;

  bool signed_in() const { return !api_token.empty(); }
  // The nine keys in file order; the optionals as null when unset.
  Json to_json() const;
  // Each key on its own: a value of another JSON type leaves that field at its default.
  static TolvaneAuth from_json(const Json& v);
  bool operator==(const TolvaneAuth&) const = default;
};

// <data dir>/config/auth.json
std::filesystem::path auth_path(const std::filesystem::path& data_dir);
// The record in the file; a missing, unreadable or malformed file gives the empty record.
TolvaneAuth load_auth(const std::filesystem::path& data_dir);
// Writes the record (pretty-printed, through a temporary sibling created 0600 before any byte
// is written, then renamed); failures are dropped.
void save_auth(const std::filesystem::path& data_dir, const TolvaneAuth& auth);
// The same write for callers that tell the user when the record could not be stored.
core::Status write_auth(const std::filesystem::path& data_dir, const TolvaneAuth& auth);
// Whether a provider base URL points at the maker's API base URL (or a path below it);
// surrounding white space, trailing "/" and ASCII case do not matter.
bool is_tolvane_base(std::string_view base_url);

// The account's state in memory, one per process (held by the application state).
struct TolvaneLoginState {
  std::mutex mu;
  std::map<std::string, std::string> pending;  // sign-in state value -> redirect URI
  std::atomic<bool> profile_backfill_started{false};
};

// The run-hook registration ("maker-account"): every agent run tells the maker's model
// service apart with is_tolvane_base.
app_state::Service registration();

}  // namespace auth_tolvane
