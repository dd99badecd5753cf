// `tolvane stop`: asks the manager on a port to shut down and says whether it has gone.
#pragma once

#include <cstdint>

namespace app {

// Exit status 0 once nothing answers on the port any more, 1 otherwise (a manager that
// did not go, one that wants a password, or another server that holds the port).
int stop_mode(uint16_t port);

}  // namespace app
