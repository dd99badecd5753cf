// The application tab endpoints: the collection (list with placements, open) and one tab
// (close, activate, undock, dock) under /api/tabs, and the same list seen under a session
// path (/api/sessions/{sid}/tabs). There is one list for the whole application; the session
// id in those paths is not used. Changes are saved while the list's lock is held and
// announced on the global event stream after every lock has been released.
#pragma once

#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "browser/app_tabs.hpp"

namespace api::tabs {

// Closes one tab for both close endpoints: the engine page of a "web-" id first, then the
// tab (saved when removed), its standalone window, "apptab.closed", and "apptab.activated"
// for the tab shown in its place when that tab is not in a window of its own.
void remove_app_tab(app_state::AppState& app, const std::string& tab_id);

// {tab id: "window" | "strip"} for each tab of the copy, in list order.
Json app_tab_placements(app_state::AppState& app, const ::browser::AppTabs& tabs);

Response list_app_tabs(const ApiState& st, Request& req);
Response open_app_tab(const ApiState& st, Request& req);
Response close_app_tab(const ApiState& st, Request& req);
Response activate_app_tab(const ApiState& st, Request& req);
Response undock_app_tab(const ApiState& st, Request& req);
Response dock_app_tab(const ApiState& st, Request& req);

}  // namespace api::tabs

namespace api::sessions {

Response list_session_tabs(const ApiState& st, Request& req);
Response close_session_tab(const ApiState& st, Request& req);
Response activate_session_tab(const ApiState& st, Request& req);

}  // namespace api::sessions
