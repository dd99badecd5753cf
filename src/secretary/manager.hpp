// The Zaderurud's store: each company's configuration (the default company's kept in memory,
// the others' cached once loaded), the watcher's seen-message records, the registry of
// channels whose watcher runs, the staff files of the Zaderurud and the pool of browsers.
//
// Every change to one application record goes through update_webapp, which re-reads the
// record under the write lock, applies the change and saves: a caller that awaited a browser
// or a model step in between never writes back a stale copy over what others saved meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/browser_pool_state.hpp"
#include "secretary/config.hpp"
#include "secretary/webapp.hpp"

namespace secretary::manager {

// What the inbound watcher saw of one application.
struct DaemonSeen {
  std::vector<int64_t> seen;
  std::map<std::string, std::pair<std::string, std::string>> last;  // chat -> (text, time)

  static core::Result<DaemonSeen> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const DaemonSeen&) const = default;
};

class SecretaryManager {
 public:
  // `data_dir` is the data directory; the browser profiles live below it.
  explicit SecretaryManager(std::filesystem::path data_dir);
  SecretaryManager(const SecretaryManager&) = delete;
  SecretaryManager& operator=(const SecretaryManager&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // config/secretary.json, or config/secretary.<sanitised company>.json.
  std::filesystem::path config_path_for(std::string_view company_id) const;

  // Copies of a configuration; a missing or unreadable file gives the defaults (an unreadable
  // one is reported on standard error once and left as it is until the next save).
  config::SecretaryConfig load();
  config::SecretaryConfig load_for(std::string_view company_id);
  // Writes the configuration, pretty-printed, atomically and owner-only (it holds session
  // material), and refreshes the cache.
  core::Status save_for(std::string_view company_id, const config::SecretaryConfig& cfg);

  // The companies that have a configuration: "default" first, then the others by file name.
  std::vector<std::string> companies();
  // A copy of the application with `company_id` set to the normalised company, or nothing.
  std::optional<webapp::WebApp> webapp_for(std::string_view company_id, std::string_view app_id);
  // The first company holding the app (the default company first) with the record.
  std::optional<std::pair<std::string, webapp::WebApp>> webapp_any(std::string_view app_id);
  std::optional<std::string> company_for_app(std::string_view app_id);
  // Files the record in its company (its `company_id` when not blank, else the company that
  // holds the app, else the default company), replacing the record of the same id.
  core::Status save_webapp(webapp::WebApp app);
  // Re-reads the app under the write lock, applies `change` and saves. An app that is not
  // (or no longer) stored stays absent: nothing is saved and the answer is nothing.
  std::optional<webapp::WebApp> update_webapp(std::string_view company_id, std::string_view app_id,
                                              const std::function<void(webapp::WebApp&)>& change);
  // Removes the app from the company's configuration and its watcher record.
  core::Status remove_webapp_for(std::string_view company_id, std::string_view app_id);

  // The pool key: the app id for the default company, else "<company>/<app id>".
  static std::string browser_key_for(std::string_view company_id, std::string_view app_id);
  // <data>/secretary/<app> for the default company, <data>/secretary-<sanitised>/<app> else;
  // the app id is made one safe folder name. Only computes the path.
  std::filesystem::path profile_dir_for(std::string_view company_id, std::string_view app_id) const;

  // data/secretary_daemon.json, read and written under one lock; owner-only (message texts).
  DaemonSeen load_daemon_seen_for(std::string_view company_id, std::string_view app_id);
  core::Status save_daemon_seen_for(std::string_view company_id, std::string_view app_id, const DaemonSeen& seen);

  // The registry of channels whose watcher runs. Each entry holds the generation of the
  // watcher it was made for (from one process-wide counter). `watcher_begin` checks and
  // inserts under one hold of the lock and gives the new generation, or nothing when a watcher
  // is registered already. A watcher keeps running only while `watcher_current` still finds
  // its generation, so a channel removed and made again under the same id never ends up with
  // two watchers; its exit (`watcher_end`) removes the entry only while it holds its own
  // generation, never the entry of the watcher that replaced it.
  bool watcher_running(const std::string& channel_id) const;
  void set_watcher_running(const std::string& channel_id, bool running);
  void remove_watcher(const std::string& channel_id);
  std::optional<uint64_t> watcher_begin(const std::string& channel_id);
  bool watcher_current(const std::string& channel_id, uint64_t generation) const;
  void watcher_end(const std::string& channel_id, uint64_t generation);
  // Empties the registry: every running watcher ends at its next check (the process stops).
  void clear_watchers();

  // The verify table: app scope key -> generation of the login or verification flow running
  // for that app (at most one per scope). `verify_begin` checks and inserts under one hold of
  // the lock and gives the new generation (from one process-wide counter, so generations are
  // unique and grow), or nothing when a flow already runs; `verify_end` removes the key only
  // while it still holds `generation`, so a flow ended by force and still winding down never
  // clears the mark of a newer one; `verify_force_end` removes it whatever it holds.
  std::optional<uint64_t> verify_begin(const std::string& scope_key);
  void verify_end(const std::string& scope_key, uint64_t generation);
  void verify_force_end(const std::string& scope_key);
  bool verify_running(const std::string& scope_key) const;

  // The "secretary" staff member's folder under config/ai/staff with staff.toml, persona.md,
  // brief.md and state/, moved first from an older ai/staff/secretary.
  core::Status ensure_staff();

  browser_pool::PoolState& pool() { return pool_; }
  // Forgets the cached configurations: the next read comes from the files.
  void drop_caches();

 private:
  config::SecretaryConfig read_config(std::string_view company) const;
  config::SecretaryConfig& cached(const std::string& company);  // under cfg_mu_
  core::Status write_config(const std::string& company, const config::SecretaryConfig& cfg);  // under cfg_mu_
  std::optional<std::string> holder_of(std::string_view app_id);  // under cfg_mu_

  std::filesystem::path data_dir_;
  std::recursive_mutex cfg_mu_;  // every configuration read, write and cache fill
  std::map<std::string, config::SecretaryConfig> cache_;
  std::mutex daemon_mu_;
  mutable std::mutex watchers_mu_;
  std::map<std::string, uint64_t> watchers_;  // channel id -> generation
  mutable std::mutex verify_mu_;
  std::map<std::string, uint64_t> verify_;
  browser_pool::PoolState pool_;
};

}  // namespace secretary::manager
