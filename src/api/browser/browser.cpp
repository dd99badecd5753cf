/*
 * Answers the requests that read and change the agent browser's mode and that wipe its data
 * folder. The mode lives in the settings store, while the running adapter sits in a slot of the
 * application state that both changing requests empty. A mode change just lets go of the adapter,
 * whereas a wipe stops it before touching the folder. Reading and changing the mode share one
 * answer format.
 */
#include "api/browser/browser.hpp"

#include <filesystem>
#include <system_error>

#include "api/http/json_body.hpp"
#include "app_state/data_dir.hpp"
#include "core/record.hpp"

namespace api {

namespace {
constexpr auto kPatch = core::record::table<BrowserSettingsPatch>("BrowserSettingsPatch",
    core::record::field<&BrowserSettingsPatch::mode>("mode"));
}  // namespace

core::Result<BrowserSettingsPatch> BrowserSettingsPatch::from_json(const Json& v) { return kPatch.read(v); }

namespace browser {

namespace {

using Store = stores::settings::SettingsStore;

Response settings_answer(const std::string& mode) {
  Json body = Json::object();
  body["mode"] = mode;
  body["engine"] = kEngine;
  return Response::json(200, body);
}

// Empties the adapter slot; the adapter is handed back to the caller (or dropped).
std::shared_ptr<app_state::AgentBrowserAdapter> take_adapter(app_state::AppState& app) {
  // Swapping in null under the slot's lock means that two simultaneous requests cannot both
  // receive the same adapter. The result is null when none was cached.
  return app.agent_browser.with([](auto& slot) { return std::exchange(slot, nullptr); });
}

}  // namespace

Response get_browser_settings(const ApiState& st, Request&) {
  return settings_answer(st.app->settings.with([](Store& s) { return s.settings().browser.mode; }));
}

Response patch_browser_settings(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  auto patch = BrowserSettingsPatch::from_json(body);
  if (!patch.ok()) return unfit_body(patch.error().message);
  std::string mode = st.app->settings.with([&](Store& s) {
    // The answer carries the mode the store returns, not the text the client sent. Without a
    // `mode` the stored one is read and left unchanged.
    return patch->mode ? s.set_browser_mode(*patch->mode) : s.settings().browser.mode;
  });
  // Not stopped here: whoever still holds the old adapter finishes with it.
  (void)take_adapter(*st.app);
  return settings_answer(mode);
}

Response clear_browser_data(const ApiState& st, Request&) {
  // Stopped before the folder is removed, since a running browser could still be using the files
  // in it.
  if (auto adapter = take_adapter(*st.app)) adapter->stop();
  namespace fs = std::filesystem;
  const fs::path folder = app_state::resolve_data_dir() / "browser-data";
  std::error_code ec;
  (void)fs::status(folder, ec);
  // A folder that does not exist yet sets an error here. There is then nothing to remove, and it
  // is simply created below.
  if (!ec) {
    // A link is removed itself; a plain file is not a folder to wipe and is refused.
    auto kind = fs::symlink_status(folder, ec).type();
    if (kind == fs::file_type::symlink) {
      fs::remove(folder, ec);
    } else if (kind != fs::file_type::directory) {
      ec = std::make_error_code(std::errc::not_a_directory);
    } else {
      fs::remove_all(folder, ec);
    }
    if (ec) {
      Json err = Json::object();
      err["error"] = "Failed to clear browser data: " + ec.message();
      return Response::json(500, err);
    }
  }
  fs::create_directories(folder, ec);
  Json body = Json::object();
  body["ok"] = true;
  body["message"] = kClearedMessage;
  return Response::json(200, body);
}

}  // namespace browser
}  // namespace api
