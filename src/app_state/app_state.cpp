#include "app_state/app_state.hpp"

#include <cstdio>

#include "connectors/manager.hpp"
#include "connectors/pacer.hpp"
#include "connectors/tool_seam.hpp"
#include "groups/directory.hpp"
#include "groups/types.hpp"
#include "input_rules/trail.hpp"
#include "mcp/manager.hpp"
#include "plugins/manager.hpp"
#include "plugins/tool_seam.hpp"
#include "memory/recall_service.hpp"
#include "connectors/runtime/delivery.hpp"
#include "fs_inputs/store.hpp"
#include "fs_watcher/watcher.hpp"
#include "secretary/daemon.hpp"
#include "secretary/manager.hpp"
#include "skills/embedded/call.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/manager.hpp"
#include "staff/store.hpp"
#include "wisdom/service.hpp"
#include "workflows/engine/registry.hpp"
#include "workspace_index/registry.hpp"
#include "workspace_caps/caps.hpp"

namespace app_state {

namespace fs = std::filesystem;

AppState::AppState(fs::path dir)
    : workflow_runs(std::make_shared<workflows::engine::RunRegistry>()), data_dir_(std::move(dir)) {}

std::shared_ptr<AppState> AppState::new_in_dir(const fs::path& dir) { return new_in_dir(dir, OpenMode::Owner); }

std::shared_ptr<AppState> AppState::new_in_dir(const fs::path& dir, OpenMode mode) {
  const bool owner = mode == OpenMode::Owner;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr,
                 "TolVane: cannot create data dir %s — %s. Set TOLVANE_DATA_DIR or move the app to a "
                 "writable folder.\n",
                 dir.c_str(), ec.message().c_str());
  }
  for (const char* sub : {"config", "secretary", "activity"}) fs::create_directories(dir / sub, ec);

  // The services stop before the state goes: their threads read the data folder, the stores
  // and the bus, which the members' destructors would otherwise free under them.
  std::shared_ptr<AppState> st(new AppState(dir), [](AppState* a) {
    a->services.stop_all();
    delete a;
  });
  st->self_ = st;
  st->bus_ = std::make_unique<events::EventBus>(dir);
  // The tool-server manager over config/ai/mcp, reloaded once, then the default company's
  // skill manager over config/ai/skills, seeded from the sibling catalogue; like every later
  // manager, each registers itself in `services`.
  if (auto reg = st->services.add(mcp::registration(dir)); !reg.ok())
    std::fprintf(stderr, "TolVane: tool servers are not available: %s\n", reg.error().message.c_str());
  if (auto reg = st->services.add(skills::registration(dir, owner)); !reg.ok())
    std::fprintf(stderr, "TolVane: skills are not available: %s\n", reg.error().message.c_str());
  st->settings.emplace(dir / "config");
  // The wisdom store (config/wisdom.json) with its background intake and retrospective;
  // every run of this process carries the durable-rules block. Then the watched inputs'
  // store (data/fs_inputs.json) and the one folder watcher of the process.
  if (auto reg = st->services.add(wisdom::registration(std::make_shared<wisdom::WisdomService>(dir))); !reg.ok())
    std::fprintf(stderr, "TolVane: wisdom is not available: %s\n", reg.error().message.c_str());
  {
    auto inputs = std::make_shared<fs_inputs::SharedStore>();
    inputs->store = fs_inputs::FsInputStore::load(dir);
    if (auto reg = st->services.add(Service::of<fs_inputs::SharedStore>(std::string(fs_inputs::kServiceName), inputs));
        !reg.ok())
      std::fprintf(stderr, "TolVane: watched inputs are not available: %s\n", reg.error().message.c_str());
    if (auto reg = st->services.add(fs_watcher::registration(std::make_shared<fs_watcher::FsWatcher>(
            [bus = st->bus_.get()](const core::json::Json& props) { bus->emit_global("fs.changed", props); })));
        !reg.ok())
      std::fprintf(stderr, "TolVane: the folder watcher is not available: %s\n", reg.error().message.c_str());
  }
  // The plugin manager over config/plugins: the bundled plugins and their connectors are
  // seeded before the connector manager reads the connector folders; its stop kills the
  // plugins' children.
  if (auto reg = st->services.add(plugins::registration(dir)); !reg.ok())
    std::fprintf(stderr, "TolVane: plugins are not available: %s\n", reg.error().message.c_str());
  else if (auto m = st->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins))
    (void)st->services.add(plugins::tool_seam_registration(m));
  st->sessions.emplace(dir / "activity" / "sessions", session_price_lookup(), owner);
  st->workspaces.emplace(dir / "activity");
  st->providers.emplace(dir / "config", owner);
  st->workspace_settings.emplace(dir / "config");
  // The application tabs: pages fetched or mirrored by the last process are dropped, and
  // the cleaned list is written back (not by a guest, which leaves the file to its owner).
  {
    auto tabs = browser::load_app_tabs(dir);
    browser::clean_app_tabs(tabs);
    if (owner) browser::save_app_tabs(dir, tabs);
    st->app_tabs.set(std::move(tabs));
  }
  // The staff store over config/ai/staff; the providers' re-pointing finds it by name.
  auto staff_store = std::make_shared<staff::StaffStore>(dir);
  if (auto reg = st->services.add(Service::of<api::providers::StaffModels>(std::string(api::providers::kStaffService),
                                                                          staff_store));
      !reg.ok())
    std::fprintf(stderr, "TolVane: staff members are not available: %s\n", reg.error().message.c_str());
  st->companies.emplace(dir, owner);  // writes the default company when it is missing
  // The store of rooms over config/groups, behind the one lock its callers share.
  {
    auto rooms = std::make_shared<tools::Groups>();
    auto store = std::make_shared<groups::types::GroupStore>(dir, &st->bus(), rooms->lock);
    rooms->store = store;
    rooms->office = store;
    rooms->rooms = std::make_shared<groups::RoomDirectory>(store);
    // The archive finds a workspace's folder under the workspace store's own lock.
    store->set_workspace_folder([app = st.get()](const std::string& id) -> std::optional<std::string> {
      return app->workspaces.with([&](const auto& ws) -> std::optional<std::string> {
        auto w = ws.get_workspace(id);
        if (!w) return std::nullopt;
        return w->path;
      });
    });
    if (auto reg = st->services.add(Service::of<tools::Groups>(std::string(service_name::groups), rooms));
        !reg.ok())
      std::fprintf(stderr, "TolVane: team rooms are not available: %s\n", reg.error().message.c_str());
  }
  // The connector manager: the seeded connector folders, the installed connectors and the
  // channel store (a guest never writes channels.json); every run carries its catalogue.
  {
    auto channels = std::make_shared<connectors::manager::ConnectorManager>(dir, owner);
    if (auto reg = st->services.add(connectors::manager::registration(channels)); !reg.ok())
      std::fprintf(stderr, "TolVane: channels are not available: %s\n", reg.error().message.c_str());
    // The channel tools reach the same store through their seam.
    if (auto reg = st->services.add(connectors::tool_seam_registration(channels)); !reg.ok())
      std::fprintf(stderr, "TolVane: the channel tools have no channel store: %s\n", reg.error().message.c_str());
    // ... and send and call through its connector runtimes.
    if (auto reg = st->services.add(connectors::delivery_registration(st)); !reg.ok())
      std::fprintf(stderr, "TolVane: the channel tools cannot send: %s\n", reg.error().message.c_str());
  }
  // "workspace:<id>" interface calls of the channel tools land on the workspace's folder.
  if (auto reg = st->services.add(workspace_caps::registration(st)); !reg.ok())
    std::fprintf(stderr, "TolVane: workspace interfaces are not available: %s\n", reg.error().message.c_str());
  // The decision trail of the inbound road and the conversation pacer (a 10 s hold) that
  // the inbound dispatcher hands every accepted message to.
  if (auto reg = st->services.add(Service::of<input_rules::DecisionTrail>(
          std::string(service_name::trail), std::make_shared<input_rules::DecisionTrail>()));
      !reg.ok())
    std::fprintf(stderr, "TolVane: the decision trail is not available: %s\n", reg.error().message.c_str());
  {
    auto pacer = connectors::pacer::ConvoPacer::with_wait(10, core::system_clock());
    if (auto channels = connectors::manager::of(st->services)) channels->set_pacer(pacer);
    if (auto reg = st->services.add(
            Service::of<connectors::pacer::ConvoPacer>(std::string(service_name::pacer), std::move(pacer)));
        !reg.ok())
      std::fprintf(stderr, "TolVane: the conversation pacer is not available: %s\n", reg.error().message.c_str());
  }
  // The Zaderurud's store (its configurations, watcher records and browser pool). Its
  // browsers close after the shutdown answer (secretary::daemon::shutdown_all), not here.
  {
    auto secretary = std::make_shared<secretary::manager::SecretaryManager>(dir);
    secretary::daemon::track(secretary);
    if (auto reg = st->services.add(Service::of<secretary::manager::SecretaryManager>(
            std::string(service_name::secretary), secretary));
        !reg.ok())
      std::fprintf(stderr, "TolVane: the Zaderurud is not available: %s\n", reg.error().message.c_str());
  }
  // The workspace search indexes under <data>/index, which the workspace_search tools ask.
  if (auto reg = st->services.add(Service::of<workspace_index::IndexManager>(
          std::string(service_name::workspace_index),
          std::make_shared<workspace_index::IndexRegistry>(dir, workspace_index::user_home(), core::system_clock())));
      !reg.ok())
    std::fprintf(stderr, "TolVane: the workspace index is not available: %s\n", reg.error().message.c_str());
  // Long-term memory: every run of this process recalls from the memory folders.
  if (auto reg = st->services.add(memory::registration(dir)); !reg.ok())
    std::fprintf(stderr, "TolVane: long-term memory is not available: %s\n", reg.error().message.c_str());
  // Endpoint scripts of skills that still run when the process stops are ended.
  {
    Service endpoints;
    endpoints.name = "skill-endpoints";
    endpoints.stop = [] {
      skills::embedded::stop_running_calls();
      skills::embedded::stop_all();
    };
    if (auto reg = st->services.add(std::move(endpoints)); !reg.ok())
      std::fprintf(stderr, "TolVane: skill endpoints cannot be stopped: %s\n", reg.error().message.c_str());
  }
  // Agent runs tell the maker's model service apart through the account's base test.
  if (auto reg = st->services.add(auth_tolvane::registration()); !reg.ok())
    std::fprintf(stderr, "TolVane: the maker account hook is not available: %s\n", reg.error().message.c_str());
  st->secrets.emplace(secrets::FileSecrets::load(dir));
  {
    std::lock_guard g(staff_store->mutex());
    staff_store->reload();
  }
  return st;
}

browser::AppTabs AppState::app_tabs_snapshot() const { return app_tabs.get(); }

bool AppState::webapp_browser_headless() {
  return settings.with([](const stores::settings::SettingsStore& s) {
    return s.settings().debug.browser_headless.value_or(true);
  });
}

void AppState::push_pipeline_note(const std::string& key, std::string note) {
  std::lock_guard g(notes_mu_);
  pipeline_notes_[key].push_back(std::move(note));
}

std::vector<std::string> AppState::drain_pipeline_notes(const std::string& key) {
  std::lock_guard g(notes_mu_);
  auto it = pipeline_notes_.find(key);
  if (it == pipeline_notes_.end()) return {};
  auto out = std::move(it->second);
  pipeline_notes_.erase(it);
  return out;
}

}  // namespace app_state
