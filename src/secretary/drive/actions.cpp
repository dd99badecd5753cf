/*
 * Turns a stored action or a search query into a written task and has it carried out on the web
 * app's page. Both entry points take a browser from the pool and load the app's address before
 * anything else, so each route starts from a freshly loaded page. An action then passes through
 * its routes in order and returns at the first that finishes, while a lookup goes straight to the
 * page driver. The argument object reaches the routes in two forms, as text woven into the goal
 * and as name and value pairs.
 */
#include "secretary/drive/actions.hpp"

#include "core/unicode.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/loop.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/drive/tiers.hpp"
#include "secretary/ops/office.hpp"
#include "secretary/ops/state.hpp"

namespace secretary::drive {

namespace {

using core::json::Json;

// The string under `key` of an argument object; nothing for another value or a non-object.
std::optional<std::string> string_arg(const Json& args, const std::string& key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool declared(const webapp::WebAppAction& action, const std::string& name) {
  for (const auto& a : action.args)
    if (a.name == name) return true;
  return false;
}

// A stored record without the switch replays.
bool replay_on(const webapp::WebApp& app) {
  // Only a stored boolean false turns replay off; a null, a number or the text "false" leaves it
  // on.
  return !(app.network_replay.is_boolean() && !app.network_replay.get<bool>());
}

// The app's page, loaded afresh.
core::Result<std::shared_ptr<cdp::CdpBackend>> open_app(app_state::AppState& state, std::string_view company_id,
                                                        const webapp::WebAppSpec& spec) {
  auto backend = browser_pool::acquire_browser(state, company_id, spec.id, spec, false);
  if (!backend) return std::move(backend).error();
  auto m = manager_of(state);
  if (!m) return core::fail("the Zaderurud is not available");
  // A failed navigation is returned as the error, so callers don't get a browser whose page did
  // not load.
  if (auto nav = browser_pool::navigate_retry(*m, **backend, spec.url); !nav) return std::move(nav).error();
  return backend;
}

}  // namespace

// With `to` and `text` declared, {"text": "hi", "n": 3, "cc": "x"} gives (to, ""), (text, "hi"),
// (cc, "x"). A declared name keeps its place even without a value, whereas the undeclared 3 is
// dropped because it is not a string.
ArgPairs build_arg_pairs(const webapp::WebAppAction& action, const Json& args) {
  ArgPairs pairs;
  for (const auto& a : action.args) pairs.emplace_back(a.name, string_arg(args, a.name).value_or(""));
  if (args.is_object())
    for (const auto& [key, value] : args.items())
      if (!declared(action, key) && value.is_string()) pairs.emplace_back(key, value.get<std::string>());
  return pairs;
}

// Works on a copy of the stored goal, so the action keeps its placeholders for the next call. A
// declared argument that is absent or not a string is replaced by nothing: "Send {text} to {to}"
// with only `to` = "Sara" becomes "Send  to Sara".
std::string action_goal(const webapp::WebApp& app, const webapp::WebAppAction& action, const Json& args) {
  std::string goal = !core::text::is_blank(action.goal) ? action.goal : action.title + ": " + action.description;
  for (const auto& a : action.args)
    core::text::replace_all(goal, "{" + a.name + "}", string_arg(args, a.name).value_or(""));
  // Undeclared arguments have no placeholder to fill, so they are listed after the goal. Empty
  // strings are left out here, although build_arg_pairs keeps them: {"cc": "x", "note": ""} adds "
  // Additional arguments: cc=x."
  std::string extra;
  if (args.is_object())
    for (const auto& [key, value] : args.items())
      if (!declared(action, key) && value.is_string() && !value.get<std::string>().empty())
        extra += " " + key + "=" + value.get<std::string>() + ".";
  if (!extra.empty()) goal += " Additional arguments:" + extra;
  // The recipe is appended after the placeholders were filled, so braces inside it reach the
  // driver as written.
  if (const std::string_view recipe = core::text::trim(action.recipe); !recipe.empty())
    goal += "\n\nSHORTCUT RECIPE learned in training \u2014 follow it step by step; only              "
            "re-explore when a step no longer matches the page:\n" +
            std::string(recipe);
  const std::string_view manager_name = core::text::trim(app.manager_name);
  if (auto to = string_arg(args, "to"); to && !manager_name.empty()) {
    const std::string_view peer = core::text::trim(app.manager_peer), recipient = core::text::trim(*to);
    // The recipient counts as the manager when the phones match or the trimmed texts are equal
    // apart from ASCII case, as "@Boss" and " @boss" are. The emptiness test keeps an unset
    // `manager_peer` from equalling a blank `to` in the text comparison.
    if (phones_match(app.manager_peer, *to) || (!peer.empty() && core::text::iequals_ascii(peer, recipient)))
      goal += "\n\nRECIPIENT LOOKUP: this recipient is ALREADY SAVED IN THIS APP'S CONTACTS under the name \u00ab" +
              std::string(manager_name) +
              "\u00bb. Open their chat by searching THAT NAME in the chat-list / Contacts search \u2014 do NOT "
              "re-search the raw number `" +
              std::string(recipient) +
              "` (this platform's search does not resolve bare numbers); use the number only inside the contact "
              "entry, never as a search query.";
  }
  return goal;
}

std::string lookup_goal(std::string_view query, bool open) {
  std::string g = "Search the messenger's chat list / contacts for \"" + std::string(query) + "\"";
  g += " \u2014 use the FULL query exactly as given (do not truncate a full name to just a family name). Wait one UI "
       "cycle for the result list. ";
  // `open` changes only this middle part; the search instruction before it and the reporting rules
  // after it are the same in both modes.
  g += open ? "After listing the matches, if EXACTLY ONE row matches, CLICK that row to open its chat. If 2+ rows "
              "match (e.g. a family-name-only query matching several contacts), DO NOT auto-click the first \u2014 "
              "prefer an EXACT full-name match if one exists; otherwise report all candidates and ask which to open. "
            : "Do NOT open any chat \u2014 only report what you found (list every candidate when multiple match a "
              "family name). ";
  g += "In the note, list EVERY matching row you saw: contact name, phone number or @username when visible, and its "
       "last message text. If nothing at all matches, write exactly: no match for " +
       std::string(query) + ". If multiple rows share a family name, flag the ambiguity explicitly.";
  return g;
}

core::Result<std::string> drive_action(app_state::AppState& state, const webapp::WebApp& app,
                                       const webapp::WebAppAction& action, const Json& args, const Waits& waits) {
  // Marked before the browser is opened, so the mark is made even when opening the page fails.
  send::mark_office_active(state, app.company_id, app.id);
  const webapp::WebAppSpec spec = webapp::WebAppSpec::from(app);
  auto backend = open_app(state, app.company_id, spec);
  if (!backend) return std::move(backend).error();
  const std::string goal = action_goal(app, action, args);
  const ArgPairs pairs = build_arg_pairs(action, args);

  // The skill's interface tiers; a failure or no route goes on to the slower ways.
  auto skill = tiers::dispatch_skill_interface(state, *backend, app, action.name, args);
  // Only Done ends the call here; the text of any other answer is discarded and the next route is
  // tried.
  if (skill.kind == tiers::SkillAnswer::Kind::Done) return skill.text;
  // The learnt request, replayed in the page.
  if (replay_on(app) && action.network)
    if (auto done = tiers::replay_fingerprint(**backend, *action.network, pairs)) return *done;

  // The page driver, recorded so that a success leaves a fresh request template on the action.
  auto capture = tiers::Capture::start(**backend);
  // The recording has to be running before the driver acts, because the template is distilled from
  // this run. If no capture could be started the driver still runs, and no new template is stored.
  // A finished skill call or replay has returned before this point and leaves the stored template
  // as it was.
  auto outcome = drive_goal(goal, state, *backend, app.company_id, app.id, spec, kSendSteps, {}, waits);
  if (outcome && capture) {
    // The pairs given to the replay are used again here, so both work from the same argument names
    // and values. When nothing can be distilled, the driver's answer is still returned.
    if (auto fp = capture->finish_and_distill(pairs))
      send::persist_action_fingerprint(state, app.company_id, app.id, action.name, *fp);
  } else if (capture) {
    // A failed run ends the recording without distilling it, so its requests never replace a
    // stored template.
    capture->stop();
  }
  return outcome;
}

core::Result<std::string> drive_lookup(app_state::AppState& state, std::string_view company_id,
                                       std::string_view app_id, const webapp::WebAppSpec& spec,
                                       std::string_view query, bool open, const Waits& waits) {
  webapp::WebAppSpec s = spec;
  // open_app asks the pool for a browser by the spec's id, so an empty one is filled from `app_id`
  // first, on a copy because the caller's spec is const.
  if (s.id.empty()) s.id = std::string(app_id);
  auto backend = open_app(state, company_id, s);
  if (!backend) return std::move(backend).error();
  return drive_goal(lookup_goal(query, open), state, *backend, company_id, app_id, s, kLookupSteps, {}, waits);
}

}  // namespace secretary::drive
