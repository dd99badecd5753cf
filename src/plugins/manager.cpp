/*
 * Builds the plugin registry from the folders on disk, keeps it current and offers it to the rest
 * of the program. create() prepares the folders, lets reload() turn them into entries and
 * publishes the manager; later operations look an entry up, change it under its own locks and
 * write the states through save_state(). A reload makes new entries and hands state, child and
 * token over from the old ones. Locks are taken in the order save_mu_, entries_mu_, then an
 * entry's locks, so state_mu has to be free before save_state() is called.
 */
#include "plugins/manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "agent/args.hpp"
#include "agent/runner/types.hpp"
#include "backend_log/backend_error.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "executor/exec.hpp"
#include "plugins/calls.hpp"
#include "core/blocking_pool.hpp"
#include "core/parallel.hpp"
#include "core/process.hpp"
#include "core/read_to_end.hpp"
#include "core/unicode.hpp"
#include "plugins/alias.hpp"
#include "plugins/folders.hpp"
#include "plugins/helpers.hpp"
#include "plugins/manifest.hpp"
#include "plugins/quickjs/runtime.hpp"
#include "stores/json_files.hpp"

namespace plugins {

using core::json::Json;

GlobalSlot GLOBAL;

std::shared_ptr<manager::PluginManager> global_manager() {
  std::lock_guard g(GLOBAL.mu);
  return GLOBAL.manager;
}

app_state::Service registration(const std::filesystem::path& data_dir) {
  auto m = manager::PluginManager::create(data_dir);
  auto s = app_state::Service::of(std::string(app_state::service_name::plugins), m);
  // Each callback below captures this pointer and locks it for one call, so none of them prolongs
  // the manager's life. Once the manager is gone, the lists are empty, the predicate says no and a
  // tool call answers "Unknown tool".
  std::weak_ptr<manager::PluginManager> weak = m;
  s.stop = [weak] {
    if (auto mgr = weak.lock()) mgr->shutdown_all();
  };
  s.contribute = [weak](agent::runner::RunHooks& hooks) {
    hooks.plugin_tool_defs = [weak] {
      std::vector<std::pair<std::string, llm::ToolDef>> out;
      if (auto mgr = weak.lock())
        for (auto& [plugin, def] : mgr->agent_tool_defs())
          out.emplace_back(plugin, llm::ToolDef{def.name, def.description, def.parameters});
      return out;
    };
    hooks.plugin_call_tool = [weak](const std::string& name, const Json& args,
                                    std::shared_ptr<const guard::Guard> guard, guard::Policy policy) {
      auto mgr = weak.lock();
      if (!mgr) return "Unknown tool: " + name;
      return dispatch_tool(run_approval(std::move(guard), policy), *mgr, name, args);
    };
  };
  // The code interpreter routes calls of plugin tool names to the host function, and the
  // argument repair knows them, for as long as this manager lives.
  executor::exec::set_plugin_tool_predicate([weak](std::string_view name) {
    auto mgr = weak.lock();
    return mgr && mgr->tool_owner(name).has_value();
  });
  agent::args::set_plugin_tool_lister([weak] {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto mgr = weak.lock())
      for (auto& [plugin, def] : mgr->agent_tool_defs()) out.emplace_back(plugin, def.name);
    return out;
  });
  return s;
}

namespace {

// The connector runtimes' view of the plugin manager.
class ManagerHost final : public connectors::PluginHost {
 public:
  explicit ManagerHost(std::weak_ptr<manager::PluginManager> m) : m_(std::move(m)) {}
  bool installed(const std::string& name) override {
    auto m = m_.lock();
    return m && m->get(name) != nullptr;
  }
  // The reason a start failed is dropped, as the interface returns nothing. PluginManager::call
  // never starts a plugin, so a runtime that needs the service comes through here first.
  void ensure_started(const std::string& name) override {
    if (auto m = m_.lock()) (void)m->ensure_started(name);
  }
  core::Result<Json> call(const std::string& name, const std::string& method, const std::string& path,
                          const Json& body) override {
    auto m = m_.lock();
    if (!m) return core::fail("plugin '" + name + "' not found");
    return m->call(name, method, path, body);
  }

 private:
  std::weak_ptr<manager::PluginManager> m_;
};

}  // namespace

