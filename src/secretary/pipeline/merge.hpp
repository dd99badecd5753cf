// Brings an application record into line with its installed web-app skill's adapter: an
// action per declared interface, stale merged entries dropped, recipes superseded by scripts
// cleared, the inbox and open-chat inputs when the adapter watches them. The caller saves.
#pragma once

#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "secretary/webapp.hpp"
#include "skills/types.hpp"

namespace secretary::pipeline {

// The merge against a given skill (which must carry an adapter); its name.
std::string merge_skill_into(webapp::WebApp& app, const skills::types::Skill& skill);
// The merge against the app's installed skill; nothing (record unchanged) without one.
std::optional<std::string> merge_adapter_actions(app_state::AppState& state, webapp::WebApp& app);

}  // namespace secretary::pipeline
