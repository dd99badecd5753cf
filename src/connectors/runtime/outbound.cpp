// ConnectorManager::send, send_reply and call_interface: one lookup of the channel and its
// connector, then exactly one path by the connector's runtime. Nothing is retried, queued or
// stored here.
#include <chrono>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "connectors/runtime/telegram_api.hpp"
#include "secretary/send/interface.hpp"
#include "secretary/send/text.hpp"

namespace connectors::manager {

using core::json::Json;

namespace {

struct Target {
  Channel channel;
  ConnectorConfig connector;
};

// An argument read as text: a string under the key of an object, else "".
std::string text_arg(const Json& args, const char* key) {
  if (auto s = core::json::get_string(args, key)) return *s;
  return {};
}

// Fetches the channel by value, so callers go on using their copy after with_store has returned
// and don't see later edits to the record. An unknown id costs a second pass over the store to
// list the connected ids for the failure text; a disabled channel is refused here, so neither
// sending nor interface calls reach a runtime for it.
core::Result<Channel> lookup(ConnectorManager& m, const std::string& channel_id) {
  auto ch = m.with_store([&](const store::ChannelStore& s) { return s.get(channel_id); });
  if (!ch) {
    const std::string ids = m.with_store([](const store::ChannelStore& s) { return available_channel_ids(s); });
    return core::fail("unknown channel '" + channel_id + "' (connected: " + ids + ")");
  }
  if (!ch->enabled) return core::fail("channel '" + ch->id + "' is disabled");
  return std::move(*ch);
}

core::Result<ConnectorConfig> connector_of(const ConnectorManager& m, const Channel& ch) {
  auto def = m.get_connector(ch.connector);
  if (!def) return core::fail("connector '" + ch.connector + "' not installed");
  return std::move(*def);
}

}  // namespace

// The connector's `runtime` text alone picks the path, tested from top to bottom. `reply_to` and
// `reply_date` reach just the "webapp" and "webapp-network" paths; the plugin body and the bot
// call carry only the recipient and the text.
core::Result<std::string> ConnectorManager::send_reply(app_state::AppState& app, const std::string& channel_id,
                                                       const std::string& to, const std::string& text,
                                                       const std::string& reply_to, const std::string& reply_date) {
  auto ch = lookup(*this, channel_id);
  if (!ch) return core::fail(ch.error().message);
  auto def = connector_of(*this, *ch);
  if (!def) return core::fail(def.error().message);
  const std::string& runtime = def->runtime;
  if (runtime == "webapp") return secretary::send::webapp_send(app, *ch, to, text, reply_to, reply_date);
  if (runtime == "sidecar") return core::fail("sidecar outbound not wired yet — use a native connector");
  if (runtime == "webapp-network") return network_skill::send(app, *ch, to, text, reply_to, reply_date);
  // runtime_owner answers none both for a runtime that names no plugin and for a plugin that isn't
  // installed, so either case goes on to the last line of the method.
  if (auto plugin = runtime_owner(app, runtime)) {
    Json body = Json::object();
    body["channel"] = ch->to_json();
    body["to"] = to;
    body["text"] = text;
    return plugin_dispatch(app, *plugin, "/connector/send", std::move(body));
  }
  // The bot call is the default, not a match on "native": a runtime that no test above took also
  // ends here and then depends on the channel's `token_ref`. call_interface differs, as it refuses
  // a runtime it doesn't know.
  return telegram_api::send(app, *ch, to, text);
}

// Empty reply fields stand for a plain message, so both entry points share the same lookup and
// choice of runtime.
core::Result<std::string> ConnectorManager::send(app_state::AppState& app, const std::string& channel_id,
                                                 const std::string& to, const std::string& text) {
  return send_reply(app, channel_id, to, text, "", "");
}

// What the channel declares is checked before its connector is looked up, so an undeclared
// interface is reported as such even when the connector isn't installed.
core::Result<std::string> ConnectorManager::call_interface(app_state::AppState& app, const std::string& channel_id,
                                                           const std::string& interface, Json args) {
  auto ch = lookup(*this, channel_id);
  if (!ch) return core::fail(ch.error().message);
  bool declared = false;
  std::string available;
  // The loop runs on after a match because it also builds the list for the failure text: a channel
  // declaring "reply" and "send_webhook" that is asked for "send_message" answers "(available:
  // reply, send_webhook)".
  for (const auto& i : ch->capabilities.interfaces) {
    if (i.name == interface) declared = true;
    if (!available.empty()) available += ", ";
    available += i.name;
  }
  if (!declared)
    return core::fail("channel '" + channel_id + "' does not expose interface '" + interface + "' (available: " +
                      available + ")");
  auto def = connector_of(*this, *ch);
  if (!def) return core::fail(def.error().message);
  const std::string& runtime = def->runtime;
  if (runtime == "native") {
    // Declaring an interface isn't enough for a native channel: "send_message" is the one name
    // with code behind it.
    if (interface != "send_message") return core::fail("native interface '" + interface + "' not implemented");
    // text_arg gives "" for a missing key and for a value that isn't a string, so a numeric `to`
    // such as 12345 is refused like an absent one. A missing `text` isn't checked and goes out as
    // an empty string.
    const std::string to = text_arg(args, "to");
    if (to.empty()) return core::fail("interface send_message: 'to' is required");
    return telegram_api::send(app, *ch, to, text_arg(args, "text"));
  }
  if (runtime == "http" || runtime == "bridge") return telegram_api::call_http_interface(app, *ch, interface, args);
  if (runtime == "webapp") return secretary::send::webapp_call_interface(app, *ch, interface, args);
  if (runtime == "webapp-network") return network_skill::call_interface(app, *ch, interface, args);
  if (auto plugin = runtime_owner(app, runtime)) {
    Json body = Json::object();
    body["channel"] = ch->to_json();
    body["interface"] = interface;
    // `args` can be moved because the earlier branches that read it have all returned.
    body["args"] = std::move(args);
    return plugin_dispatch(app, *plugin, "/connector/call", std::move(body));
  }
  return core::fail("interface call not supported for runtime '" + runtime + "'");
}

}  // namespace connectors::manager
