#include "secretary/send/text.hpp"

#include <cstdio>

#include "connectors/routing/guards.hpp"
#include "core/unicode.hpp"
#include "secretary/adapter/dispatch.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/drive/actions.hpp"
#include "secretary/drive/loop.hpp"
#include "secretary/drive/verify.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/send/checks.hpp"

namespace secretary::send {

using core::json::Json;

namespace {

// True when the skill's adapter declares "send_message" with at least one tier.
bool skill_declares_send(const skills::types::Skill& skill) {
  if (!skill.adapter) return false;
  auto it = skill.adapter->interfaces.find("send_message");
  if (it == skill.adapter->interfaces.end()) return false;
  const auto& i = it->second;
  return i.api || i.server || i.adapter;
}

}  // namespace

Json skill_send_args(const std::string& recipient, const std::string& text, const std::string& reply_to,
                     const std::string& reply_date) {
  Json args = Json::object();
  args["to"] = recipient;
  args["text"] = text;
  const std::string quote(core::text::trim(reply_to));
  if (!quote.empty()) {
    args["reply_to"] = quote;
    args["reply_date"] = std::string(core::text::trim(reply_date));
  }
  return args;
}

std::string send_goal(const std::string& recipient, const std::string& text) {
  const std::string q = "\"" + recipient + "\"";
  std::string goal = "Find the chat of " + q +
                     " in the messenger's chat list / Contacts. Search ONLY for this exact recipient \u2014 never "
                     "substitute or search any other name. If " +
                     q +
                     " is a full name, use it completely (never truncate it to just a family name; a family-name-only "
                     "query is AMBIGUOUS). Search the full name or number; numbers may also match without the "
                     "country-code prefix (try +98, 09 and bare 9). ";
  goal +=
      "If no contact matches the query, stop and report done=false with a note that the contact was not found \u2014 "
      "do NOT create a new contact. ";
  goal +=
      "After searching, READ every result row (name + @username + last message). If 2+ rows contain the query: "
      "prefer an EXACT full-name match; if there is no exact match or it is still ambiguous, DO NOT click the first "
      "row \u2014 stop and report all candidates and ask which contact to use. Only when exactly one row matches, or "
      "one exact full-name match is clearly the most recent, open that chat and send this message EXACTLY (do not "
      "reorder/translate it): ";
  goal += text + " ";
  if (text.find('\n') != std::string::npos)
    goal +=
        "The message contains NEWLINE characters: type the first line, insert each new line with kind \"press\" "
        "value \"Shift+Enter\", continue typing, and at the END press plain Enter (or click the send button) to SEND "
        "the whole message. ";
  else
    goal += "After typing, press plain Enter (or click the send button) to SEND. ";
  goal += "The task is complete ONLY after the sent message is visible in the chat UI for the CORRECT contact.";
  return goal;
}

core::Result<std::string> webapp_send(app_state::AppState& state, const connectors::Channel& channel,
                                      const std::string& peer, const std::string& text, const std::string& reply_to,
                                      const std::string& reply_date) {
  if (auto st = ensure_enabled(state, channel); !st) return core::fail(st.error().message);
  auto app = channel_app(state, channel);
  if (!app) return core::fail(app.error().message);
  if (auto st = require_connected(*app); !st) return core::fail(st.error().message);
  // Noted before any tier runs, so an echo of the message that arrives mid-send already matches.
  connectors::routing::record_outbound(state, channel.id, peer, text);
  auto out = webapp_send_dispatch(state, *app, peer, text, reply_to, reply_date);
  if (!out) connectors::routing::retract_outbound(state, channel.id, peer, text);
  return out;
}

core::Result<std::string> webapp_send_dispatch(app_state::AppState& state, const webapp::WebApp& app,
                                               const std::string& peer, const std::string& text,
                                               const std::string& reply_to, const std::string& reply_date) {
  const std::string recipient = resolve_send_recipient(app, peer).value_or(peer);
  const webapp::WebAppSpec spec = webapp::WebAppSpec::from(app);
  auto skill = adapter::find_adapter_skill(state, app);
  if (skill && skill_declares_send(*skill)) {
    auto browser = browser_pool::acquire_browser(state, app.company_id, app.id, spec, false);
    if (!browser) {
      std::fprintf(stderr, "[secretary] adapter send skipped: %s\n", browser.error().message.c_str());
    } else {
      auto answer = adapter::dispatch_skill_interface(state, *browser, app, "send_message",
                                                      skill_send_args(recipient, text, reply_to, reply_date));
      if (answer && answer->ok()) return std::move(answer->value());
      if (answer)
        std::fprintf(stderr, "[secretary] %s send_message skill tiers failed (%s) \u2014 falling back\n",
                     skill->name.c_str(), answer->error().message.c_str());
    }
  } else if (!skill) {
    if (const auto* action = analyzed_action(app, "send_message"))
      return drive::drive_action(state, app, *action, Json{{"to", recipient}, {"text", text}});
  }
  return drive_send(state, app, spec, recipient, text);
}

core::Result<std::string> drive_send(app_state::AppState& state, const webapp::WebApp& app,
                                     const webapp::WebAppSpec& spec, const std::string& recipient,
                                     const std::string& text) {
  auto browser = browser_pool::acquire_browser(state, app.company_id, app.id, spec, false);
  if (!browser) return core::fail(browser.error().message);
  auto m = manager_of(state);
  if (!m) return core::fail("the Zaderurud is not available");
  if (auto nav = browser_pool::navigate_retry(*m, **browser, app.url); !nav) return core::fail(nav.error().message);
  return drive::drive_goal(send_goal(recipient, text), state, *browser, app.company_id, app.id, spec,
                           drive::kSendSteps, drive::send_verifier(*browser, text));
}

}  // namespace secretary::send
