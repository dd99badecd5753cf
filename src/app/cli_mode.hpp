// The `cli` mode around the terminal front end: before it runs, a background manager is made
// sure of on 127.0.0.1 (port 8090 unless TOLVANE_CLI_MANAGER_PORT names another), so the
// connectors and schedules keep running after the terminal ends. The terminal's own turns run
// in this process either way; progress and failures of the manager go to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

// Whether these arguments after `cli` make sure of a manager: every invocation but the
// version and help words, which only print a text. TOLVANE_NO_DAEMON (set, whatever its
// value) skips it, as in the web mode.
bool cli_ensures_manager(const std::vector<std::string>& args);

// The manager port of the terminal front end: TOLVANE_CLI_MANAGER_PORT when it is a port from
// 1 to 65535, else 8090. A value that is not such a port is reported through `warning`.
uint16_t cli_manager_port(std::string* warning = nullptr);

}  // namespace app
