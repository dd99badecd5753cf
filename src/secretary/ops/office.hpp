// What the Zaderurud's drivers record on the application state after they act on an app: the
// moment the app was last driven, and a learnt request template stored on an action.
#pragma once

#include <string_view>

#include "app_state/app_state.hpp"
#include "secretary/webapp.hpp"

namespace secretary::send {

// Records now (whole Unix seconds) under the app's scope key in `office_activity`.
void mark_office_active(app_state::AppState& state, std::string_view company_id, std::string_view app_id);

// Puts the fingerprint into the named action's `network` (replacing what was there) and saves
// the app record; nothing is saved when the app or the action does not exist.
void persist_action_fingerprint(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                                std::string_view action_name, const network::NetworkFingerprint& fingerprint);

}  // namespace secretary::send
