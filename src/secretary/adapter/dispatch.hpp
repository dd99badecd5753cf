// A learnt interface of a web app served without the model by its web-app skill, trying the
// tiers the skill declares in a fixed order: the API template replayed from inside the page,
// the skill server's action, the in-page adapter script. A failing tier writes one line to
// standard error and the next one is tried.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/webapp.hpp"
#include "skills/types.hpp"

namespace secretary::adapter {

using core::json::Json;

// None when the app has no usable skill or the skill declares no tier for the interface;
// else the done note ("… (skill api|server|adapter)") or "all skill tiers failed for '{}'".
std::optional<core::Result<std::string>> dispatch_skill_interface(app_state::AppState& state,
                                                                  const std::shared_ptr<cdp::CdpBackend>& backend,
                                                                  const webapp::WebApp& app,
                                                                  const std::string& interface_name,
                                                                  const Json& args);

// The API tier: the template rendered with the arguments ("{auth}" in header values filled
// with `auth`) and replayed in the page. A template whose address lies outside the adapter's
// allowed origins is refused before anything is rendered or sent: the session token goes
// only to the application's own hosts.
core::Result<std::string> run_api_template(const std::shared_ptr<cdp::CdpBackend>& backend,
                                           const skills::types::Skill& skill, const std::string& interface_name,
                                           const Json& args, const std::string& auth);

// The adapter tier: the interface's page script; its "note" text, else "done via adapter".
core::Result<std::string> run_action(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                                     const std::string& interface_name, const Json& args);

// The origin ("scheme://host[:port]") an absolute address names; "" for an address on the
// page's own origin ("/path").
std::string template_origin(const std::string& url);

}  // namespace secretary::adapter
