// Deep links of the desktop application's scheme "tolvane": the sign-in callback
// tolvane://callback?code=...&state=... arrives either as an argument of this launch or of
// a second launch handed over by the single-instance service. The handler brings the main
// window forward and forwards code and state to the local API, whose account endpoint
// completes the sign-in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

inline constexpr const char* kDeepLinkScheme = "tolvane";
inline constexpr uint16_t kApiPort = 8090;

// A URL as far as deep links need it: the scheme (lower case) and the raw query.
struct DeepLinkUrl {
  std::string text;
  std::string scheme;
  std::string query;  // without "?" and without a fragment; empty when there is none
};

// Parses an absolute URL ("scheme:" with a valid scheme, and for "//" forms an authority
// without spaces or forbidden host characters and a numeric port). nullopt otherwise.
std::optional<DeepLinkUrl> parse_url(std::string_view text);

// application/x-www-form-urlencoded pairs: "&"-separated, name and value split at the
// first "=", "+" read as a space, percent escapes decoded (a broken escape stays as is).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The request path "/api/tolvane/callback?code=...&state=..." for a link that carries both
// `code` and `state` (exact names, the last of repeated names wins); nullopt otherwise.
std::optional<std::string> callback_path(const DeepLinkUrl& url);

// The arguments of a launch that are deep links of our scheme: longer than 9 bytes, begin
// with "tolvane://" and parse as URLs.
std::vector<DeepLinkUrl> deep_link_args(const std::vector<std::string>& args);

// Whether `uri` is a page of the program's own interface (scheme "tolvane"). Interface
// commands and permission requests (camera, microphone, notifications, location) are
// honoured only for such pages, never for other pages a webview shows.
bool is_own_interface_uri(std::string_view uri);

// The answer to a webview's permission request: only a view that grants requests at all
// (the main window), and only while it shows the program's own interface.
bool permission_granted(bool view_grants, std::string_view current_uri);

// Sends `path` as one GET to 127.0.0.1:`port` on a background thread; the answer is ignored.
// While no connection can be made (the server is still starting) it retries for 10 s.
void send_callback(std::string path, uint16_t port = kApiPort);

// Shows the main window (always, also for an empty list), then forwards each link that
// carries code and state, in list order. Never blocks on the network.
void handle_tolvane_deep_link(const std::function<void()>& show_main_window, const std::vector<DeepLinkUrl>& urls,
                              const std::function<void(std::string)>& send = [](std::string p) {
                                send_callback(std::move(p));
                              });

}  // namespace desktop