app_state::Service host_registration(const std::shared_ptr<manager::PluginManager>& m) {
  std::shared_ptr<connectors::PluginHost> host = std::make_shared<ManagerHost>(m);
  return app_state::Service::of(std::string(connectors::kPluginHostService), host);
}

}  // namespace plugins

namespace plugins::manager {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

constexpr const char* kStaleName = "mobile";
constexpr const char* kSuccessorName = "vodirerad-azider";


// A missing file, invalid UTF-8 and text that does not parse all give an empty map, so a damaged
// state file costs the saved states but does not keep reload() from registering plugins.
std::map<std::string, PersistedState> read_state_file(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text || !core::text::is_valid_utf8(*text)) return {};
  auto states = parse_state_file(*text);
  return states.ok() ? std::move(*states) : std::map<std::string, PersistedState>{};
}

std::optional<PluginManifest> manifest_of(const fs::path& folder) {
  auto path = find_plugin_manifest(folder);
  if (!path) return std::nullopt;
  return read_plugin_manifest(*path);
}

// A connector name that names exactly one folder inside the connectors folder.
bool plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One plugin folder as reload reads it, before the entries are made.
struct Read {
  PluginManifest manifest;
  std::vector<PluginToolDef> tools;
  std::vector<PluginNodeDef> nodes;
  std::vector<connectors::ConnectorConfig> connectors;
};

Json names_of(const auto& items, auto member) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.*member);
  return out;
}

}  // namespace

PluginManager::PluginManager(const fs::path& data_dir)
    : data_dir_(data_dir),
      plugins_dir_(data_dir / "config" / "plugins"),
      state_path_(data_dir / "data" / "plugins.json") {}

std::shared_ptr<PluginManager> PluginManager::create(const fs::path& data_dir) {
  std::shared_ptr<PluginManager> m(new PluginManager(data_dir));
  std::error_code ec;
  fs::create_directories(m->plugins_dir_, ec);
  // The order matters: the stale plugin goes before anything is copied or registered, reload() has
  // to find the seeded folders, and seed_connectors() walks the entries reload() made.
  m->migrate_renamed_plugins();
  m->seed_bundled_plugins();
  m->reload();
  m->seed_connectors();
  {
    // Published last, so that global_manager() does not hand out a half-filled registry.
    std::lock_guard g(GLOBAL.mu);
    GLOBAL.manager = m;
  }
  return m;
}

// Deletes the stale folder under two conditions: its successor is in a bundled folder or already
// installed, so that the plugin is not lost without a replacement, and its own manifest still
// bears the stale name, so that an unrelated plugin in a folder of that name stays.
void PluginManager::migrate_renamed_plugins() {
  const fs::path stale = plugins_dir_ / kStaleName;
  std::error_code ec;
  if (!fs::is_directory(stale, ec)) return;
  bool offered = false;
  for (const auto& dir : bundled_plugin_dirs()) {
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      offered = offered || it->path().filename() == kSuccessorName;
    }
  }
  if (!offered && !find_plugin_manifest(plugins_dir_ / kSuccessorName)) return;
  auto manifest = manifest_of(stale);
  if (!manifest || manifest->name != kStaleName) return;
  fs::remove_all(stale, ec);
  if (ec)
    std::fprintf(stderr, "[plugins] failed to remove stale plugin '%s': %s\n", kStaleName, ec.message().c_str());
  else
    std::fprintf(stdout, "[plugins] removed stale plugin '%s' (renamed to '%s')\n", kStaleName, kSuccessorName);
  std::fflush(stdout);
}

// Copies a bundled plugin when the installed folder has no manifest or version_gt ranks the
// bundled version higher; otherwise the installed copy, with any local changes, is left alone. A
// plugin that fails to copy is logged and skipped, and the rest go on.
void PluginManager::seed_bundled_plugins() {
  for (const auto& dir : bundled_plugin_dirs()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path from = it->path();
      std::error_code ec2;
      if (!it->is_directory(ec2)) continue;
      const std::string name = from.filename().string();
      if (!core::text::is_valid_utf8(name)) continue;
      auto supplied = find_plugin_manifest(from);
      if (!supplied) continue;
      const fs::path target = plugins_dir_ / name;
      bool copy = false;
      if (auto installed = find_plugin_manifest(target); !installed) {
        copy = true;
      } else {
        auto a = read_plugin_manifest(*supplied);
        auto b = read_plugin_manifest(*installed);
        copy = a && b && version_gt(a->version, b->version);
      }
      if (!copy) continue;
      if (auto st = copy_plugin_dir(from, target); !st.ok()) {
        std::fprintf(stderr, "[plugins] failed to seed '%s': %s\n", name.c_str(), st.error().message.c_str());
        continue;
      }
      fs::remove(target / "plugin.toml", ec2);
      std::fprintf(stdout, "[plugins] seeded bundled plugin '%s'\n", name.c_str());
      std::fflush(stdout);
    }
  }
}

