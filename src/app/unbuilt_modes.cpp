#include "app/unbuilt_modes.hpp"

#include <cstdio>

namespace app {

int run_desktop() {
  std::fprintf(stderr,
               "tolvane: the desktop application is not available in this build yet — run `tolvane manager` for "
               "the headless manager or `tolvane web` for the browser interface.\n");
  return 1;
}

int run_upgrade() {
  std::fprintf(stderr, "tolvane: `tolvane upgrade` is not available in this build yet.\n");
  return 1;
}

}  // namespace app
