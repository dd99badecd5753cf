#include <cstdio>

#include "app/serving.hpp"
#include "app/start_managers.hpp"
#include "app/web_mode.hpp"
#include "manager_process/dist.hpp"
#include "manager_process/probe.hpp"
#include "app_state/app_state.hpp"

namespace app {

void web_serving_body(std::shared_ptr<app_state::AppState> app, const std::string& host, uint16_t port,
                      SignalWatch& signals) {
  // The skill managers that exist now are the ones stopped on Ctrl-C.
  auto skills = app->all_skills();
  auto plugins = app->plugins;
  api::ApiState st = api::ApiState::make(app);
  api::ServeConfig cfg;
  cfg.host = host;
  cfg.port = port;
  cfg.interface_folder = manager_process::resolve_dist();
  cfg.password = manager_process::server_password();
  maybe_start_managers(st, port, *core::system_clock());

  if (serve_until_signal(st, cfg, signals) == ServeEnd::ServerEnded) return;
  std::printf("Shutting down...\n");
  std::fflush(stdout);
  // Each kept skill manager's servers, then the plugin processes, then the Zaderurud's
  // browsers are stopped here as those subsystems join the program.
  (void)skills;
  (void)plugins;
}

}  // namespace app
