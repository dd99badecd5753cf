// The status report of one company's Zaderurud, as its HTTP endpoints return it: the
// settings, one entry per application (state, learning, pairing), and how far the Zaderurud
// staff member reaches into the company's rooms and workspaces. Read-only.
#pragma once

#include <string_view>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "secretary/webapp.hpp"

namespace secretary::daemon {

core::json::Json status_json_for(app_state::AppState& app, std::string_view company_id);
// The report's entry for one application at `now_secs`; `login_session` as found (or null).
core::json::Json app_status_json(const webapp::WebApp& a, int64_t now_secs, const core::json::Json& login_session);

}  // namespace secretary::daemon
