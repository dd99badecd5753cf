// Sends a window the close request a window manager sends when the user closes it
// (WM_PROTOCOLS / WM_DELETE_WINDOW). Kept apart: Xlib's macros clash with other headers.
#pragma once

#include <string>

namespace desktop_test {

bool send_close_request(const std::string& display, unsigned long window);

}  // namespace desktop_test
