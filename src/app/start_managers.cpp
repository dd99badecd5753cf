#include "app/start_managers.hpp"

#include <cstdio>

#include "api/routines/routines.hpp"
#include "bridge_entries/bridge_entries.hpp"
#include "connectors/routing/routing.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "connectors/runtime/telegram_api.hpp"
#include "core/background.hpp"
#include "fs_inputs/loop/watch_loop.hpp"
#include "groups/run/engine.hpp"
#include "manager_process/probe.hpp"
#include "app_state/plugin_host.hpp"
#include "mcp/manager.hpp"
#include "plugins/manager.hpp"
#include "secretary/watch/lifecycle.hpp"
#include "skills/manager.hpp"
#include "skills/server.hpp"
#include "secretary/pipeline/run.hpp"
#include "subagent/subagent.hpp"
#include "memory_extract/maintenance.hpp"
#include "stores/json_files.hpp"
#include "workflows/engine/runtime/wait_match.hpp"
#include "workflows/store.hpp"
#include "workflows/system/system.hpp"

namespace app {

using namespace std::chrono_literals;

void plugin_start(std::shared_ptr<plugins::manager::PluginManager> plugins, uint16_t port) {
  app_state::set_plugin_host_url("http://127.0.0.1:" + std::to_string(port));
  if (!plugins) return;
  for (const auto& e : plugins->list()) {
    const auto& m = e->manifest;
    if (!e->state_copy().enabled || m.runtime == "none" || m.entry.empty()) continue;
    if (auto r = plugins->ensure_started(m.name); !r.ok())
      std::fprintf(stderr, "[plugins] '%s': %s\n", m.name.c_str(), r.error().message.c_str());
  }
}

void start_managers(const api::ApiState& st, uint16_t port) {
  // The modules switch and the routine handlers re-derive the system workflows through it.
  if (auto reg = st.app->services.add(workflows::system::registration(st.app)); !reg.ok())
    std::fprintf(stderr, "[workflows] system workflows are not re-derived: %s\n", reg.error().message.c_str());
  // Subagent accepts a killed predecessor left half done are finished, and its worktrees go.
  // Every process that takes over the managers (manager, web, desktop) does this first.
  subagent::recover_at_start(st.app->data_dir());
  // A routine run the last process did not live to finish is recorded as failed.
  api::routines::settle_cut_short_runs(st);
  // The configured tool servers connect one after another in the background; the server
  // does not wait for them, and the manager's registered stop ends the pass at shutdown.
  if (auto mcp = st.app->services.get<mcp::manager::McpManager>(app_state::service_name::mcp))
    mcp->start_connect_all();
  // A run the previous manager left in progress has nobody running it any more (before
  // anything here can start a run).
  if (size_t n = workflows::WorkflowStore(st.app->data_dir())
                     .end_interrupted_runs(stores::now_iso(), "the manager stopped while this run was in progress"))
    std::fprintf(stderr, "[workflows] %zu run(s) left in progress by the previous manager ended as errors\n", n);
  // Learning runs started by flows that hold only the application state (the connect flow)
  // register their stop flags in this server's abort map.
  secretary::pipeline::run::attach_api_state(st);
  // The inbound dispatcher: subscribed before anything else can publish inbound events.
  connectors::routing::spawn_dispatcher(st);
  // The channels of network-level web applications (moved onto their runtime, sessions up),
  // then one long-poll task per enabled bot channel.
  connectors::network_skill::start_all(st.app);
  connectors::telegram_api::spawn_pollers(st.app);
  // Services start in this order as their subsystems join the program: the inbound
  // dispatcher, the network-level web-application channels, each enabled channel's
  // runtime, then the plugins (below), the relay session, the workflow scheduler with its
  // file-trigger watch and wait sweeper, the group engine (when enabled in the settings),
  // the system-workflow sync, the file-input watch, the daily memory maintenance, the
  // Zaderurud and each company's boot-time skill servers.
  // Channels driven by plugins reach the plugin manager as their plugin host.
  auto plugins = st.app->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
  if (plugins && !connectors::plugin_host_of(*st.app)) (void)st.app->services.add(plugins::host_registration(plugins));
  core::background::spawn([plugins, port] { plugin_start(plugins, port); });
  // The relay session: waits for a relay target, then holds one session at a time.
  bridge_entries::spawn(st);
  // The workflow scheduler's loop, its file-trigger watch and the wait sweeper.
  core::background::spawn([app = st.app] { workflows::scheduler::run_loop(app, core::background::stop_token()); });
  core::background::spawn([app = st.app] { workflows::scheduler::run_file_watch(app, core::background::stop_token()); });
  core::background::spawn([app = st.app] { workflows::waits::run_sweeper(app, core::background::stop_token()); });
  // The group engine: the rooms' time loop and folder watch, when the groups module is on.
  groups::run::start_engine(st);
  // The system workflows of rooms and routines, derived from what changed while no manager ran.
  workflows::system::sync_all(*st.app);
  // The file-input watch: a pass over the watched inputs every 2 s until the program ends.
  core::background::spawn([app = st.app, clock = core::system_clock()] {
    fs_inputs::run_watch_loop(app, *clock, core::background::stop_token());
  });
  if (auto r = memory_extract::spawn_daily_maintenance(*st.app, core::system_clock()); !r.ok())
    std::fprintf(stderr, "[memory] daily maintenance not started: %s\n", r.error().message.c_str());
  // The Zaderurud: channels repaired, stale profiles freed, one watcher per connected app.
  secretary::daemon::ensure_running(st.app);
  // Last: the boot-time skill servers of every company, the default company's first.
  for (const auto& [_, skills] : skills::all_skills(*st.app)) skills::server::spawn_boot_servers(skills);
}

void maybe_start_managers(const api::ApiState& st, uint16_t port, core::Clock& clock) {
  if (!manager_process::manager_holds_port("127.0.0.1", port)) {
    start_managers(st, port);
    return;
  }
  unsigned p = port;
  std::fprintf(stderr, "TolVane :%u is held — waiting for the previous manager to release it.\n", p);
  auto since = clock.now();
  while (true) {
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since).count() > 44) {
      std::fprintf(stderr, "TolVane :%u still owned — running without managers (secondary).\n", p);
      return;
    }
    clock.sleep_for(500ms);
    if (!manager_process::manager_holds_port("127.0.0.1", port)) {
      std::fprintf(stderr, "TolVane :%u released — starting managers in this process.\n", p);
      start_managers(st, port);
      return;
    }
  }
}

}  // namespace app
