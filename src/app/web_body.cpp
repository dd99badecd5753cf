#include <cstdio>

#include "app/web_mode.hpp"

namespace app {

// Seam: the in-process server of the web mode joins here with the HTTP layer. Until then
// the web body ends as after a failed server start.
void web_serving_body(const std::string&, uint16_t, SignalWatch&) {
  std::fprintf(stderr, "tolvane: the HTTP API server is not part of this build yet.\n");
}

}  // namespace app