// Works on the registered entries, so a reload() has to come first; reload() itself does not call
// it.
void PluginManager::seed_connectors() {
  const fs::path folder = data_dir_ / "config" / "ai" / "connectors";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::lock_guard g(entries_mu_);
  for (const auto& [_, entry] : entries_) {
    for (const auto& c : entry->connectors) {
      if (!plain_folder_name(c.name)) continue;
      const fs::path target = folder / c.name / "connector.toml";
      // Read from disk for each connector: when two plugins bring the same name, the second is
      // written only if its version ranks above the one just placed. A target that yields no
      // version is written without a comparison.
      auto installed = read_connector_version(target);
      if (installed && !version_gt(c.version, *installed)) continue;
      auto text = core::read_file(c.dir / "connector.toml");
      if (!text) continue;
      std::error_code ec2;
      fs::create_directories(target.parent_path(), ec2);
      if (ec2) continue;
      stores::atomic_write_text(target, *text);
      std::fprintf(stdout, "[plugins] seeded connector '%s' from plugin '%s'\n", c.name.c_str(),
                   entry->manifest.name.c_str());
      std::fflush(stdout);
    }
  }
}

// Works in phases: list the folders, read them in parallel, sort, settle the aliases, then replace
// the entries. entries_mu_ is held from the listing to the end, so list() and get() see the
// registry before or after a reload, not in between. Callers must not hold that lock.
void PluginManager::reload() {
  const auto file_states = read_state_file(state_path_);
  std::lock_guard g(entries_mu_);
  std::error_code ec;
  fs::directory_iterator it(plugins_dir_, ec);
  // An unreadable plugins folder leaves the registry as it was.
  if (ec) return;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (it->is_directory(ec2)) folders.push_back(it->path());
  }
  // Each folder's manifest, tools, nodes and connectors are files of its own: the folders are
  // read side by side, each landing in its place of the listing.
  std::vector<std::optional<Read>> read(folders.size());
  // The vector has its full size already and each worker writes only its own slot, so no lock is
  // needed. A folder without a usable manifest leaves its slot empty and is dropped below.
  core::parallel_for(folders.size(), [&](size_t i) {
    auto m = manifest_of(folders[i]);
    if (!m) return;
    m->dir = folders[i];
    Read r;
    r.tools = load_tools(m->dir);
    r.nodes = load_nodes(m->dir);
    r.connectors = load_connectors(m->dir);
    r.manifest = std::move(*m);
    read[i] = std::move(r);
  });
  std::vector<Read> manifests;
  for (auto& r : read)
    if (r) manifests.push_back(std::move(*r));
  // Sorting makes the choice between plugins with different names independent of the directory
  // order. Folders with the same manifest name stay in listing order, and the last of them wins:
  // its turn finds the entry of the one before, takes over from it and replaces it.
  std::stable_sort(manifests.begin(), manifests.end(),
                   [](const Read& a, const Read& b) { return a.manifest.name < b.manifest.name; });

  // The plugin whose name sorts first keeps a contested alias.
  std::vector<std::pair<std::string, std::string>> claimed;  // alias, plugin
  for (auto& r : manifests) {
    PluginManifest& m = r.manifest;
    if (core::text::is_blank(m.api_alias)) continue;
    m.api_alias = normalize_alias(core::text::trim(m.api_alias));
    auto holder = std::find_if(claimed.begin(), claimed.end(), [&](const auto& c) { return c.first == m.api_alias; });
    if (holder == claimed.end()) {
      claimed.emplace_back(m.api_alias, m.name);
      continue;
    }
    std::fprintf(stderr,
                 "[plugins] '%s': api_alias '%s' is already claimed by '%s' — alias dropped (edit "
                 ".claude-plugin/plugin.json tolvane.apiAlias to pick a unique one)\n",
                 m.name.c_str(), m.api_alias.c_str(), holder->second.c_str());
    backend_log::set_backend_error("Plugin '" + m.name + "': api_alias '" + m.api_alias + "' conflicts with plugin '" +
                                   holder->second +
                                   "' — the alias was dropped. Fix the plugin's .claude-plugin/plugin.json (unique "
                                   "tolvane.apiAlias) and reinstall it.");
    // Only the alias is lost, the plugin is still registered. If alpha and beta both ask for x,
    // alpha claims it and beta goes on with an empty alias.
    m.api_alias.clear();
  }

  for (auto& r : manifests) {
    PluginManifest& m = r.manifest;
    auto e = std::make_shared<PluginEntry>();
    if (auto old = entries_.find(m.name); old != entries_.end()) {
      PluginEntry& prev = *old->second;
      e->state = prev.state_copy();
      {
        std::lock_guard cg(prev.child_mu);
        // The child is moved, so one entry owns the process. reset() leaves the old entry empty,
        // and kill_child on an old pointer then does nothing.
        e->child = std::move(prev.child);
        prev.child.reset();
      }
      {
        std::lock_guard tg(prev.token_mu);
        e->token = prev.token;
      }
      entries_.erase(old);
    } else if (auto rec = file_states.find(m.name); rec != file_states.end()) {
      // The file counts only for a name without an entry, as after a start of the program;
      // otherwise the state in memory wins.
      e->state = rec->second;
    }
    e->tools = std::move(r.tools);
    e->nodes = std::move(r.nodes);
    e->connectors = std::move(r.connectors);
    e->manifest = std::move(m);
    std::string key = e->manifest.name;
    entries_.insert_or_assign(std::move(key), std::move(e));
  }
}

