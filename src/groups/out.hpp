// Posting into a team room: a message checked, appended to the transcript, announced as
// "group.message.new" and, by its role and the room's chain count, setting the members'
// round going; system notes without those checks; and the template rendering and path
// resolution the group engine and the workflows share.
#pragma once

#include <memory>
#include <string>

#include "api/state.hpp"
#include "core/result.hpp"
#include "groups/types.hpp"

namespace groups::out {

using types::GroupMessage;
using types::Json;

// The process's rooms as registered in the application state (nothing when absent).
std::shared_ptr<const tools::Groups> groups_of(app_state::AppState& app);
std::shared_ptr<types::GroupStore> store_of(app_state::AppState& app);

// Posts into an enabled room (a "system" post also into a disabled one); the stored message,
// or "group '{id}' not found", "group '{id}' is disabled" or the transcript's own failure,
// in which case nothing is announced and no turns start.
core::Result<GroupMessage> post_message(const api::ApiState& st, const std::string& group_id, const std::string& role,
                                        const std::string& author, const std::string& content, Json meta);

// Appends a system note (made silent when `meta` is an object) and announces it; the room
// is not read. Fails only when the transcript cannot be appended to.
core::Result<GroupMessage> post_system_note(app_state::AppState& app, const std::string& group_id,
                                            const std::string& content, Json meta);

// Fills "${name}" placeholders from the entries of `vars` (an object; anything else fills
// every placeholder with nothing).
std::string render(std::string_view tmpl, const Json& vars);

// An absolute `path` unchanged; a relative one joined onto the workspace's folder, or onto
// "." when the workspace is unknown or has no folder.
std::string resolve(app_state::AppState& app, const std::string& workspace_id, const std::string& path);

}  // namespace groups::out
