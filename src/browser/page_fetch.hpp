// One plain HTTP GET of a web page reduced to readable text: the desktop browser's user agent
// and language headers, at most 8 redirects, 30 s for the whole exchange, the body read in
// chunks and refused as soon as its text would pass 10,000,000 bytes, decoded by its charset
// and converted by its content type (HTML to text, anything else collapsed). Shared by the
// agents' web_fetch tool and the workflows' web node.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/http.hpp"

namespace browser {

inline constexpr size_t kFetchByteLimit = 10'000'000;

// The reduced text of the page at `url` (absolute http or https), or why it could not be had:
// the HTTP client's error, "HTTP <status> <reason>" for a status outside 200-299, or "Page
// exceeds the 10 MB fetch limit". `connect_check`, when set, judges every address the
// exchange connects to (redirects included) and no proxy is used. Blocks the caller.
core::Result<std::string> fetch_text(const std::string& url, const net::Cancel& cancel = {},
                                     std::function<std::optional<std::string>(const sockaddr*)> connect_check = {});

}  // namespace browser