std::vector<std::shared_ptr<PluginEntry>> PluginManager::list() const {
  std::vector<std::shared_ptr<PluginEntry>> out;
  {
    std::lock_guard g(entries_mu_);
    out.reserve(entries_.size());
    for (const auto& [_, e] : entries_) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->manifest.name < b->manifest.name; });
  return out;
}

// The shared pointer keeps the entry usable even if reload() or uninstall() drops it from the map
// meanwhile.
std::shared_ptr<PluginEntry> PluginManager::get(std::string_view name) const {
  std::lock_guard g(entries_mu_);
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : it->second;
}

Json PluginManager::record_of(const PluginEntry& e) const {
  const PluginManifest& m = e.manifest;
  Json r = Json::object();
  r["name"] = m.name;
  r["title"] = m.title;
  r["version"] = m.version;
  r["description"] = m.description;
  r["icon"] = m.icon;
  r["runtime"] = m.runtime;
  // Held while child_alive takes child_mu, so code that holds child_mu must not go on to take
  // state_mu.
  std::lock_guard g(e.state_mu);
  r["components"] = content_components(m.dir);
  r["api_alias"] = m.api_alias;
  r["ui"] = m.ui ? m.ui->to_json() : Json(nullptr);
  r["tools"] = names_of(e.tools, &PluginToolDef::name);
  r["nodes"] = names_of(e.nodes, &PluginNodeDef::kind);
  r["connectors"] = names_of(e.connectors, &connectors::ConnectorConfig::name);
  bool running = false;
  // Port 0 means no port is recorded, and the plugin counts as not running without a query. A
  // quickjs plugin has no child process to ask, so the embedded runtime answers.
  if (e.state.port != 0) running = m.runtime == "quickjs" ? quickjs::running(m.name) : child_alive(e);
  Json status = Json::object();
  status["enabled"] = e.state.enabled;
  status["setup_done"] = e.state.setup_done;
  status["running"] = running;
  status["port"] = e.state.port;
  status["last_error"] = e.state.last_error;
  r["status"] = std::move(status);
  return r;
}

Json PluginManager::list_json() const {
  // A record reads the plugin's content folders: the records are made side by side, each in
  // its plugin's place of the list.
  const auto entries = list();
  std::vector<Json> records(entries.size());
  core::parallel_for(entries.size(), [&](size_t i) { records[i] = record_of(*entries[i]); });
  Json plugins = Json::array();
  auto& items = plugins.get_ref<Json::array_t&>();
  items.reserve(records.size());
  for (auto& r : records) items.push_back(std::move(r));
  Json out = Json::object();
  out["plugins"] = std::move(plugins);
  return out;
}

core::Status PluginManager::set_enabled(std::string_view name, bool enabled) {
  auto e = get(name);
  if (!e) return core::fail("plugin '" + std::string(name) + "' not found");
  if (!enabled) stop(name);
  {
    std::lock_guard g(e->state_mu);
    e->state.enabled = enabled;
  }
  save_state();
  return {};
}

