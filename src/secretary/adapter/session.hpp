// What the adapter runtime knows of an application outside its page: which installed skill
// serves it, the kind of peer ids its inbox adapter promises, its signed-in session material
// (session script values and the cookies of its allowed origins), the main token in that
// material, and the call of an action on the skill's own server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/webapp.hpp"
#include "skills/manager.hpp"
#include "skills/types.hpp"

namespace secretary::adapter {

using core::json::Json;

// The first installed skill "webapp-<slug>" of the app's company, over the app's candidate
// slugs in order, that has an adapter.json.
std::optional<skills::types::Skill> find_adapter_skill(app_state::AppState& state, const webapp::WebApp& app);

// ("platform-id", true), ("name-hash", false) or ("undeclared", false) from the inbox monitor's uid.
std::pair<std::string, bool> inbox_uid_contract(const skills::types::Skill& skill);

// The first non-blank text among the top-level "token", "access_token", "accessToken",
// "jwt", then the cookies "access_token", "token", "jwt", "session"; trimmed.
std::optional<std::string> primary_token(const Json& material);

// The session script's members (but "ok") and "cookies" (name → value of the cookies whose
// "https://" + domain is an allowed origin). Read fresh every time; never fails.
Json read_session_material(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill);
// The cookie part of read_session_material over a cookie list.
Json cookie_jar(const std::vector<Json>& cookies, const std::vector<std::string>& allowed_origins);

// POSTs {"args", "session"} to the skill server's "/api/call/<action>" (60 s) and gives its
// note, or the failure text.
core::Result<std::string> run_server_action_mgr(const std::string& skill_name, const std::string& action_name,
                                                const std::shared_ptr<skills::SkillManager>& manager,
                                                const Json& args, const Json& session);

}  // namespace secretary::adapter
