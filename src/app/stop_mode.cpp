#include "app/stop_mode.hpp"

#include <cstdio>

#include "manager_process/manager.hpp"

namespace app {

int stop_mode(uint16_t port) {
  if (manager_process::stop_manager(port)) {
    std::printf("TolVane manager stopped — nothing left running on :%u.\n", static_cast<unsigned>(port));
    return 0;
  }
  std::fprintf(stderr, "tolvane: no running manager found on :%u (see ~/.tolvane/manager.lock).\n",
               static_cast<unsigned>(port));
  return 1;
}

}  // namespace app