void PluginManager::stop(std::string_view name) {
  auto e = get(name);
  if (!e) return;
  if (e->manifest.runtime == "quickjs") quickjs::stop(e->manifest.name);
  kill_child(*e);
  {
    std::lock_guard g(e->state_mu);
    // Only pid is cleared. The port stays in the state, where ensure_started looks for the
    // remembered one.
    e->state.pid.reset();
  }
  save_state();
}

core::Result<std::string> PluginManager::setup(std::string_view name) {
  auto e = get(name);
  if (!e) return core::fail("plugin '" + std::string(name) + "' not found");
  if (e->state_copy().setup_done) return std::string("already set up");
  const fs::path dir = e->manifest.dir;
  const fs::path script = dir / "setup.sh";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return core::fail("no setup.sh in " + dir.string());
  fs::permissions(script, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);

  core::process::Options o;
  o.argv = {"bash", script.string()};
  o.cwd = dir;
  o.env_set = {{"ZELM_PLUGIN_DIR", dir.string()}, {"ZELM_DATA_DIR", data_dir_.string()}};
  // With no input to read, a script that prompts gets end of file instead of hanging.
  o.in = core::process::Stdio::Null;
  // blocking::run hands back only a string, so the real outcome leaves the lambda through this
  // variable; the string returned there is not used.
  std::optional<core::Result<core::process::Output>> ran;
  // The script may run for minutes: it goes to the blocking pool, never an event loop.
  auto done = core::blocking::run([&] {
    ran.emplace(core::process::run(o));
    return std::string();
  });
  // Must come before ran is read: if the pool could not run the lambda, ran is empty. The next
  // line catches a bash that did not start, and the status check further down a script that ended
  // badly.
  if (!done.ok()) return core::fail("failed to run setup: " + done.error().message);
  if (!ran->ok()) return core::fail("failed to run setup: " + ran->error().message);
  const core::process::Output& out = ran->value();
  const std::string log = core::text::repair_utf8(out.out) + "\n" + core::text::repair_utf8(out.err);
  {
    std::ofstream f(dir / "setup.log", std::ios::binary | std::ios::trunc);
    f << log;
  }
  if (!out.status.success()) {
    {
      std::lock_guard g(e->state_mu);
      e->state.last_error = "setup failed: " + tail(log, 300);
    }
    save_state();
    return core::fail("setup failed:\n" + tail(log, 800));
  }
  {
    std::lock_guard g(e->state_mu);
    e->state.setup_done = true;
    e->state.last_error.clear();
  }
  save_state();
  return log;
}

core::Status PluginManager::uninstall(std::string_view name) {
  auto e = get(name);
  if (!e) return core::fail("plugin '" + std::string(name) + "' not found");
  stop(name);
  const fs::path dir = e->manifest.dir;
  std::error_code ec;
  // A folder that is already gone counts as a failed removal: the entry stays.
  if (!fs::exists(fs::symlink_status(dir, ec))) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else fs::remove_all(dir, ec);
  if (ec) return core::fail("failed to remove " + dir.string() + ": " + ec.message());
  {
    std::lock_guard g(entries_mu_);
    // A reload() in the meantime may have put a new entry under this name; only the entry that was
    // stopped here is removed.
    if (auto it = entries_.find(std::string(name)); it != entries_.end() && it->second == e) entries_.erase(it);
  }
  // Written after the erase, so the record leaves the file and a later install of the name starts
  // with a fresh state.
  save_state();
  return {};
}

void PluginManager::shutdown_all() {
  // list() gives a copy, so entries_mu_ is free while kill_child waits for each process to end.
  for (const auto& e : list()) {
    kill_child(*e);
    std::lock_guard g(e->state_mu);
    e->state.pid.reset();
  }
}

void PluginManager::save_state() {
  // Held across both the snapshot and the write; otherwise an older snapshot could reach the disk
  // after a newer one. entries_mu_ covers only the snapshot, so lookups do not wait for the disk.
  std::lock_guard order(save_mu_);
  std::map<std::string, PersistedState> states;
  {
    std::lock_guard g(entries_mu_);
    for (const auto& [name, e] : entries_) states.emplace(name, e->state_copy());
  }
  stores::atomic_write_text(state_path_, state_file_text(states));
}

}  // namespace plugins::manager
