/*
 * Loads the desktop module on a background thread and has it start the browser engine's runtime,
 * while a service registered with the application stops it again. One shared record carries the
 * module from the loader thread to that stop. Without a display the start returns early, with
 * nothing loaded or registered.
 */
#include "app/ui_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/desktop_module.hpp"
#include "browser_agent/adapter/app_handle.hpp"

namespace app {

namespace {

void say_unavailable(const std::string& why) {
  std::fprintf(stderr, "tolvane: embedded UI runtime unavailable (%s) — browser tools are disabled in this process.\n",
               why.c_str());
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable set to an empty string counts as unset.
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

struct Runtime {
  std::mutex mu;
  const desktop::ModuleEntry* module = nullptr;
  std::jthread loader;
};

}  // namespace

void start_embedded_ui_runtime(app_state::AppState& app) {
  if (!has_display()) {
    say_unavailable("no graphical display: DISPLAY=(unset)");
    return;
  }
  // Browser calls from here on wait for the runtime rather than find no engine.
  browser_agent::adapter::app_handle_starting();
  auto rt = std::make_shared<Runtime>();
  app_state::Service s;
  s.name = "embedded-ui-runtime";
  s.stop = [rt] {
    // The join comes before the lock: the loader takes the same mutex to store the module, so
    // joining while holding it could deadlock.
    if (rt->loader.joinable()) rt->loader.join();
    std::lock_guard g(rt->mu);
    if (rt->module && rt->module->stop_embedded_ui_runtime) rt->module->stop_embedded_ui_runtime();
  };
  // The thread gets a raw pointer: with a shared one it could drop the last reference and end up
  // joining itself.
  rt->loader = std::jthread([raw = rt.get()] {
    auto module = desktop_module();
    if (!module) {
      browser_agent::adapter::app_handle_start_failed();
      return say_unavailable(module.error().message);
    }
    std::lock_guard g(raw->mu);
    raw->module = *module;
    (*module)->spawn_embedded_ui_runtime();
  });
  if (auto added = app.services.add(std::move(s)); !added) {
    // The process is already ending: stop what was just started.
    if (rt->loader.joinable()) rt->loader.join();
    std::lock_guard g(rt->mu);
    if (rt->module) rt->module->stop_embedded_ui_runtime();
  }
}

}  // namespace app
