// Action training: every analysed action walked once in the live app by the page driver with
// the page's network recorded, the driver's closing note kept as the action's recipe; and
// recipes taken from the manual of an installed or published web-app skill instead.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app_state/app_state.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/session.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline {

inline constexpr size_t kTrainSteps = 32;
inline constexpr size_t kSeedChars = 2'200;

struct TrainOutcome {
  webapp::WebApp app;
  session::Todos todos;
};

// The driver's task for training one action (stops before any irreversible step).
std::string training_goal(const webapp::WebApp& app, const webapp::WebAppAction& action);
// The note with the network summary appended when anything was recorded.
std::string recipe_with_network(std::string note, const std::string& summary);
// An action's label: its title, else its name.
std::string action_label(const webapp::WebAppAction& a);

// Trains every action not covered by the installed skill's adapter; never fails. The
// to-do list has the run's layout (one leading item, then one per action, one per input).
// Each learnt recipe is saved at once, changing only that action's recipe on the stored record.
TrainOutcome train(app_state::AppState& state, const webapp::WebApp& app,
                   const std::optional<session::ChatSession>& chat, session::Todos todos, const std::string& lang,
                   const AbortFlag& abort, const drive::Waits& waits = {});

// Fills empty recipes from the sections of the named skill's SKILL.md ("message_manager"
// falls back to "send_message"); the number filled. The caller saves the record.
size_t seed_recipes_from_skill(app_state::AppState& state, webapp::WebApp& app, const std::string& skill_name);
// "Recipe from published skill `{}`:\n{}", cut to 2,200 characters with a note.
std::string seeded_recipe(const std::string& skill_name, std::string_view body);
// (skill name, section text) of the first web-app skill whose manual has a section named
// `action`: "webapp-<id>" first, then the other "webapp-" skills in the manager's order.
std::optional<std::pair<std::string, std::string>> find_skill_recipe(app_state::AppState& state,
                                                                     const webapp::WebApp& app,
                                                                     const std::string& action);

}  // namespace secretary::pipeline
