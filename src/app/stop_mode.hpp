// `tolvane stop`: asks the manager on a port to shut down and says whether it has gone.
#pragma once

#include <cstdint>

namespace app {

// Exit status 0 once nothing runs in the manager role on the port, 1 otherwise.
int stop_mode(uint16_t port);

}  // namespace app
