// OAuth for tool servers reached over HTTP: the token store (one owner-only JSON file per
// server), PKCE, the authorization URL, endpoint discovery with its fallback, the code
// exchange, the refresh grant and the choice of the bearer token a server is connected with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace mcp::oauth {

struct McpToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_at;  // Unix seconds
  std::optional<std::string> scope;
  std::string server_name;
  bool operator==(const McpToken&) const = default;
};

struct McpOAuthMetadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

// The data directory whose `mcp-tokens` folder holds the tokens when TOLVANE_MCP_TOKENS_DIR
// is not set; the application state sets it when it registers the tool-server manager.
void set_data_dir(const std::filesystem::path& dir);

// The server's token file: TOLVANE_MCP_TOKENS_DIR (taken as it is, empty included) or the
// data directory's `mcp-tokens`, then the name + ".json". A name that is not a plain file
// name ("/" inside, "." or "..", a NUL, or a leading "%") is percent-encoded, so the file
// always lies inside the folder.
std::filesystem::path token_path(const std::string& server_name);
// The stored token; none for a missing, unreadable or malformed file.
std::optional<McpToken> get_mcp_token(const std::string& server_name);
// Writes the token file in place (mode 0600), creating the folder (mode 0700) when missing.
core::Status store_mcp_token(const McpToken& token);

// The token file's content: all five keys in order, absent values as null.
std::string token_json(const McpToken& token);
core::Result<McpToken> parse_token_json(const std::string& text);

// Base64 URL-safe without "=" fill of the SHA-256 of the verifier (the S256 method).
std::string pkce_challenge(const std::string& verifier);
// 32 secure random bytes in the same encoding (43 characters); used for verifier and state.
std::string random_url_safe_token();
std::string base64url_no_pad(std::string_view bytes);
// Letters, digits and "-._~" kept, every other byte as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

std::string build_mcp_auth_url(const std::string& authorization_endpoint, const std::string& redirect_uri,
                               const std::string& code_verifier, const std::string& state);
// The URL without its trailing "/" characters.
std::string normalized_server_url(const std::string& url);
McpOAuthMetadata fallback_oauth_metadata(const std::string& server_url);
// GET {server}/.well-known/oauth-authorization-server within 10 s; anything but a 2xx answer
// (or no answer) gives the fallback; a 2xx body that is not JSON is an error.
core::Result<McpOAuthMetadata> fetch_oauth_metadata(const std::string& server_url);

// Posts the authorization-code grant (30 s limit); the token's server_name stays empty.
core::Result<McpToken> exchange_code(const std::string& token_endpoint, const std::string& code,
                                     const std::string& code_verifier, const std::string& redirect_uri);
// Posts the refresh grant with the stored refresh token (30 s limit) and stores the result.
core::Result<McpToken> refresh_mcp_token(const std::string& server_name, const std::string& token_endpoint);

// The current Unix time in whole seconds (0 before 1970).
uint64_t now_unix();

// The bearer token a server is connected with: the stored one, refreshed when it expires
// within 60 seconds of `now`; none when nothing usable is stored.
core::Result<std::optional<std::string>> get_valid_mcp_token(const std::string& server_name, const std::string& url,
                                                             uint64_t now);
core::Result<std::optional<std::string>> get_valid_mcp_token(const std::string& server_name, const std::string& url);

// One sign-in attempt, ready to run.
struct McpAuthSession {
  std::string server_name, auth_url, redirect_uri, code_verifier, state;
  McpOAuthMetadata endpoints;
};
struct McpAuthOutcome {
  std::string server_name, auth_url, redirect_uri;
  std::filesystem::path token_path;
};

// A listening socket for the redirect, with the host and the expected path; closes itself.
struct CallbackListener {
  int fd = -1;
  std::string host, path;
  CallbackListener() = default;
  CallbackListener(CallbackListener&& o) noexcept : fd(std::exchange(o.fd, -1)), host(std::move(o.host)), path(std::move(o.path)) {}
  CallbackListener& operator=(CallbackListener&&) = delete;
  ~CallbackListener();
};

// How a URL reaches the user's browser: success or the opener's error text.
using BrowserOpener = std::function<core::Status(const std::string& url)>;
// Starts `xdg-open` with the URL (no shell) and takes its exit within 5 seconds.
core::Status open_with_xdg_open(const std::string& url);

core::Result<McpAuthSession> begin_mcp_auth(const std::string& server_name, const std::string& server_url);
core::Result<CallbackListener> bind_callback_listener(const std::string& redirect_uri);
// Accepts one connection within 180 s on `clock`, reads its request head (10 s, 8 KiB),
// answers the fixed page and checks path, state and code.
core::Result<std::string> wait_for_authorization_code(CallbackListener listener, const std::string& expected_state,
                                                      core::Clock& clock);
core::Result<McpAuthOutcome> run_mcp_auth_session(const McpAuthSession& session, const BrowserOpener& open,
                                                  core::Clock& clock);
core::Result<McpAuthOutcome> run_mcp_auth_flow(const std::string& server_name, const std::string& server_url,
                                               const BrowserOpener& open = open_with_xdg_open,
                                               core::Clock& clock = *core::system_clock());

}  // namespace mcp::oauth
