/*
 * Reconciles an application record in memory with the interfaces and monitors of a skill's
 * adapter. Entries whose source is "adapter" are dropped when the adapter no longer backs them,
 * then missing ones are added, and the version is stamped last. Entries from other sources are not
 * removed, but one with a matching name or id stops a second from being added.
 */
#include "secretary/pipeline/merge.hpp"

#include <algorithm>

#include "secretary/adapter/session.hpp"

namespace secretary::pipeline {

namespace {
bool watched(const std::optional<skills::adapter::MonitorSpec>& m) { return m && !m->adapter.empty(); }
}  // namespace

std::string merge_skill_into(webapp::WebApp& app, const skills::types::Skill& skill) {
  const auto& ad = *skill.adapter;
  // Must be worked out before the version is stamped below. A record with no version yet does not
  // count as changed, so its recipes survive unless a script replaces them.
  const bool changed = !app.skill_version.empty() && app.skill_version != skill.version;
  std::erase_if(app.actions, [&](const webapp::WebAppAction& a) {
    return a.source == "adapter" && !ad.interfaces.count(a.name);
  });
  const bool inbox = watched(ad.monitors.inbox), history = watched(ad.monitors.history);
  std::erase_if(app.inputs, [&](const webapp::WebAppInput& in) {
    return in.source == "adapter" && ((in.id == "chats.inbox" && !inbox) || (in.id == "chat.open" && !history));
  });
  for (const auto& [name, itf] : ad.interfaces) {  // std::map: ascending by name
    auto it = std::find_if(app.actions.begin(), app.actions.end(),
                           [&](const webapp::WebAppAction& a) { return a.name == name; });
    if (it != app.actions.end()) {
      // An existing action keeps its title, goal and arguments; just the recipe and network data
      // go, when a script exists or the version moved.
      if ((itf.adapter && !itf.adapter->empty()) || changed) {
        it->recipe.clear();
        it->network.reset();
      }
      continue;
    }
    webapp::WebAppAction a;
    a.name = name;
    a.title = itf.title;
    a.description = itf.verify;
    a.goal = itf.verify;
    for (const auto& arg : itf.args) a.args.push_back({arg.name, arg.description, arg.required});
    a.source = "adapter";
    app.actions.push_back(std::move(a));
  }
  auto has_input = [&](const char* id) {
    return std::any_of(app.inputs.begin(), app.inputs.end(), [&](const webapp::WebAppInput& in) { return in.id == id; });
  };
  if (inbox && !has_input("chats.inbox")) {
    // The dereference relies on `inbox`, which is true only when the monitor is present with a
    // non-empty adapter.
    const std::string& route = ad.monitors.inbox->route;
    app.inputs.push_back({"chats.inbox", "Inbox / chat list",
                          "New messages in the chat list (skill inbox adapter" + (route.empty() ? "" : " on " + route) +
                              ")",
                          "adapter"});
  }
  if (history && !has_input("chat.open"))
    app.inputs.push_back(
        {"chat.open", "Open conversation", "Messages of the currently open chat (skill history adapter)", "adapter"});
  app.skill_version = skill.version;
  return skill.name;
}

std::optional<std::string> merge_adapter_actions(app_state::AppState& state, webapp::WebApp& app) {
  auto skill = adapter::find_adapter_skill(state, app);
  // Upholds the precondition of merge_skill_into, which dereferences the adapter unchecked.
  if (!skill || !skill->adapter) return std::nullopt;
  return merge_skill_into(app, *skill);
}

}  // namespace secretary::pipeline
