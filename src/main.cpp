// The `tolvane` executable: reads the command line once and hands the process to one mode.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/debug_engine.hpp"
#include "app/command_line.hpp"
#include "app/desktop_module.hpp"
#include "app/command_reducer.hpp"
#include "app/manager_mode.hpp"
#include "app/stop_mode.hpp"
#include "app/unbuilt_modes.hpp"
#include "app/web_mode.hpp"
#include "core/background.hpp"
#include "dozavu/formats/pdf/pdf.hpp"
#include "manager_process/lock.hpp"

namespace {

// The serving modes end here. The threads the program started (the server, turns under
// way, the blocking pool) are stopped and joined, waiting two seconds at most; the process
// then ends at once instead of tearing down shared objects, because the libraries' own
// threads (GLib's, the browser engine's) may still run.
int finish(int status) {
  (void)core::background::stop_and_join(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(status);
}

// The serving modes start a thread for each request being answered, each open event stream
// and each turn. The allocator gives new threads arenas of their own (up to eight per core),
// and an arena keeps every page that one of its live blocks sits on, so a burst of threads
// left megabytes behind after they ended. Two arenas keep that to what is really in use;
// the threads mostly wait on sockets and rarely on each other's allocations. Called before
// any thread exists; an arena limit the user set in the environment stands.
void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
}

// The other modes end once the threads they started (a turn's last bookkeeping, a stream
// reader, the desktop's embedded server) are joined; one still running after a few seconds
// (a tool stuck in a system call) ends with the process instead.
int end_after_background(int status) { return core::background::finish_process(status, std::chrono::seconds(5)); }

}  // namespace

int main(int argc, char** argv) {
  // The PDF extractor child (started by the document converter, never by a user).
  if (argc >= 2 && argv[1] == dozavu::formats::pdf::kExtractorMode)
    return dozavu::formats::pdf::run_extractor_child(argc, argv);
  // Documents converted in this process send PDF to this executable's extractor mode.
  dozavu::formats::pdf::use_own_executable();
  std::vector<std::string> args(argv + 1, argv + argc);
  app::ParseResult parsed = app::parse_command_line(args);
  switch (parsed.kind) {
    case app::ParseResult::Kind::Help:
      std::fputs(app::help_text().c_str(), stdout);
      return 0;
    case app::ParseResult::Kind::Error:
      std::fputs(parsed.error.c_str(), stderr);
      return 1;
    case app::ParseResult::Kind::Run:
      break;
  }
  const app::CommandLine& cmd = parsed.command;
  // Every mode that runs agent shell commands gets the command-output reducer
  // and the debug engine behind debug-mode runs (verification, baseline, restore).
  if (cmd.mode() != app::Mode::Stop && cmd.mode() != app::Mode::Upgrade) {
    app::install_command_reducer();
    agent::install_debug_engine();
  }
  switch (cmd.mode()) {
    case app::Mode::Cli:
      return end_after_background(app::run_cli(cmd.cli_args));
    case app::Mode::Manager:
      limit_allocator_arenas();
      return finish(app::run_manager(cmd.hostname, cmd.port));
    case app::Mode::Upgrade:
      return end_after_background(app::run_upgrade());
    case app::Mode::Web:
      limit_allocator_arenas();
      return finish(app::run_web(cmd.hostname, cmd.port, cmd.open_browser));
    case app::Mode::Stop: {
      // Without --port, the manager this data folder's lock records is the one to stop.
      uint16_t port = cmd.port;
      if (!cmd.port_given)
        if (auto owner = manager_process::running_owner_port()) port = *owner;
      return end_after_background(app::stop_mode(port));
    }
    case app::Mode::Desktop:
      // GTK and WebKitGTK come with the desktop module, loaded only here. Their own threads
      // (WebKit's, GLib's workers) run to the end: once ours are joined the process ends
      // at once rather than destroying static objects under them.
      return finish(end_after_background(app::run_desktop(args)));
  }
  return 0;
}
