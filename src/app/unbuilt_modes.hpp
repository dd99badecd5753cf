// Modes whose subsystems are not part of this build yet: the desktop application and the
// self-update, each saying so on standard error and failing; and `cli` (cli_mode.cpp).
#pragma once

#include <string>
#include <vector>

namespace app {

int run_desktop();
int run_cli(const std::vector<std::string>& args);
int run_upgrade();

}  // namespace app
