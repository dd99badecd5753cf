// The Zaderurud's login endpoints: start a login (a public app is connected at once, an app
// signed in by hand gets its visible window on the desktop, every other one the login agent)
// and confirm a login finished in the window (90 s at most).
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::secretary {

Response secretary_login(const ApiState& st, Request& req);
Response secretary_login_confirm(const ApiState& st, Request& req);

}  // namespace api::secretary
