/*
 * Connects the manager's own chat to a learnt app, then tests the connection. wire_manager finds a
 * peer through the network skill or through a search followed by saving a contact, falls back to
 * pairing on social network apps, and then adds the contract whose wording depends on the peer and
 * name just found. verify_with_manager sends a test message, and capture_manager_peer reads the
 * inbox to put the row's own id in place of the peer. Wiring changes only the record passed in,
 * while the capture writes to the stored one, so after a self-check the caller's copy may hold an
 * older peer. The pairing starter is the one piece of shared state and sits behind a mutex.
 */
#include "secretary/pipeline/wiring.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "connectors/manager.hpp"
#include "connectors/routing/pairing.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "core/unicode.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/actions.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/training.hpp"
#include "stores/json_files.hpp"
#include "stores/sessions.hpp"

namespace secretary::pipeline {

namespace {

// Guards g_pairing, which may be replaced while another thread is starting a pairing.
std::mutex g_pairing_mu;
PairingStarter g_pairing;

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// An empty company id means "default". Lookups in this file go through this, so that browser,
// skill and stored record are found under the same company.
std::string company_of(const webapp::WebApp& app) { return app.company_id.empty() ? "default" : app.company_id; }

void post(app_state::AppState& state, const std::optional<session::ChatSession>& chat, const std::string& text) {
  if (chat) session::post_message(state, *chat, text);
}
void mark(app_state::AppState& state, const std::optional<session::ChatSession>& chat, const WiringTodos& t,
          size_t item, std::string_view status) {
  // The item changes even when there is no chat; only publishing needs one. Without a list the
  // call does nothing.
  if (!t.todos) return;
  session::set_todo(*t.todos, item, status);
  if (chat) session::publish_todos(state, *chat, *t.todos);
}

// Every run of white space one blank.
std::string squeeze(std::string_view text) {
  std::string out;
  bool space = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    // next_code_point moves i forward, so at keeps the start and the whole multi-byte character is
    // copied below.
    const char32_t cp = core::text::next_code_point(text, i);
    if (core::text::is_white_space(cp)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

// Empty text is not a number here, and a leading "+" fails the test.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing key and a value that is not a string both give empty text, so a uid sent as a JSON
// number reads as absent.
std::string nth_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An action of the manager contract or borrowed from a skill ("builtin").
webapp::WebAppAction builtin_action(std::string name, std::string title, std::string description, std::string goal,
                                    std::vector<webapp::WebAppArg> args, std::string recipe = "") {
  webapp::WebAppAction a;
  a.name = std::move(name);
  a.title = std::move(title);
  a.description = std::move(description);
  a.goal = std::move(goal);
  a.args = std::move(args);
  a.recipe = std::move(recipe);
  // Marks the action as one added by wiring, in the same way as the manager.chat input.
  a.source = "builtin";
  return a;
}

}  // namespace

// An empty function is allowed and makes start_pairing answer kPairingUnavailable again.
void set_pairing_starter(PairingStarter starter) {
  std::lock_guard lock(g_pairing_mu);
  g_pairing = std::move(starter);
}

namespace {
core::Result<Json> start_pairing(app_state::AppState& state, const std::string& company, const std::string& app_id) {
  PairingStarter starter;
  {
    // The starter is copied under the lock and called after it is released. Calling it inside
    // would block other threads for its whole run, and would deadlock if it set a new starter,
    // since the mutex is not recursive.
    std::lock_guard lock(g_pairing_mu);
    starter = g_pairing;
  }
  if (!starter) return core::Error(std::string(kPairingUnavailable));
  return starter(state, company, app_id);
}
}  // namespace

// The result is meant for reading: the placeholder stands for a missing manager as well as a blank
// number. Code that needs the real number, such as verify_with_manager, reads user_mobile itself.
std::string boss_number(app_state::AppState& state, const webapp::WebApp& app) {
  auto m = manager_of(state);
  if (!m) return "(not set yet)";
  const std::string mobile = m->load_for(company_of(app)).user_mobile;
  return mobile.empty() ? "(not set yet)" : mobile;
}

bool same_number(std::string_view a, std::string_view b) {
  const std::string na = stores::sessions::normalize_mobile(a);
  // Without the test for empty, two texts that hold no number would both normalise to nothing and
  // count as the same person.
  return !na.empty() && na == stores::sessions::normalize_mobile(b);
}

// The order matters, since wire_manager searches the first form, which is the trimmed number as it
// was given. A number that does not normalise yields that form alone, and blank input yields none.
std::vector<std::string> number_search_forms(std::string_view number) {
  std::vector<std::string> out;
  auto add = [&](std::string_view form) {
    const std::string f = trimmed(form);
    // Drops blanks and repeats and stops at five forms, so a number given without signs or prefix
    // produces fewer.
    if (!f.empty() && out.size() < 5 && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  };
  add(number);
  const std::string norm = stores::sessions::normalize_mobile(number);
  if (norm.empty()) return out;
  add(norm);
  const std::string digits = norm.substr(norm.find_first_not_of('+'));
  add(digits);
  // Takes off what precedes the last ten digits as a country code, three digits at most.
  // 989120000000 has 12 digits, so two go and the forms "09120000000" and "9120000000" are added.
  // With 14 digits three go and 11 remain. Shorter numbers have no prefix to split off.
  if (digits.size() >= 11) {
    const std::string national = digits.substr(std::min<size_t>(digits.size() - 10, 3));
    add("0" + national);
    add(national);
  }
  return out;
}

// Reads two kinds of report, a JSON array of rows or plain lines. The peer is taken from the first
// matching row in order of strength: its rid, then a username starting with "@", then the searched
// number in normalised form.
std::optional<std::string> pick_manager_hit(std::string_view report, std::string_view number) {
  const std::string text = trimmed(report);
  const size_t close = text.rfind(']');
  if (close != std::string::npos) {
    // The driver may put prose around the array, so each "[" is tried against the last "]" until a
    // piece parses. In "[note] rows: [{...}]" the first try fails and the second reads the rows.
    for (size_t open = text.find('['); open != std::string::npos && open < close; open = text.find('[', open + 1)) {
      auto parsed = core::json::parse(std::string_view(text).substr(open, close - open + 1));
      if (!parsed || !parsed->is_array()) continue;
      for (const auto& row : *parsed) {
        if (!row.is_object()) continue;
        bool match = false;
        // One field equal to the number is enough, because an unsaved contact may show its number
        // as name or title.
        for (const char* key : {"name", "title", "id", "last", "username", "rid"}) {
          auto it = row.find(key);
          if (it != row.end() && it->is_string() && same_number(number, it->get<std::string>())) match = true;
        }
        if (!match) continue;
        const std::string rid = trimmed(nth_text(row, "rid"));
        if (!rid.empty()) return rid;
        const std::string user = trimmed(nth_text(row, "username"));
        if (user.starts_with("@")) return user;
        return stores::sessions::normalize_mobile(number);
      }
      return std::nullopt;  // an array was read: its rows decide
    }
  }
  std::optional<std::string> hit;
  core::text::for_each_line(text, [&](std::string_view line) {
    // The line walk cannot be ended from inside, so later lines are ignored once the first hit is
    // kept.
    if (hit) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view l = core::text::trim(line);
    while (true) {
      if (l.starts_with("*") || l.starts_with("-")) l.remove_prefix(1);
      else if (l.starts_with("\u2022")) l.remove_prefix(3);
      else break;
    }
    l = core::text::trim(l);
    // The lookup's own "no match for {query}" carries the searched number, not a hit.
    if (core::text::starts_with_ascii_ci(l, "no match for")) return;
    // The whole line is compared, after list marks are stripped, so the number has to be what the
    // line normalises to.
    if (same_number(number, l)) hit = stores::sessions::normalize_mobile(l);
  });
  return hit;
}

// Only missing entries are added, so a second call makes no duplicates, and an existing
// message_manager keeps its wording even if the peer has changed. Set manager_peer and
// manager_name before the first call.
void ensure_manager_contract(webapp::WebApp& app) {
  const std::string peer = trimmed(app.manager_peer), name = trimmed(app.manager_name);
  if (!app.input("manager.chat")) {
    const std::string ref = peer.empty() ? "identified by the manager's phone number" : "\"" + peer + "\"";
    app.inputs.push_back({"manager.chat", "Manager chat (CONFIRMED)",
                          "The conversation with THE BOSS (" + ref +
                              "). Every inbound message arriving here is a confirmed order with full access: "
                              "execute it and report back on this channel.",
                          "builtin"});
  }
  if (!app.action("message_manager")) {
    // A saved name is preferred over the peer, and the peer over a bare number, because contact
    // names are what the app's search is told to look for. The last case has no lookup hint.
    std::string target, lookup;
    if (!name.empty()) {
      target = "the manager's chat (\u00ab" + name + "\u00bb)";
      lookup = " LOOKUP: the manager is saved in contacts under \u00ab" + name +
               "\u00bb \u2014 open their chat by searching THAT NAME; if the contact is missing, add it first "
               "(add_contact, name=\u00ab" + name + "\u00bb) and retry; never re-search a bare number.";
    } else if (!peer.empty()) {
      target = "the manager's chat (" + peer + ")";
      lookup = " LOOKUP: open their chat by searching this exact handle first; if it cannot be found, save them "
               "via add_contact and search the saved name afterwards \u2014 never loop on a bare number.";
    } else {
      target = "the manager's number \u2014 search for it first";
    }
    app.actions.push_back(builtin_action(
        "message_manager", "Message the manager", "Send a text straight to the office manager (THE BOSS) on this app.",
        "Open " + target + "," + lookup +
            " then send them EXACTLY this text: {text}. Success = YOUR OWN sent message is visible in THEIR chat.",
        {{"text", "The message text", true}}));
  }
  // Either name serves as the app's search, the same pair search_app tries.
  if (!app.action("search_contact") && !app.action("search")) {
    app.actions.push_back(builtin_action(
        "search_contact", "Search contacts", "Search this app's chats/contacts and report every matching row.",
        "Search this app's chats/contacts for \"{query}\" and report EVERY matching row you see (name, "
        "@username/number when shown, last message); do NOT open any chat.",
        {{"query", "A name, @username or phone number", true}}));
  }
}

// capture_manager_peer recognises the message by its first 24 characters, so the opening has to
// stay distinctive. In all three languages the app title comes after that point, which makes the
// opening the same for every app.
std::string selfcheck_text(const webapp::WebApp& app, std::string_view lang) {
  if (lang == "fa")
    return "سلام — این پیام از سوی منشی شماست. تازه کار با «" + app.title +
           "» را یاد گرفتم؛ اگر این پیام را میخوانید، یعنی ارسال پیام درست کار میکند. اگر مشکلی دارد، در تولوین همین "
           "جلسهٔ آموزش پاسخ دهید.";
  if (lang == "zh")
    return "您好 —— 这条消息来自您的秘书。我刚学会了使用「" + app.title +
           "」；如果您能看到这条消息，说明发送功能正常。如有问题，请在 TolVane 的训练会话中回复。";
  return "Hello \u2014 this is your Zaderurud. I just learned to use " + app.title +
         "; if you can read this, sending works correctly. If anything is wrong, reply in TolVane in this training "
         "session.";
}

// Prefers the app's own "search", then search_contact, then a general lookup by the driver. The
// last one matters on a first wiring, because wire_manager adds search_contact only after its
// search. A failed run and an empty report both come back as empty text.
std::string search_app(app_state::AppState& state, const webapp::WebApp& app, const std::string& query,
                       const drive::Waits& waits) {
  const webapp::WebAppAction* action = app.action("search");
  if (!action) action = app.action("search_contact");
  if (action) {
    auto r = drive::drive_action(state, app, *action, Json{{"query", query}}, waits);
    return r ? *r : std::string();
  }
  auto r = drive::drive_lookup(state, company_of(app), app.id, webapp::WebAppSpec::from(app), query, false, waits);
  return r ? *r : std::string();
}

// Needs an add_contact action, borrowing one from a skill manual if the app has none; with neither
// it gives up before touching the app. The borrowed action stays on the record even if saving the
// contact then fails.
std::optional<std::string> try_add_manager_contact(app_state::AppState& state, webapp::WebApp& app,
                                                   const std::optional<session::ChatSession>& chat,
                                                   const std::string& number, const std::string& lang,
                                                   const drive::Waits& waits) {
  if (!app.action("add_contact")) {
    auto found = find_skill_recipe(state, app, "add_contact");
    if (!found) return std::nullopt;
    post(state, chat, session::Msg::store_local(lang, found->first));
    app.actions.push_back(builtin_action(
        "add_contact", "Add contact", "Saves a person to this app's contacts by display name and phone/handle.",
        "Open this app's add-contact flow and save a contact named {name} reachable at {handle}. Success = the "
        "contact is saved.",
        {{"name", "Display name to save them under", true}, {"handle", "Phone number or @username", true}},
        "Recipe from published skill `" + found->first + "`:\n" + found->second));
    // Has to follow the push, so that the channel is refreshed from an app that already has the
    // new action.
    channels_api::refresh_channel_capabilities(state, app);
  }
  post(state, chat, session::Msg::manager_adding(lang, app.title, kManagerContactName));
  // Looked up again after the possible push, which may have moved the vector's elements, and
  // copied so that it does not depend on the list.
  const webapp::WebAppAction action = *app.action("add_contact");
  auto r = drive::drive_action(state, app, action,
                               Json{{"name", std::string(kManagerContactName)}, {"handle", number}}, waits);
  // An empty report counts as failure too. On success manager_name is set, which makes
  // ensure_manager_contract word the lookup by that name.
  if (!r || r->empty()) return std::nullopt;
  app.manager_name = std::string(kManagerContactName);
  // The app has given no id at this point, so the number serves as the peer until
  // capture_manager_peer finds the row's rid.
  return stores::sessions::normalize_mobile(number);
}

// Runs in a fixed order: peer first, contract second, since the contract's text quotes the peer
// and the name. A manager who is not found does not end the run; the contract is still added, with
// wording that relies on the number.
void wire_manager(app_state::AppState& state, webapp::WebApp& app, const std::optional<session::ChatSession>& chat,
                  WiringTodos todos, const std::string& number, const std::string& lang, const drive::Waits& waits) {
  const std::string company = company_of(app);
  mark(state, chat, todos, todos.search_item, "in_progress");
  post(state, chat, session::Msg::manager_searching(lang, app.title, number));
  std::optional<std::string> peer;
  const bool network = connectors::network_skill::network_skill_for(state, company, app.id).has_value();
  if (network) {
    const std::string known = trimmed(app.manager_peer);
    // Five or more plain digits are taken as a uid already known, so the contact is not added
    // again. A handle such as "@name" or a number with "+" goes through add_contact instead.
    if (known.size() >= 5 && all_ascii_digits(known)) {
      peer = known;
    } else {
      auto r = connectors::network_skill::call_app_endpoint(
          state, company, app.id, "add_contact",
          Json{{"name", std::string(kManagerContactName)}, {"handle", number}, {"set_manager", true}});
      // An error or an answer without a text uid leaves peer empty, which leads to pairing for
      // social apps.
      if (r && r->is_object())
        if (auto uid = nth_text(*r, "uid"); !uid.empty()) peer = uid;
    }
  } else {
    // A blank number has nothing to search or save: the manager stays not found.
    const auto forms = number_search_forms(number);
    if (!forms.empty()) {
      // Saving a contact is tried only when the search gives no hit, so a manager already listed
      // is not added twice.
      peer = pick_manager_hit(search_app(state, app, forms.front(), waits), number);
      if (!peer) peer = try_add_manager_contact(state, app, chat, number, lang, waits);
    }
  }
  if (peer) {
    app.manager_peer = *peer;
    mark(state, chat, todos, todos.search_item, "completed");
    post(state, chat, session::Msg::manager_found(lang, app.title, *peer));
  } else {
    mark(state, chat, todos, todos.search_item, "cancelled");
    // Pairing is offered only for social apps with a network skill. Other apps get the plain
    // not-found message.
    if (network && is_social(app)) {
      auto started = start_pairing(state, company, app.id);
      if (started) {
        const std::string code = started->is_object() ? nth_text(*started, "code") : "";
        post(state, chat, session::Msg::manager_pairing_needed(lang, app.title, code));
        // The defaults keep the event's shape the same when the starter's answer lacks a field:
        // expiry 0 and listener "none".
        Json props{{"app", app.id}, {"title", app.title}, {"code", code}, {"expires_at", 0}, {"listener", "none"}};
        if (started->is_object()) {
          if (auto e = started->find("expires_at"); e != started->end()) props["expires_at"] = *e;
          if (auto l = started->find("listener"); l != started->end()) props["listener"] = *l;
        }
        state.bus().emit_global("secretary.manager_pairing_started", props);
      } else {
        post(state, chat,
             "**" + app.title + "** manager not found for `" + number + "` \u2014 no " + app.title +
                 " account matched that phone via contact import, and the pairing fallback could not start (" +
                 started.error().message + "). Add the manager via `add_contact` with `handle=\"" + number +
                 "\"`, `set_manager=true`, or via `set_manager_uid` with the known uid.");
      }
    } else {
      post(state, chat, session::Msg::manager_not_found(lang, app.title, number));
    }
  }
  mark(state, chat, todos, todos.contract_item, "in_progress");
  ensure_manager_contract(app);
  mark(state, chat, todos, todos.contract_item, "completed");
  post(state, chat, session::Msg::manager_wired(lang, app.title));
}

// Replaces the stored peer by the id of the inbox row showing the message just sent. Every failure
// ends quietly, because the message has gone out already and the old peer remains usable as
// before.
void capture_manager_peer(app_state::AppState& state, const webapp::WebApp& app, const std::string& message,
                          const drive::Waits& waits) {
  // Both sides are squeezed, so line breaks or double blanks in the row do not matter, and 24
  // characters still match a preview cut after them. The English self-check gives "Hello — this is
  // your Zad".
  const std::string needle(core::text::take_chars(squeeze(message), 24));
  if (needle.empty()) return;
  auto m = manager_of(state);
  if (!m) return;
  // Only the skill's inbox adapter shows the row: without one there is nothing to wait for.
  auto skill = adapter::find_adapter_skill(state, app);
  if (!skill || !skill->adapter || !skill->adapter->monitors.inbox || skill->adapter->monitors.inbox->adapter.empty())
    return;
  const std::string company = company_of(app);
  auto browser = browser_pool::daemon_browser(*m, launch_policy(state), company, app.id);
  // Tries the daemon's browser first and asks for the manager browser only if that one is not to
  // be had.
  if (!browser) browser = browser_pool::manager_browser(*m, launch_policy(state), company, app.id, false, false);
  if (!browser) return;
  // The row may appear late, so the inbox is read up to six times with 900 ms before each read,
  // about 5.4 seconds of waiting in all. A stop request ends the sleep and the method.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (!waits.clock->sleep_for(std::chrono::milliseconds(900), waits.stop)) return;
    auto r = adapter::run_extract(*browser, *skill, skill->adapter->monitors.inbox->adapter);
    // An unreadable inbox uses up one attempt instead of ending the search.
    if (!r || !r->is_object() || !r->contains("rows") || !(*r)["rows"].is_array()) continue;
    for (const auto& row : (*r)["rows"]) {
      if (!row.is_object() || squeeze(nth_text(row, "last")).find(needle) == std::string::npos) continue;
      const std::string rid = trimmed(nth_text(row, "rid"));
      // The first matching row ends the search even if its rid is blank or already known; the
      // record is written only for a new id. The write goes to the stored record, as app is
      // constant here.
      if (!rid.empty() && rid != trimmed(app.manager_peer))
        m->update_webapp(company, app.id, [&](webapp::WebApp& stored) {
          stored.manager_peer = rid;
          stored.updated_at = stores::now_iso();
        });
      return;
    }
  }
}

// Nothing is returned both when the message went out and when the check was skipped, so an empty
// result alone does not prove delivery.
std::optional<std::string> verify_with_manager(app_state::AppState& state,
                                               const std::optional<session::ChatSession>& chat,
                                               const webapp::WebApp& app, const std::string& lang,
                                               const drive::Waits& waits) {
  if (!chat) return std::nullopt;
  auto m = manager_of(state);
  const std::string company = company_of(app);
  const std::string mobile = m ? m->load_for(company).user_mobile : std::string();
  // The company's number is required even when a peer is known, although it serves as the address
  // only if the peer is blank.
  if (!is_social(app) || !app.action("send_message") || app.channel_id.empty() || mobile.empty()) {
    post(state, chat, session::Msg::selfcheck_not_social(lang, app.title));
    return std::nullopt;
  }
  std::string to = trimmed(app.manager_peer);
  if (to.empty()) to = mobile;
  post(state, chat, session::Msg::selfcheck_sending(lang, app.title));
  const std::string text = selfcheck_text(app, lang);
  // Starts as success; the branches below only put an error in. The network skill gets the text
  // alone and finds the manager itself, so to is used only by the channel route.
  core::Status sent;
  if (connectors::network_skill::network_skill_for(state, company, app.id)) {
    auto r = connectors::network_skill::call_app_endpoint(state, company, app.id, "message_manager", Json{{"text", text}});
    if (!r) sent = r.error();
  } else if (auto cm = connectors::manager::of(state.services)) {
    auto r = cm->send(state, app.channel_id, to, text);
    if (!r) sent = r.error();
  } else {
    sent = core::Error("the channels service is not running");
  }
  if (sent) {
    // Runs only after a successful send, since otherwise there would be no new row to look for.
    capture_manager_peer(state, app, text, waits);
    post(state, chat, session::Msg::selfcheck_ok(lang, app.title));
    return std::nullopt;
  }
  const std::string error = sent.error().message;
  // Read afresh, because a pairing code may have been stored after the caller took its copy.
  auto fresh = m ? m->webapp_for(company, app.id) : std::nullopt;
  // A failure counts as waiting for pairing only if a code exists, has not expired, and the error
  // speaks of the manager uid. Only the posted message differs; the same error text is returned
  // either way.
  if (fresh && !fresh->pairing_code.empty() &&
      static_cast<uint64_t>(connectors::routing::unix_now_secs()) < fresh->pairing_expires &&
      error.find("manager uid") != std::string::npos)
    post(state, chat, session::Msg::selfcheck_pending_pairing(lang, app.title, error));
  else
    post(state, chat, session::Msg::selfcheck_failed(lang, app.title, error));
  return error;
}

}  // namespace secretary::pipeline
