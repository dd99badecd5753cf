#include "secretary/send/interface.hpp"

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "core/unicode.hpp"
#include "secretary/adapter/dispatch.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/drive/actions.hpp"
#include "secretary/drive/loop.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/send/checks.hpp"
#include "secretary/send/file.hpp"
#include "secretary/send/text.hpp"

namespace secretary::send {

using core::json::Json;

namespace {

// The value under `key` when it is a string, else "" (a missing key, null, a number…).
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first of the keys that `args` holds, read as text, whatever its value.
std::string first_present(const Json& args, std::initializer_list<const char*> keys) {
  if (!args.is_object()) return {};
  for (const char* k : keys)
    if (args.contains(k)) return text_arg(args, k);
  return {};
}

std::vector<std::string> candidates_for(const std::string& interface) {
  if (interface == "search" || interface == "search_chat" || interface == "search_contact")
    return {"search_contact", "search"};
  if (interface == "create_contact") return {"add_contact", "create_contact"};
  return {interface};
}

core::Result<std::string> send_file_call(app_state::AppState& state, const connectors::Channel& channel,
                                         const Json& args) {
  const std::string to = text_arg(args, "to");
  const std::string file = first_present(args, {"file_path", "path", "file"});
  if (to.empty() || file.empty()) return core::fail("send_file requires 'to' and 'file_path'");
  return webapp_send_file(state, channel, to, file, first_present(args, {"caption", "text"}));
}

core::Result<std::string> send_message_call(app_state::AppState& state, const connectors::Channel& channel,
                                            const Json& args) {
  const std::string to = text_arg(args, "to");
  if (to.empty()) return core::fail("send_message requires 'to'");
  const std::string text = text_arg(args, "text");
  const std::string file = first_present(args, {"file_path", "file"});
  if (!file.empty()) return webapp_send_file(state, channel, to, file, text);
  if (text.empty()) return core::fail("send_message requires 'text' (or 'file_path')");
  return webapp_send(state, channel, to, text, text_arg(args, "reply_to"), text_arg(args, "reply_date"));
}

core::Result<std::string> learnt_action_call(app_state::AppState& state, const connectors::Channel& channel,
                                             const webapp::WebApp& app, const std::string& interface,
                                             const Json& args) {
  const auto* action = analyzed_action(app, interface);
  if (!action) {
    std::string available;
    for (const auto& a : app.actions) available += (available.empty() ? "" : ", ") + a.name;
    if (available.empty()) available = "none yet \u2014 the app analysis may still be running";
    return core::fail("channel '" + channel.id + "' does not expose interface '" + interface +
                      "' (available: " + available + ")");
  }
  for (const auto& arg : action->args)
    if (arg.required && text_arg(args, arg.name.c_str()).empty())
      return core::fail("interface '" + interface + "' requires '" + arg.name + "'");
  return drive::drive_action(state, app, *action, args);
}

}  // namespace

core::Result<std::string> webapp_search(app_state::AppState& state, const connectors::Channel& channel,
                                        const std::string& query) {
  if (query.empty()) return core::fail("search requires 'query'");
  auto app = channel_app(state, channel);
  if (!app) return core::fail(app.error().message);
  if (const auto* action = analyzed_action(*app, "search"))
    return drive::drive_action(state, *app, *action, Json{{"query", query}});
  return drive::drive_lookup(state, app->company_id, app->id, webapp::WebAppSpec::from(*app), query, false);
}

core::Result<std::string> webapp_call_interface(app_state::AppState& state, connectors::Channel channel,
                                                const std::string& interface, const Json& args) {
  if (auto st = ensure_enabled(state, channel); !st) return core::fail(st.error().message);
  auto app = channel_app(state, channel);
  if (!app) return core::fail(app.error().message);
  if (interface == "send_file") return send_file_call(state, channel, args);
  if (interface == "send_message") return send_message_call(state, channel, args);

  if (auto skill = adapter::find_adapter_skill(state, *app); skill && skill->adapter) {
    for (const auto& name : candidates_for(interface)) {
      auto it = skill->adapter->interfaces.find(name);
      if (it == skill->adapter->interfaces.end()) continue;
      if (!it->second.api && !it->second.server && !it->second.adapter) continue;
      auto browser =
          browser_pool::acquire_browser(state, app->company_id, app->id, webapp::WebAppSpec::from(*app), false);
      if (!browser) return core::fail(browser.error().message);
      auto answer = adapter::dispatch_skill_interface(state, *browser, *app, name, args);
      if (!answer) continue;
      if (answer->ok()) return std::move(answer->value());
      std::fprintf(stderr, "[secretary] %s interface '%s' skill tiers failed (%s) \u2014 falling back\n",
                   skill->name.c_str(), name.c_str(), answer->error().message.c_str());
      break;
    }
  }

  if (interface == "search" || interface == "search_chat" || interface == "search_contact")
    return webapp_search(state, channel, first_present(args, {"query", "to", "name"}));
  if (interface == "open_chat") {
    const std::string to = text_arg(args, "to");
    if (to.empty()) return core::fail("open_chat requires 'to' (the contact name)");
    auto r = drive::drive_lookup(state, app->company_id, app->id, webapp::WebAppSpec::from(*app), to, true);
    if (!r) return core::fail("open_chat failed: " + r.error().message);
    return r;
  }
  if (interface == "create_contact") {
    const std::string number = first_present(args, {"number", "to"});
    if (number.empty()) return core::fail("create_contact requires 'number'");
    auto r = drive::drive_create_contact(state, *app, number, text_arg(args, "name"));
    if (!r) return core::fail("create_contact failed: " + r.error().message);
    return "contact created: " + *r;
  }
  return learnt_action_call(state, channel, *app, interface, args);
}

}  // namespace secretary::send

namespace secretary::drive {

std::string contact_label(const std::string& number, const std::string& name) {
  if (core::text::trim(name).empty()) return number;
  return number + " \u2014 " + name;
}

std::string create_contact_goal(const std::string& number, const std::string& name) {
  const std::string label = contact_label(number, name);
  return "Create/add a NEW contact in the messenger with phone number \"" + number +
         "\". Use the new-chat / new-contact / add-contact entry (hamburger menu, pencil or + icon) and fill the form: "
         "save the contact NAME as \"" +
         label + "\", phone as \"" + number +
         "\". Submit/save the form. The task is complete when the new contact is saved (its chat or a confirmation "
         "is visible). State the saved name and number in the done note.";
}

core::Result<std::string> drive_create_contact(app_state::AppState& state, const webapp::WebApp& app,
                                               const std::string& number, const std::string& name) {
  const webapp::WebAppSpec spec = webapp::WebAppSpec::from(app);
  auto browser = browser_pool::acquire_browser(state, app.company_id, app.id, spec, false);
  if (!browser) return core::fail(browser.error().message);
  auto m = manager_of(state);
  if (!m) return core::fail("the Zaderurud is not available");
  if (auto nav = browser_pool::navigate_retry(*m, **browser, app.url); !nav) return core::fail(nav.error().message);
  return drive_goal(create_contact_goal(number, name), state, *browser, app.company_id, app.id, spec, kSendSteps);
}

}  // namespace secretary::drive
