#include <cstdio>

#include "app/serving.hpp"
#include "app/start_managers.hpp"
#include "app/web_mode.hpp"
#include "guard/guard.hpp"
#include "manager_process/dist.hpp"
#include "manager_process/probe.hpp"
#include "app_state/app_state.hpp"
#include "secretary/daemon.hpp"

namespace app {

bool web_serving_body(std::shared_ptr<app_state::AppState> app, const std::string& host, uint16_t port,
                      SignalWatch& signals) {
  api::ApiState st = api::ApiState::make(app);
  api::ServeConfig cfg;
  cfg.host = host;
  cfg.port = port;
  cfg.interface_folder = manager_process::resolve_dist();
  cfg.password = manager_process::seal_server_password();
  // Output that carries the password's text (a command printing it) is masked before it is
  // stored or shown to a model.
  if (cfg.password) guard::add_process_secret(*cfg.password);
  maybe_start_managers(st, port, *core::system_clock());

  // The server ends on its own only when it could not bind or stopped serving; it has
  // said why on standard error.
  const bool served = serve_until_signal(st, cfg, signals) == ServeEnd::Signalled;
  if (served) {
    std::printf("Shutting down...\n");
    std::fflush(stdout);
  }
  // Whichever way serving ended, the registered services (skill servers, plugin processes,
  // background tasks holding the state) stop newest first, before the state goes; the
  // Zaderurud's browsers close after them (10 s at most).
  app->services.stop_all();
  secretary::daemon::shutdown_all();
  return served;
}

}  // namespace app
