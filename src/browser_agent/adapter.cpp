/*
 * Keeps one guarded application handle slot for the process and forwards webview creation to the
 * handle passed in, answering with an error when that handle is null.
 */
#include "browser_agent/adapter.hpp"

namespace browser_agent::adapter {

core::Guarded<std::shared_ptr<AppHandle>>& app_handle_slot() {
  static core::Guarded<std::shared_ptr<AppHandle>> slot;
  return slot;
}

core::Result<std::shared_ptr<BrowserBackend>> TauriWebviewBackend::get_or_create(const std::shared_ptr<AppHandle>& app,
                                                                                 bool persistent) {
  if (!app) return core::fail("no interface runtime is registered");
  return app->create_webview(persistent);
}

}  // namespace browser_agent::adapter
