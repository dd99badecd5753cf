// The inbound watcher of one Zaderurud application channel: every 8 seconds a pass keeps the
// app's headless page loaded and looking in use, checks that the session still holds, learns
// the account's own identity and session token while they are missing, installs and drains
// the learnt page watcher and turns what it queued into inbound messages. A pass is one
// call, so tests drive passes directly; run_daemon is the loop around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app_state/app_state.hpp"
#include "connectors/types.hpp"
#include "core/clock.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/manager.hpp"
#include "secretary/watch/recognize.hpp"
#include "secretary/watch/session_check.hpp"
#include "skills/types.hpp"
#include "secretary/webapp.hpp"

namespace secretary::browser_pool {
// Makes the page behave as visible, focused and in use (user agent, target activation, focus
// emulation, lifecycle state, the presence script now and on every new document, a mouse
// move). Every failure is swallowed.
void keep_page_alive(cdp::CdpBackend& backend);
// The presence script (sets document visibility and focus once per page, then fires "focus").
const std::string& presence_script();
}  // namespace secretary::browser_pool

namespace secretary::adapter {
// The self script's account identity: the first non-blank `uid`, `username` or `phone` text
// of its answer, trimmed; nothing when the skill has no self script or none qualifies. A
// failing script writes one "[secretary] {skill} self.js failed: {error}" line.
std::optional<std::string> read_self_peer(const std::shared_ptr<cdp::CdpBackend>& backend,
                                          const skills::types::Skill& skill);
}  // namespace secretary::adapter

namespace secretary::daemon {

inline constexpr std::chrono::milliseconds kPassInterval{8000};
inline constexpr std::chrono::milliseconds kSettleAfterLoad{1400};
inline constexpr uint32_t kPassesPerLoad = 30;
inline constexpr size_t kSeenKept = 400;

// "(function(){const e=window.__tvEvts||[];window.__tvEvts=[];return JSON.stringify(e);})()"
// between two line feeds.
const std::string& drain_script();

// How a watcher waits and what it takes from outside; tests swap each part.
struct WatcherOptions {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::stop_token stop;  // the end of the program
  std::function<int64_t()> unix_now;  // seconds since 1970; the system clock when unset
  // The classifier; llm_interpret_events when unset.
  std::function<core::Result<std::optional<drive::InterpretedEvent>>(app_state::AppState&, const std::string& app_id,
                                                                     const std::vector<drive::DiffFragment>&)>
      classify;
  // The session judge; drive::llm_page_signed_in when unset.
  std::function<core::Result<bool>(app_state::AppState&, cdp::CdpBackend&)> judge;
};

enum class PassEnd { Continue, End };

class Watcher {
 public:
  Watcher(std::shared_ptr<app_state::AppState> app, connectors::Channel channel, uint64_t generation,
          WatcherOptions options = {});

  // The start: owner, start record and dedup record. False when the watcher ends at once.
  bool start();
  // One pass; End when one of the end conditions held.
  PassEnd pass();
  // Removes this watcher's registry entry while it still holds its generation.
  void finish();

  const std::string& company() const { return company_; }
  const std::string& app_id() const { return app_id_; }
  const manager::DaemonSeen& seen() const { return seen_; }
  uint32_t pass_counter() const { return pass_counter_; }
  uint32_t logged_out_count() const { return logged_out_count_; }
  bool last_pass_fresh() const { return fresh_; }

 private:
  void load_page(cdp::CdpBackend& backend);
  void learn_identity(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                      const webapp::WebApp& record);
  void save_seen();
  int64_t now_secs() const;

  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<manager::SecretaryManager> m_;
  connectors::Channel channel_;
  uint64_t generation_;
  WatcherOptions opt_;
  std::string company_, app_id_;
  webapp::WebApp start_record_;
  manager::DaemonSeen seen_;
  uint32_t pass_counter_ = kPassesPerLoad;
  core::Clock::time_point reload_clock_{};
  uint32_t logged_out_count_ = 0;
  bool fresh_ = false;
  bool dirty_ = false;
};

// The task body that spawn_daemon starts: the start, 8 seconds, then passes 8 seconds apart
// until one ends the watcher (or the program stops); the registry entry goes at the end.
void run_daemon(std::shared_ptr<app_state::AppState> app, connectors::Channel channel, uint64_t generation,
                WatcherOptions options = {});

}  // namespace secretary::daemon
