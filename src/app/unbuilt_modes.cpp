#include "app/unbuilt_modes.hpp"

#include <cstdio>

namespace app {

int run_upgrade() {
  std::fprintf(stderr, "tolvane: `tolvane upgrade` is not available in this build yet.\n");
  return 1;
}

}  // namespace app
