// What every send through a web-app channel shares: the two gates (the Zaderurud switched on
// for the channel's company, the channel's app record), the manager's stored chat handle in
// place of a target that names the manager, the media type of a file to upload, the lookup
// of a learnt action, and the office-activity window of an app the Zaderurud drives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "connectors/types.hpp"
#include "core/result.hpp"
#include "secretary/ops/office.hpp"
#include "secretary/webapp.hpp"

namespace secretary::send {

inline constexpr std::string_view kSwitchedOff =
    "the Zaderurud is switched off \u2014 turn it on in Settings \u2192 Zaderurud";
inline constexpr int64_t kOfficeWindowSecs = 75;

// Fails with kSwitchedOff when the channel's company has the Zaderurud switched off.
core::Status ensure_enabled(app_state::AppState& state, const connectors::Channel& channel);
// The channel's app record (company_id set), or "secretary channel is missing its 'webapp'
// config" / "unknown web app '{}' — it may have been removed".
core::Result<webapp::WebApp> channel_app(app_state::AppState& state, const connectors::Channel& channel);
// The app's `manager_name` (trimmed) when `target` designates the manager: the same mobile
// number as `manager_peer`, or the same text with ASCII letters compared without case; else none.
std::optional<std::string> resolve_send_recipient(const webapp::WebApp& app, std::string_view target);
// The media type by the last component's extension (lower-cased); "application/octet-stream"
// for anything else, a hidden name without extension, or an extension that is not UTF-8.
std::string guess_mime(const std::filesystem::path& path);
// The first action of that exact name, or null.
const webapp::WebAppAction* analyzed_action(const webapp::WebApp& app, std::string_view name);
// True when the app was marked less than 75 seconds ago (a clock set back counts as now).
bool office_recently_active(app_state::AppState& state, std::string_view company_id, std::string_view app_id);

// "app '{}' is not connected (status: {})" unless the status is exactly "connected".
core::Status require_connected(const webapp::WebApp& app);

}  // namespace secretary::send
