#include "app/stop_mode.hpp"

#include <cstdio>

#include "manager_process/manager.hpp"
#include "manager_process/probe.hpp"

namespace app {

int stop_mode(uint16_t port) {
  const unsigned p = port;
  switch (manager_process::stop_manager_outcome(port)) {
    case manager_process::StopOutcome::Stopped:
      std::printf("TolVane manager stopped — nothing left running on :%u.\n", p);
      return 0;
    case manager_process::StopOutcome::PasswordNeeded:
      // The server answers, but only to its password: it may well be a manager (one of
      // another data folder, whose lock this process cannot see) and it is still running.
      if (manager_process::server_password()) {
        std::fprintf(stderr,
                     "tolvane: the server on :%u refused the password in TOLVANE_SERVER_PASSWORD and is still "
                     "running — set it to that manager's password and run `tolvane stop` again.\n",
                     p);
      } else {
        std::fprintf(stderr,
                     "tolvane: the server on :%u needs a password and is still running — set "
                     "TOLVANE_SERVER_PASSWORD to that manager's password and run `tolvane stop` again.\n",
                     p);
      }
      return 1;
    case manager_process::StopOutcome::StillRunning:
    case manager_process::StopOutcome::OtherServer:
      break;
  }
  std::fprintf(stderr, "tolvane: no running manager found on :%u (see ~/.tolvane/manager.lock).\n", p);
  return 1;
}

}  // namespace app
