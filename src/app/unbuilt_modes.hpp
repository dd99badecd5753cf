// `run_upgrade` is `tolvane upgrade` (src/upgrade): the outcome on one line, exit status 0 or 1.
// `run_cli` makes sure of a manager and starts the terminal front end (cli_mode.cpp).
#pragma once

#include <string>
#include <vector>

namespace app {

int run_cli(const std::vector<std::string>& args);
int run_upgrade();

}  // namespace app
