// `tolvane` without a mode: the desktop application. Chooses the backend, shows the
// interface in a window, stays in the tray when the window closes, and hands a second
// start (and its deep links) to the running instance over the session bus.
#pragma once

#include <string>
#include <vector>

namespace desktop {

// `args` are the command-line arguments after the program name. Returns the exit status:
// 0 after Quit, 101 when no desktop display can be opened, the primary's answer for a
// second start that was handed over.
int run(const std::vector<std::string>& args);

}  // namespace desktop
