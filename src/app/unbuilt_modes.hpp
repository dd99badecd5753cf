// The self-update is not part of this build yet: it says so on standard error and fails.
// `run_cli` makes sure of a manager and starts the terminal front end (cli_mode.cpp).
#pragma once

#include <string>
#include <vector>

namespace app {

int run_cli(const std::vector<std::string>& args);
int run_upgrade();

}  // namespace app
