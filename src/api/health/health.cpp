#include "api/health/health.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/background.hpp"
#include "secretary/daemon.hpp"

namespace api {

namespace {

ShutdownHooks default_hooks() {
  ShutdownHooks h;
  h.close_browsers = [] { secretary::daemon::shutdown_all(); };  // the Zaderurud's browsers, 10 s at most
  h.exit_process = [](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);  // other requests may still be in flight; they are cut off
  };
  return h;
}

}  // namespace

ShutdownHooks& shutdown_hooks() {
  static ShutdownHooks hooks = default_hooks();
  return hooks;
}

Response health(const ApiState& st) {
  Json body = Json::object();
  body["status"] = "ok";
  body["role"] = st.app->role.get();
  return Response::json(200, body);
}

Response shutdown(const ApiState& st) {
  std::string role = st.app->role.get();
  if (role != "manager") {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = "only the headless manager can be shut down this way";
    return Response::json(200, body);
  }
  // Every registered service (skill servers, plugin processes, ...) stops before the
  // answer leaves; a repeated request finds them stopped already.
  st.app->services.stop_all();

  std::filesystem::path lock = st.app->data_dir() / "manager.lock";
  ShutdownHooks hooks = shutdown_hooks();
  core::background::spawn([hooks, lock] {
    std::this_thread::sleep_for(hooks.pause);
    if (hooks.close_browsers) hooks.close_browsers();
    if (hooks.remove_lock) {
      hooks.remove_lock();
    } else {
      std::error_code ec;
      std::filesystem::remove(lock, ec);
    }
    hooks.exit_process(0);
  });

  Json body = Json::object();
  body["ok"] = true;
  body["role"] = role;
  return Response::json(200, body);
}

}  // namespace api
