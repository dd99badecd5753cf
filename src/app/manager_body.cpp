#include <cstdio>
#include <cstdlib>

#include "app/manager_mode.hpp"
#include "app/serving.hpp"
#include "app/start_managers.hpp"
#include "app/ui_runtime.hpp"
#include "core/unicode.hpp"
#include "guard/guard.hpp"
#include "manager_process/dist.hpp"
#include "net/http.hpp"
#include "manager_process/probe.hpp"
#include "app_state/app_state.hpp"
#include "secretary/daemon.hpp"
#include "workflows/scheduler/refresh.hpp"

namespace app {

bool manager_body(const std::string& host, uint16_t port, SignalWatch& signals) {
  auto app = app_state::AppState::new_in_dir(app_state::resolve_data_dir());
  app->role.set("manager");
  const char* surface = std::getenv("TOLVANE_SURFACE");
  app->surface.set(surface && core::text::is_valid_utf8(surface) ? app_state::surface::parse(surface)
                                                                 : app_state::Surface::Manager);
  api::ApiState st = api::ApiState::make(app);
  // The workflow scheduler's jobs are rebuilt from the published workflows before its loop starts.
  workflows::scheduler::refresh(app->data_dir());
  // The model client's library is loaded before serving: the first turn then starts at once.
  if (auto missing = net::load_client_library()) std::fprintf(stderr, "tolvane: warning: %s\n", missing->c_str());
  start_managers(st, port);
  // The browser engine's GTK loop starts in the background: serving never waits for it.
  start_embedded_ui_runtime(*app);

  api::ServeConfig cfg;
  cfg.host = host;
  cfg.port = port;
  cfg.interface_folder = manager_process::resolve_dist();
  cfg.password = manager_process::seal_server_password();
  // Output that carries the password's text (a command printing it) is masked before it is
  // stored or shown to a model.
  if (cfg.password) guard::add_process_secret(*cfg.password);
  const bool served = serve_until_signal(st, cfg, signals) == ServeEnd::Signalled;
  // Whichever way serving ended, the registered services (skill servers, plugin processes,
  // ...) stop first, as on a shutdown request: their child processes would outlive us.
  app->services.stop_all();

  std::printf("Shutting down the manager — closing the Zaderurud's background browsers...\n");
  std::fflush(stdout);
  secretary::daemon::shutdown_all();  // 10 s at most
  return served;
}

}  // namespace app
