// Where the desktop application's backend runs, decided once at start: a separate
// background manager (only with TOLVANE_USE_DAEMON exactly "1" and TOLVANE_NO_DAEMON not
// set at all), a manager that already owns port 8090 (attached), or the embedded server in
// this process, which then holds the manager role and the lock. In every case the window's
// interface talks to the API on 127.0.0.1:8090.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>


namespace app_state { struct AppState; }

namespace desktop {

enum class Backend { Embedded, Attached, Separate };

// The operations the choice uses; `real_backend_ops` binds them to the daemon area.
struct BackendOps {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<bool()> ensure_manager;   // host 127.0.0.1, port 8090, surface "desktop"
  std::function<bool()> probe_manager;    // a manager answers on 127.0.0.1:8090
  std::function<bool()> manager_is_stale;
  std::function<void()> stop_manager;     // port 8090
  std::function<bool()> claim_lock;       // port 8090, host 127.0.0.1
  std::function<void()> take_manager_role;
  std::function<void()> start_embedded_server;
  std::function<void(const std::string&)> out_line;
  std::function<void(const std::string&)> err_line;
};

struct BackendChoice {
  Backend backend = Backend::Embedded;
  bool uses_separate_manager = false;
  // This process created (or took over) manager.lock; only then does it remove it at exit.
  bool claimed_lock = false;
};

// TOLVANE_USE_DAEMON is exactly "1" and TOLVANE_NO_DAEMON is not set (the empty value
// counts as set).
bool wants_separate_manager(const BackendOps& ops);

// Step one, before the application state exists: asks for a separate manager when wanted.
bool ask_separate_manager(const BackendOps& ops);

// Step two: without a separate manager, replaces an older build on the port, attaches to a
// current one, or takes the role, claims the lock and starts the embedded server.
BackendChoice settle_backend(bool uses_separate_manager, const BackendOps& ops);

// The daemon area's operations, over `app` for the role and the embedded server.
BackendOps real_backend_ops(std::shared_ptr<app_state::AppState> app);

// The embedded server: the API state, the wait for a previous manager to release the port
// (then the background services), then the HTTP server on
// 127.0.0.1:8090 without interface files or password. Returns when the server ends.
void embedded_server_task(std::shared_ptr<app_state::AppState> app);

}  // namespace desktop
