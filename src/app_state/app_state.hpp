// The one application state of a process: every store and manager over the data
// directory, the event bus, the process role and the server's base address. Built once
// (AppState::new_in_dir) and shared by reference count for the life of the process.
// Each store sits behind its own mutex; callers take copies out, never references.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_state/data_dir.hpp"
#include "app_state/prices.hpp"
#include "app_state/services.hpp"
#include "app_state/surface.hpp"
#include "app_windows/app_windows.hpp"
#include "auth_tolvane/auth.hpp"
#include "browser/app_tabs.hpp"
#include "core/guarded.hpp"
#include "events/bus.hpp"
#include "stores/companies.hpp"
#include "stores/providers.hpp"
#include "stores/secrets.hpp"
#include "stores/sessions.hpp"
#include "stores/settings.hpp"
#include "stores/workspaces.hpp"

namespace browser_agent::adapter {
struct TauriBrowserAdapter;
}
namespace workflows::engine {
class RunRegistry;  // workflows/engine/registry.hpp
}

namespace app_state {

using core::Guarded;
using core::Locked;

inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:8090";

// The agent browser's adapter as the application state holds it: the browser tools create
// one on first use and keep it in `AppState::agent_browser`; stopping it closes the browser
// engine (its outcome is the adapter's own to report).
class AgentBrowserAdapter {
 public:
  virtual ~AgentBrowserAdapter() = default;
  virtual void stop() = 0;
};

struct AppState {
 public:
  // Builds the state over `dir` (creating it and its `config`, `secretary` and `activity`
  // folders). Never fails: a folder that cannot be created is reported and each store
  // treats its missing file as empty.
  static std::shared_ptr<AppState> new_in_dir(const std::filesystem::path& dir);

  // How a process opens the stores. A guest (the terminal front end while a manager owns
  // the same data directory) makes the load-time repairs in memory only and rewrites no
  // store file at start, so it never races the owner over the same files.
  enum class OpenMode { Owner, Guest };
  static std::shared_ptr<AppState> new_in_dir(const std::filesystem::path& dir, OpenMode mode);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // This state as the shared handle new_in_dir made (for work that outlives its caller).
  std::shared_ptr<AppState> shared() { return self_.lock(); }

  // Event bus: subscriber map and the global broadcast of capacity 256.
  events::EventBus& bus() { return *bus_; }

  // The process role: "app" at creation; "manager" once this process takes that role.
  Guarded<std::string> role{"app"};
  // Which front end drives the process.
  Guarded<Surface> surface{Surface::Desktop};
  // Base address of this process's HTTP API (always the loopback address); the server
  // start writes "http://127.0.0.1:{port}".
  Guarded<std::string> server_base_url{kDefaultBaseUrl};
  // The remote service towards which the interface's calls go in remote mode; none while
  // remote mode is off.
  Guarded<std::optional<std::string>> active_remote;

  // Notes a pipeline leaves for a later step, by key.
  void push_pipeline_note(const std::string& key, std::string note);
  std::vector<std::string> drain_pipeline_notes(const std::string& key);

  // Last time (Unix seconds) the Zaderurud drove a web application, by scope key.
  Guarded<std::map<std::string, int64_t>> office_activity;
  // Chat session id -> key of the Zaderurud job working in that session (filled by the
  // Zaderurud; the chat endpoint hands such a session's messages to the job as notes).
  Guarded<std::map<std::string, std::string>> secretary_job_sessions;
  // The current goal sentence of each session, by session id; every agent run replaces its
  // session's entry when it starts, and the next run of the session reads it back.
  Guarded<std::map<std::string, std::string>> session_goals;
  // Sessions whose browser window is handed to the user, with the hand-off's reason; the
  // user's answer to the agent's next question in that session ends the hand-off.
  Guarded<std::map<std::string, std::string>> browser_handoffs;
  // The agent browser's engine handle, made by the first browser operation that needs it.
  Guarded<std::shared_ptr<browser_agent::adapter::TauriBrowserAdapter>> browser_engine;
  // Shared maps whose meaning belongs to the subsystems that fill them.
  Guarded<std::map<std::string, std::string>> shared_text_map;
  Guarded<std::set<std::string>> shared_text_set;
  Guarded<std::map<std::string, std::string>> extra_text_map;
  Guarded<std::map<std::string, bool>> extra_flag_map;

  // The side panel's application tabs and the shown tab, loaded from config/app-tabs.json
  // when the state is built. Changes hold this lock across the change and the save that
  // follows, so the file is written in the order of the changes.
  Guarded<browser::AppTabs> app_tabs;
  // Copies of the tabs and the shown id, taken under the lock.
  browser::AppTabs app_tabs_snapshot() const;

  // Application tabs shown in standalone windows; only the desktop application registers
  // a handle that can open them.
  std::shared_ptr<app_windows::AppWindows> app_windows = std::make_shared<app_windows::AppWindows>();

  // The stores of the core records, opened in this order by new_in_dir.
  Locked<stores::settings::SettingsStore> settings;                    // config/settings.json
  Locked<stores::sessions::SessionStore> sessions;                     // activity/sessions/
  Locked<stores::workspaces::WorkspaceStore> workspaces;               // activity/workspaces.json
  Locked<stores::providers::ProviderStore> providers;                  // config/providers.json
  Locked<stores::workspaces::WorkspaceSettingsStore> workspace_settings;  // config/workspace-settings.json
  Locked<companies::CompanyStore> companies;                           // config/companies.json
  Locked<secrets::FileSecrets> secrets;                                // config/secrets.json

  // The agent browser's adapter; empty until a browser tool creates one. Changing the browser
  // mode, wiping its data and the reset take it out so the next use starts afresh.
  Guarded<std::shared_ptr<AgentBrowserAdapter>> agent_browser;

  // The maker account's sign-ins in progress and its one-time profile completion flag;
  // memory only, forgotten at restart.
  auth_tolvane::TolvaneLoginState tolvane_login;

  // The debug setting `browser_headless`; true when it is absent.
  bool webapp_browser_headless();

  // The workflow runs in progress in this process and the conversations that started them.
  // Created empty with the state and never replaced.
  const std::shared_ptr<workflows::engine::RunRegistry> workflow_runs;

  // The running services (tool servers, skills, plugins, the Zaderurud, channels, memory):
  // what they add to agent runs, their managers by name, and their stops at shutdown.
  Services services;

 private:
  explicit AppState(std::filesystem::path dir);

  std::filesystem::path data_dir_;
  std::weak_ptr<AppState> self_;
  std::unique_ptr<events::EventBus> bus_;
  std::mutex notes_mu_;
  std::map<std::string, std::vector<std::string>> pipeline_notes_;
};

}  // namespace app_state
