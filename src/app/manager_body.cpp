#include <cstdio>

#include "app/manager_mode.hpp"

namespace app {

// Seam: the application state, the background services and the HTTP server join here
// with the HTTP layer. Until then the manager ends as after a failed server start.
void manager_body(const std::string&, uint16_t, SignalWatch&) {
  std::fprintf(stderr, "tolvane: the HTTP API server is not part of this build yet.\n");
  std::printf("Shutting down the manager — closing the Zaderurud's background browsers...\n");
}

}  // namespace app
