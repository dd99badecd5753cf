#include "app/manager_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "manager_process/lock.hpp"
#include "manager_process/probe.hpp"
#include "backend_log/backend_error.hpp"

namespace app {

int run_manager(const std::string& host, uint16_t port) {
  // Before any thread exists, so only the watcher ever takes these signals.
  SignalWatch signals({SIGINT, SIGTERM});
  backend_log::install_panic_recorder();

  if (const char* relaunch = std::getenv("TOLVANE_RESET_RELAUNCH"); relaunch && std::string_view(relaunch) == "1") {
    // The manager that follows a reset gives the previous one time to let go of the port.
    std::this_thread::sleep_for(std::chrono::seconds(4));
  }
  if (manager_process::manager_holds_port(host, port)) {
    std::fprintf(stderr, "tolvane manager is already running on :%u — refusing a second owner.\n",
                 static_cast<unsigned>(port));
    return 1;
  }
  if (!manager_process::try_claim_lock_on(port, host)) {
    std::fprintf(stderr, "tolvane manager lock is held by a live pid — refusing a second owner.\n");
    return 1;
  }
  const bool served = manager_body(host, port, signals);
  // Only the lock this process wrote: a later owner's lock stays.
  if (manager_process::locked_pid() == static_cast<uint32_t>(::getpid())) manager_process::remove_lock();
  std::fflush(stdout);
  // A manager that could not serve has failed, whatever it cleaned up on the way out.
  return served ? 0 : 1;
}

}  // namespace app
