// The plugin manager: the registry of the plugins installed under config/plugins of the data
// directory, keyed by manifest name, with their persisted state in data/plugins.json. Built
// once by the application state (`registration`), it seeds the plugins that come with the
// program and their connectors, and carries out the plugin operations of the API: list,
// enable and disable, stop, setup, uninstall and reload. The start of services and the calls
// into them build on the entries' state, token and child kept here.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_state/services.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "plugins/entry.hpp"

namespace plugins::manager {

class PluginManager {
 public:
  // Creates config/plugins, removes the stale plugin a bundled one supersedes, seeds the
  // bundled plugins, reads every plugin folder, seeds their connectors into
  // config/ai/connectors and publishes the manager in plugins::GLOBAL.
  static std::shared_ptr<PluginManager> create(const std::filesystem::path& data_dir);

  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
  const std::filesystem::path& state_path() const { return state_path_; }

  // Re-reads the state file and every plugin folder. A plugin already registered keeps its
  // in-memory state, child and token; one whose folder vanished stays registered.
  void reload();

  // Every entry, sorted by name (byte order).
  std::vector<std::shared_ptr<PluginEntry>> list() const;
  // {"plugins": [...]}: one record per entry in list order.
  core::json::Json list_json() const;
  std::shared_ptr<PluginEntry> get(std::string_view name) const;

  // Disabling stops the plugin first; enabling starts nothing. Saves the state.
  core::Status set_enabled(std::string_view name, bool enabled);
  // Stops the embedded runtime ("quickjs") and kills the child; clears `pid`, saves.
  void stop(std::string_view name);
  // Runs setup.sh once under bash (blocking the caller); the log, or "already set up".
  core::Result<std::string> setup(std::string_view name);
  // Installs one plugin from a download address (http/https), an archive file or a folder
  // into config/plugins under the manifest's name, replacing (after stopping) a plugin of
  // that name; reloads and gives the name. Nothing is started.
  core::Result<std::string> install(std::string_view source);
  // Stops the plugin and deletes its folder, then forgets it and saves.
  core::Status uninstall(std::string_view name);
  // Kills every plugin's child and clears its `pid`; the state file is not written.
  void shutdown_all();
  // Writes every entry's state to data/plugins.json (through plugins.tmp and a rename).
  // Saves are serialised and each writes the state as it is when its turn comes.
  void save_state();

  // Makes sure the plugin's service runs and answers: its base URL "http://127.0.0.1:{port}",
  // or why it could not start. A live child is trusted without a request; otherwise the
  // service is started (a child process, or the embedded runtime for "quickjs"), a stale
  // holder of its remembered port is taken over, and the call waits until "/" answers 2xx.
  // Starts of one plugin are serialised: a caller that waited for another's start finds the
  // service running, so each plugin has one recorded service. Blocks the calling thread.
  core::Result<std::string> ensure_started(std::string_view name);

  // One request to the running service of `name` ("POST", "PUT" and "DELETE" as given, any
  // other method as GET; the path appended as it is): the reply parsed as JSON whatever its
  // status. Never starts the plugin. At most 60 s.
  core::Result<core::json::Json> call(std::string_view name, std::string_view method, std::string_view path,
                                      const std::optional<core::json::Json>& body) const;

  // Every declared tool as (plugin name, tool), plugins in list order, tools in declaration order.
  std::vector<std::pair<std::string, PluginToolDef>> agent_tool_defs() const;
  struct ToolOwner {
    std::shared_ptr<PluginEntry> entry;
    PluginToolDef def;
  };
  // The first plugin in list order declaring a tool of exactly this name.
  std::optional<ToolOwner> tool_owner(std::string_view tool) const;
  // The first plugin in list order declaring a workflow node of exactly this kind.
  std::shared_ptr<PluginEntry> node_owner(std::string_view kind) const;
  // The plugin behind a channel's connector runtime: "plugin:{name}" ("plugin:mobile" and
  // "remote_ws" name "vodirerad-azider"); none for any other text or an unknown plugin.
  std::shared_ptr<PluginEntry> runtime_owner(std::string_view runtime) const;

 private:
  explicit PluginManager(const std::filesystem::path& data_dir);
  void migrate_renamed_plugins();
  void seed_bundled_plugins();
  void seed_connectors();
  core::json::Json record_of(const PluginEntry& e) const;
  core::Result<std::string> start_process(const std::shared_ptr<PluginEntry>& e);
  core::Result<std::string> start_embedded(const std::shared_ptr<PluginEntry>& e);
  std::shared_ptr<std::mutex> start_lock(const std::string& name);

  std::filesystem::path data_dir_;
  std::filesystem::path plugins_dir_;
  std::filesystem::path state_path_;
  mutable std::mutex entries_mu_;  // the registry lock, before any entry's locks
  std::unordered_map<std::string, std::shared_ptr<PluginEntry>> entries_;
  std::mutex save_mu_;  // before the registry lock
  // One lock per plugin name, held for a whole start (across its waits) and before any other.
  std::mutex start_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks_;
};

}  // namespace plugins::manager

namespace plugins {

// The process-wide handle of the plugin manager built last.
struct GlobalSlot {
  std::mutex mu;
  std::shared_ptr<manager::PluginManager> manager;
};
extern GlobalSlot GLOBAL;

// The manager in GLOBAL, or none before any was built.
std::shared_ptr<manager::PluginManager> global_manager();

// The manager over `data_dir` as the process's plugins service; its stop is shutdown_all.
// It gives agent runs the plugin tools (list and dispatch) and tells the code interpreter and
// the argument repair which names are plugin tools.
app_state::Service registration(const std::filesystem::path& data_dir);

// The manager as the connector runtimes' plugin host (connectors::kPluginHostService).
app_state::Service host_registration(const std::shared_ptr<manager::PluginManager>& m);

// The plugin behind a channel runtime on the manager in GLOBAL; none without a manager.
std::shared_ptr<PluginEntry> runtime_owner_global(std::string_view runtime);
// plugin_for_connector, the lookup over GLOBAL that channels use, is declared with the
// channel code (connectors/plugin_connectors.hpp).

}  // namespace plugins
