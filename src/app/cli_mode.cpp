// The `cli` mode: a manager is made sure of on 127.0.0.1 for the surface "cli", then the
// terminal front end runs with the arguments after the word `cli` and the process exits with
// its code. Standard output stays the terminal's: manager progress goes to standard error.
#include "app/cli_mode.hpp"

#include <signal.h>

#include <cstdlib>

#include "app/command_line.hpp"
#include "app/unbuilt_modes.hpp"
#include "cli/entry.hpp"
#include "manager_process/manager.hpp"

namespace app {

namespace {

constexpr uint16_t kCliManagerPort = 8090;

}  // namespace

bool cli_ensures_manager(const std::vector<std::string>& args) {
  if (std::getenv("TOLVANE_NO_DAEMON") != nullptr) return false;
  if (args.empty()) return true;
  const std::string& first = args[0];
  for (const char* word : {"version", "--version", "-V", "help", "--help", "-h"})
    if (first == word) return false;
  return true;
}

uint16_t cli_manager_port(std::string* warning) {
  const char* v = std::getenv("TOLVANE_CLI_MANAGER_PORT");
  if (v == nullptr || *v == '\0') return kCliManagerPort;
  auto port = parse_port(v);
  if (port && *port != 0) return *port;
  if (warning)
    *warning = "tolvane: TOLVANE_CLI_MANAGER_PORT " + debug_quoted(v) + " is not a port — using " +
               std::to_string(kCliManagerPort) + ".\n";
  return kCliManagerPort;
}

int run_cli(const std::vector<std::string>& args) {
  // A reader that goes away (`tolvane cli … | head`) must not end the process mid-turn:
  // writes to it then fail with EPIPE, which the front end ignores, and the turn finishes.
  // Programs the terminal starts get the default action back (core::process).
  ::signal(SIGPIPE, SIG_IGN);
  if (cli_ensures_manager(args)) {
    std::string warning;
    uint16_t port = cli_manager_port(&warning);
    if (!warning.empty()) manager_process::progress_to_stderr(manager_process::Progress::Failure, warning);
    // Whether or not a manager answers, the terminal runs its turns in this process.
    (void)manager_process::ensure_manager("127.0.0.1", port, "cli", manager_process::progress_to_stderr);
  }
  return cli::run(args);
}

}  // namespace app
