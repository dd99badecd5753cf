// Modes whose subsystems are not part of this build yet: the desktop application, the
// terminal front end and the self-update. Each says so on standard error and fails.
#pragma once

#include <string>
#include <vector>

namespace app {

int run_desktop();
int run_cli(const std::vector<std::string>& args);
int run_upgrade();

}  // namespace app
