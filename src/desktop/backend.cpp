/*
 * Decides which process serves the API and, when it is this one, starts the server. The decision
 * runs only through the callbacks in BackendOps, so it can be exercised without real processes or
 * ports. The question of a separate manager comes first, and its answer is passed to the second
 * step, which may stop an old manager, attach to a running one or go embedded.
 */
#include "desktop/backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/http/serve.hpp"
#include "api/state.hpp"
#include "app/start_managers.hpp"
#include "core/background.hpp"
#include "manager_process/lock.hpp"
#include "manager_process/manager.hpp"
#include "manager_process/probe.hpp"
#include "desktop/deep_link.hpp"
#include "app_state/app_state.hpp"

namespace desktop {

bool wants_separate_manager(const BackendOps& ops) {
  auto use = ops.getenv("TOLVANE_USE_DAEMON");
  // Only the exact text 1 enables this; values such as true or 01 do not.
  return use && *use == "1" && !ops.getenv("TOLVANE_NO_DAEMON");
}

// The short circuit means no manager is started unless wanted. A failed start also yields false,
// which lets settle_backend go on to attach or embed.
bool ask_separate_manager(const BackendOps& ops) { return wants_separate_manager(ops) && ops.ensure_manager(); }

BackendChoice settle_backend(bool uses_separate_manager, const BackendOps& ops) {
  BackendChoice c;
  if (uses_separate_manager) {
    c.backend = Backend::Separate;
    c.uses_separate_manager = true;
    return c;
  }
  // Staleness is asked only once something answers on the port.
  if (ops.probe_manager() && ops.manager_is_stale()) {
    ops.out_line("TolVane manager on :8090 is an older build — replacing it with the embedded manager.");
    ops.stop_manager();
  }
  // Probing again covers both outcomes of the stop: a manager that still answers is attached to,
  // and a free port leads to the embedded server.
  if (ops.probe_manager()) {
    ops.err_line("TolVane manager already owns :8090 — attaching to it instead of starting an embedded server.");
    c.backend = Backend::Attached;
    return c;
  }
  // Role and lock are settled before the server starts, so its task does not begin ahead of them.
  ops.take_manager_role();
  // A refused claim does not stop the embedded server; it only means the lock is not ours.
  c.claimed_lock = ops.claim_lock();
  ops.start_embedded_server();
  c.backend = Backend::Embedded;
  return c;
}

// The callbacks hold shared ownership of app, which keeps the state alive for as long as they or
// the server task exist.
BackendOps real_backend_ops(std::shared_ptr<app_state::AppState> app) {
  BackendOps ops;
  ops.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer.
    return std::string(v);
  };
  ops.ensure_manager = [] {
    return manager_process::ensure_manager("127.0.0.1", kApiPort, "desktop", manager_process::progress_to_console);
  };
  ops.probe_manager = [] { return manager_process::is_manager_up_on("127.0.0.1", kApiPort); };
  ops.manager_is_stale = [] { return manager_process::manager_is_stale(); };
  ops.stop_manager = [] { (void)manager_process::stop_manager(kApiPort); };
  ops.claim_lock = [] { return manager_process::try_claim_lock_on(kApiPort, "127.0.0.1"); };
  ops.take_manager_role = [app] {
    if (app) app->role.set("manager");
  };
  ops.start_embedded_server = [app] { core::background::spawn([app] { embedded_server_task(app); }); };
  ops.out_line = [](const std::string& s) {
    std::printf("%s\n", s.c_str());
    // Output to a pipe is normally buffered in blocks; flushing makes the line appear right away.
    std::fflush(stdout);
  };
  ops.err_line = [](const std::string& s) {
    std::fprintf(stderr, "%s\n", s.c_str());
    std::fflush(stderr);
  };
  return ops;
}

void embedded_server_task(std::shared_ptr<app_state::AppState> app) {
  api::ApiState st = api::ApiState::make(app);
  // Must precede serve, which blocks until the server ends.
  app::maybe_start_managers(st, kApiPort, *core::system_clock());
  api::ServeConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = kApiPort;
  // The program's end stops the server, so its thread can be joined.
  api::serve(st, cfg, core::background::stop_token());
}

}  // namespace desktop
