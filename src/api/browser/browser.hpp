// The agent browser's settings and data: read and change its data mode ("persist" keeps web
// data in the data directory's `browser-data` folder, "anonymous" keeps none) and wipe that
// folder. Both changes release the adapter cached in the application state, so the next
// browser use starts a new one with the mode then stored.
#pragma once

#include <optional>
#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"

namespace api {

// The body of PATCH /api/settings/browser; an absent or null `mode` changes nothing.
struct BrowserSettingsPatch {
  std::optional<std::string> mode;
  static core::Result<BrowserSettingsPatch> from_json(const Json& v);
};

namespace browser {

inline constexpr const char* kEngine = "v2";
inline constexpr const char* kClearedMessage =
    "Cleared the agent browser's cached data (cookies, site data and cache).";

Response get_browser_settings(const ApiState& st, Request& req);
Response patch_browser_settings(const ApiState& st, Request& req);
Response clear_browser_data(const ApiState& st, Request& req);

}  // namespace browser
}  // namespace api
