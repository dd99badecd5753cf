/*
 * Gives a web app's actions their recipes, the step texts that tell how to perform them. train
 * walks the uncovered actions one after another in the live browser, records the page's network
 * calls beside the driver, and writes each learnt recipe both to the copy it returns and to the
 * stored record. The second route needs no browser: seed_recipes_from_skill fills blank recipes in
 * the caller's record from one skill's manual, and find_skill_recipe looks through several skills
 * for one action. To-do positions follow one layout throughout: item 0 leads, action i is item i +
 * 1, and the inputs come after the actions.
 */
#include "secretary/pipeline/training.hpp"

#include <iostream>
#include <set>

#include "core/unicode.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/loop.hpp"
#include "secretary/network/capture.hpp"
#include "secretary/network/records.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/manifest.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "skills/manager.hpp"

namespace secretary::pipeline {

namespace {

std::string input_label(const webapp::WebAppInput& in) { return in.title.empty() ? in.id : in.title; }

// Persian takes the Arabic comma with a blank, Chinese the ideographic comma with no blank, and
// any other language code the plain comma.
std::string list_separator(const std::string& lang) {
  if (lang == "fa") return "\u060c ";
  if (lang == "zh") return "\u3001";
  return ", ";
}

// Items 1 .. actions + inputs cancelled, the list published, the skip posted.
void skip_all(app_state::AppState& state, const std::optional<session::ChatSession>& chat, session::Todos& todos,
              const webapp::WebApp& app, const std::string& text) {
  if (!chat) return;
  // Item 0 is left alone because it stands for no action or input. With two actions and one input
  // the loop cancels items 1, 2 and 3.
  for (size_t i = 1; i <= app.actions.size() + app.inputs.size(); ++i) session::set_todo(todos, i, "cancelled");
  session::publish_todos(state, *chat, todos);
  session::post_message(state, *chat, text);
}

// The interfaces of the installed skill that have their own script.
std::set<std::string> covered_set(app_state::AppState& state, const webapp::WebApp& app) {
  // Holds action names, not titles, since train compares it with action.name. No skill or no
  // adapter gives an empty set, so nothing is skipped; an interface with a blank script does not
  // count as covered.
  std::set<std::string> out;
  auto skill = adapter::find_adapter_skill(state, app);
  if (!skill || !skill->adapter) return out;
  for (const auto& [name, itf] : skill->adapter->interfaces)
    if (itf.adapter && !core::text::is_blank(*itf.adapter)) out.insert(name);
  return out;
}

}  // namespace

std::string action_label(const webapp::WebAppAction& a) { return a.title.empty() ? a.name : a.title; }

// The driver's closing note is stored word for word as the recipe, so the layout asked for here is
// the layout later runs read. Changing the wording changes the stored recipes.
std::string training_goal(const webapp::WebApp& app, const webapp::WebAppAction& action) {
  return "TRAINING INVESTIGATION for the web app " + app.title + " \u2014 learn HOW to perform the action \"" +
         action.title + "\" (" + action.description +
         "). Walk the real UI toward performing it: open the relevant section, form or composer, and stop "
         "immediately BEFORE any irreversible final step (do NOT press send/save/pay/delete/submit; do NOT create "
         "or post real data). While investigating, note EXACTLY which elements work: their labels, placeholders, "
         "button texts, roles, positions. When you have the full path, report done with a note containing a "
         "numbered RECIPE of the exact steps to perform this action later, one step per line, each with the "
         "element to use and the interaction (click / fill <field> / type / press <key>), plus any preconditions "
         "(e.g. a search box that only appears after clicking a search icon). Follow these recipe quality rules: " +
         std::string(manifest_section("training"));
}

std::string recipe_with_network(std::string note, const std::string& summary) {
  if (!summary.empty()) note += "\n\nNetwork calls observed (reference only):\n" + summary;
  return note;
}

// The three early exits (no manager, no browser, page not loaded) hand back the app unchanged with
// the action and input items cancelled when there is a chat. Past them, a failed action costs only
// its own item and the loop goes on.
TrainOutcome train(app_state::AppState& state, const webapp::WebApp& app,
                   const std::optional<session::ChatSession>& chat, session::Todos todos, const std::string& lang,
                   const AbortFlag& abort, const drive::Waits& waits) {
  auto m = manager_of(state);
  if (!m) {
    skip_all(state, chat, todos, app, session::Msg::training_skipped_browser(lang, "the Zaderurud is not running"));
    return {app, std::move(todos)};
  }
  auto browser = browser_pool::daemon_browser(*m, launch_policy(state), app.company_id, app.id);
  if (!browser) {
    skip_all(state, chat, todos, app, session::Msg::training_skipped_browser(lang, browser.error().message));
    return {app, std::move(todos)};
  }
  if (auto nav = browser_pool::navigate_retry(*m, **browser, app.url); !nav) {
    skip_all(state, chat, todos, app, session::Msg::training_skipped_load(lang, nav.error().message));
    return {app, std::move(todos)};
  }
  TrainOutcome out{app, std::move(todos)};
  const std::set<std::string> covered = covered_set(state, app);
  // Built once before the loop, so recipes learnt during this run are not part of it.
  const auto spec = webapp::WebAppSpec::from(app);
  auto publish = [&] {
    if (chat) session::publish_todos(state, *chat, out.todos);
  };
  for (size_t i = 0; i < out.app.actions.size(); ++i) {
    // The flag may be unset, hence the first test. It is read only between actions, and recipes
    // learnt before the stop stay in the result and on the stored record.
    if (abort && abort->load()) {
      session::cancel_open_todos(out.todos);
      return out;
    }
    const webapp::WebAppAction action = out.app.actions[i];
    const std::string label = action_label(action);
    // A covered action counts as completed without a recipe being written: its script does the
    // work.
    if (covered.count(action.name)) {
      if (chat) {
        session::set_todo(out.todos, i + 1, "completed");
        publish();
      }
      std::cerr << "[secretary] training: '" << action.name << "' covered by skill adapter \u2014 skipped\n";
      continue;
    }
    if (chat) {
      session::set_todo(out.todos, i + 1, "in_progress");
      publish();
    }
    const std::string goal = training_goal(out.app, action);
    // Without a live message the later steps fall back to plain posts, or to silence when there is
    // no chat either.
    auto live = session::Live::open(state, chat);
    const Json tool_input{{"action", label}};
    size_t part = 0;
    if (live) {
      session::Live::reasoning(*live, session::Msg::learning_think(lang, label));
      // part ties the running tool entry to its end: tool_done or tool_error below must get the
      // same value.
      part = session::Live::tool_running(*live, "browser_drive", tool_input);
    }
    // Recording has to start before the driver runs, or the calls made on the way would be missed.
    // A browser without a session leaves capture empty and the recipe without a network part.
    std::optional<network::NetworkCapture> capture;
    if (auto s = (*browser)->session()) capture = network::NetworkCapture::start(*s);
    auto note = drive::drive_goal(goal, state, *browser, app.company_id, app.id, spec, kTrainSteps, {}, waits);
    // Closes the action with one message, either as the end of the live one or as a new post, so
    // the chat does not get both.
    auto show = [&](const std::string& text) {
      if (live) session::Live::finish(*live, text);
      else if (chat) session::post_message(state, *chat, text);
    };
    if (note) {
      std::string summary;
      if (capture) {
        // finish consumes the capture, so the emptied object is dropped at once and the reset at
        // the end of the loop finds nothing to do.
        summary = network::summarize_network(std::move(*capture).finish());
        capture.reset();
      }
      const std::string recipe = recipe_with_network(*note, summary);
      out.app.actions[i].recipe = recipe;
      if (live) session::Live::tool_done(*live, part, "browser_drive", tool_input);
      if (chat) {
        session::set_todo(out.todos, i + 1, "completed");
        publish();
      }
      // Only this action's recipe changes on the stored record: the driver ran for a while and
      // others may have saved the record meanwhile.
      m->update_webapp(app.company_id, app.id, [&](webapp::WebApp& stored) {
        // Matched by name, not by index i, because the stored list may have changed order or
        // length meanwhile. If the action is gone, nothing is written.
        for (auto& a : stored.actions)
          if (a.name == action.name) {
            a.recipe = recipe;
            break;
          }
      });
      show(session::Msg::learned(lang, label));
    } else {
      // On failure neither the returned copy nor the stored record is touched, so a recipe from an
      // earlier run survives.
      if (live) session::Live::tool_error(*live, part, "browser_drive", tool_input, note.error().message);
      if (chat) {
        session::set_todo(out.todos, i + 1, "cancelled");
        publish();
      }
      std::cerr << "secretary training: action '" << action.name << "' of app '" << app.id
                << "': " << note.error().message << "\n";
      show(session::Msg::learn_failed(lang, label, note.error().message));
    }
    capture.reset();  // a capture not finished stops its listener here
  }
  if (chat) {
    for (size_t j = 0; j < out.app.inputs.size(); ++j) {
      // Inputs need no training and are completed directly. With three actions the first input is
      // item 4.
      session::set_todo(out.todos, out.app.actions.size() + 1 + j, "completed");
      publish();
    }
    if (!out.app.inputs.empty()) {
      std::string list;
      for (const auto& in : out.app.inputs) list += (list.empty() ? "" : list_separator(lang)) + input_label(in);
      session::post_message(state, *chat, session::Msg::monitoring(lang, list));
    }
  }
  return out;
}

// The limit counts characters, not bytes, and includes the heading line. The truncation note is
// added after the cut, so a shortened recipe is a little longer than kSeedChars.
std::string seeded_recipe(const std::string& skill_name, std::string_view body) {
  std::string text = "Recipe from published skill `" + skill_name + "`:\n" + std::string(core::text::trim(body));
  if (core::text::char_count(text) > kSeedChars)
    text = std::string(core::text::take_chars(text, kSeedChars)) +
           "\n\u2026(truncated \u2014 load the skill for the full manual)";
  return text;
}

// A missing manager, skill, manual or section list all give 0, the same as having nothing to fill.
size_t seed_recipes_from_skill(app_state::AppState& state, webapp::WebApp& app, const std::string& skill_name) {
  auto mgr = skills_of(state, app);
  if (!mgr) return 0;
  auto skill = mgr->get(skill_name);
  if (!skill) return 0;
  auto text = read_text_file(skill->dir / "SKILL.md");
  if (!text) return 0;
  const auto sections = skill_sections(*text);
  if (sections.empty()) return 0;
  size_t count = 0;
  for (auto& a : app.actions) {
    // Recipes already present win, so seeding does not overwrite what training has learnt.
    if (!core::text::is_blank(a.recipe)) continue;
    auto it = sections.find(a.name);
    if (it == sections.end() && a.name == "message_manager") it = sections.find("send_message");
    if (it == sections.end()) continue;
    a.recipe = seeded_recipe(skill->name, it->second);
    ++count;
  }
  return count;
}

std::optional<std::pair<std::string, std::string>> find_skill_recipe(app_state::AppState& state,
                                                                     const webapp::WebApp& app,
                                                                     const std::string& action) {
  auto mgr = skills_of(state, app);
  if (!mgr) return std::nullopt;
  // The app's own skill goes first and is not added again from the snapshot, so its manual is read
  // once and its section beats the others.
  std::vector<std::string> names{skill_name_of(app)};
  for (const auto& s : mgr->snapshot())
    if (s.name.starts_with("webapp-") && std::find(names.begin(), names.end(), s.name) == names.end())
      names.push_back(s.name);
  for (const auto& name : names) {
    auto skill = mgr->get(name);
    // A skill that cannot be loaded or has no readable manual is passed over, and the search goes
    // on with the next name.
    if (!skill) continue;
    auto text = read_text_file(skill->dir / "SKILL.md");
    if (!text) continue;
    auto sections = skill_sections(*text);
    // The name must match exactly; the message_manager fallback of seeding does not apply here.
    // The section is returned uncut and without a heading, which the caller adds.
    if (auto it = sections.find(action); it != sections.end()) return std::make_pair(name, it->second);
  }
  return std::nullopt;
}

}  // namespace secretary::pipeline
