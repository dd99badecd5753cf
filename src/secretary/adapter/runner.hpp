// Adapter scripts of a web-app skill run inside the application's page: the one page script
// that wraps a body (run marks, arguments, the `tolvane` helper object, the shared library
// once per page, one JSON answer), the run ids, and the runner that evaluates it while a
// trusted-input drain serves the script's clicks and keys.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/webapp.hpp"
#include "skills/types.hpp"

namespace secretary::adapter {

using core::json::Json;

// "r" + process id + a process-wide sequence number (0 first).
std::string next_run_id();

// The page script of one run. The run id is kept in a constant of the wrapper too, so that a
// run's trusted input stays with it while another wrapper (a watcher install) starts in the
// page; the wrapper marks its own run entry done besides `window.__tvAdapterDone`.
std::string wrap_adapter_with_run(std::string_view script, const std::optional<std::string>& library,
                                  std::string_view args_json, std::string_view markers_json,
                                  std::string_view origins_json, std::string_view run_id);

// The page script that installs the skill's watcher (always with empty arguments); none when
// the skill declares no watcher or its script cannot be read.
std::optional<std::string> observer_install_js(const skills::types::Skill& skill);

// One (name, text) pair per member of an object: strings as they are, other values as
// compact JSON; nothing for a non-object.
std::vector<std::pair<std::string, std::string>> flatten_args(const Json& args);

// Runs the script (a path inside the skill folder) with `args` in the page and gives its JSON
// answer; an answer with "ok": false is a failure.
core::Result<Json> run_script(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                              const std::string& script_path, const Json& args);
// run_script with empty arguments, once more after 500 ms when it fails ("{}; retry: {}").
core::Result<Json> run_extract(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                               const std::string& script_path);
// Sends the page to the app's address unless it shows an http(s) page; never fails.
void ensure_on_home(app_state::AppState& state, cdp::CdpBackend& backend, const webapp::WebApp& app);

}  // namespace secretary::adapter
