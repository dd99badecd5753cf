// Lessons that an agent proposes itself with the lesson tool: a pending rule or skill
// proposal in the wisdom store, unless an equivalent one is already pending, applied at once
// when auto-apply is on.
#pragma once

#include <string>

#include "agent/runner/types.hpp"

namespace app_state { struct AppState; }

namespace wisdom {

std::string learn_lesson(app_state::AppState& app, const agent::runner::LessonRequest& req);

}  // namespace wisdom
