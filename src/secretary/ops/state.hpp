// The Zaderurud as the rest of the program reaches it through the application state: its
// store, the browser pool under the state's headless setting, its connector channels, its
// workspaces, and the end of its browsers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state/app_state.hpp"
#include "connectors/types.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/manager.hpp"
#include "secretary/webapp.hpp"

namespace secretary {

// The state's Zaderurud store; null before it is registered (a bare state in a test).
std::shared_ptr<manager::SecretaryManager> manager_of(app_state::AppState& app);
// The pool's launch policy: headless from the debug setting `browser_headless`.
browser_pool::LaunchPolicy launch_policy(app_state::AppState& app);

// The owning (company id, app id) of a Zaderurud channel: the app is the channel
// configuration's `webapp`; the company is its non-blank `company`, else the company of the
// channel's built-in workspace, else the company holding the app, else "default".
std::pair<std::string, std::string> channel_owner(app_state::AppState& app, const connectors::Channel& channel);
// The application record that owns the channel (channel_owner, then webapp_for), or nothing.
std::optional<webapp::WebApp> app_for_channel(app_state::AppState& app, const connectors::Channel& channel);

namespace browser_pool {
core::Result<Backend> acquire_browser(app_state::AppState& app, std::string_view company_id,
                                      std::string_view app_id, const webapp::WebAppSpec& spec,
                                      bool visible_required);
void handoff_to_headless(app_state::AppState& app, std::string_view company_id, std::string_view app_id);
void ensure_background_session(app_state::AppState& app, std::string_view company_id, std::string_view app_id);
}  // namespace browser_pool

namespace channels_api {
// The channel capabilities of an app: an interface per learnt action, an input per watched input.
connectors::ChannelCapabilities capabilities_for_app(const webapp::WebApp& app);
// Makes sure the app's channel (channel_id_for) exists with the app's capabilities: a channel
// of the connector "secretary-webapp" in the company's Zaderurud workspace, updated when it
// exists, and records the id in the app.
void create_channel(app_state::AppState& app, std::string_view company_id, const webapp::WebApp& record);
// Recomputes the capabilities of the app's channel when the record has one that is stored.
void refresh_channel_capabilities(app_state::AppState& app, const webapp::WebApp& record);
// Removes the channel (saved), then drops it from the watcher registry; an empty id does nothing.
void remove_channel(app_state::AppState& app, const std::string& channel_id);
}  // namespace channels_api

namespace workspace {
// The configuration's `workspace_dir` trimmed when not blank, else
// activity/workspaces/secretary (default company) or activity/workspaces/secretary-<sanitised>.
std::filesystem::path secretary_workspace_dir_for(app_state::AppState& app, std::string_view company_id);
// For every company: its built-in Zaderurud workspace, the staff files, and the Zaderurud
// staff member, the company's Zaderurud channels and the Zaderurud's conversations (on those
// channels, or its own chats) filed in that workspace.
void ensure_workspace_assignments(app_state::AppState& app);
}  // namespace workspace

namespace daemon {
// Closes this state's Zaderurud browsers and forgets its cached configurations (a reset).
void shutdown_for_reset(app_state::AppState& app);
}  // namespace daemon

}  // namespace secretary
