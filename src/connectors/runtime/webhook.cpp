// The interface calls of webhook and relay channels: a frame on the relay session, or a POST
// to the channel's reply address.
#include "app_state/app_state.hpp"
#include "bridge_entries/registry.hpp"
#include "connectors/runtime/telegram_api.hpp"
#include "connectors/runtime/transfer_text.hpp"
#include "net/http.hpp"

namespace connectors::telegram_api {

using core::json::Json;

namespace {

// Hands the payload to the relay session as the `body` of a frame that names the channel. A
// missing registry, no sender and an empty sender all count as not connected.
core::Result<std::string> relay_send(app_state::AppState& app, const Channel& ch, const Json& payload) {
  auto reg = app.services.get<bridge_entries::BridgeRegistry>(app_state::service_name::bridge);
  std::optional<bridge_entries::FrameSender> out;
  if (reg) out = reg->outbound.get();
  if (!out || !*out) return core::fail("bridge not connected");
  Json frame = Json::object();
  frame["type"] = "entry.outbound";
  frame["channel_id"] = ch.id;
  frame["body"] = payload;
  // A successful push means only that the sender took the frame, which is why the answer says
  // "queued" and not "delivered".
  if (!(*out)->push(core::json::dump_compact(frame))) return core::fail("bridge send failed");
  return std::string("queued on bridge");
}

// A transfer that fails and a status outside 200 to 299 share one prefix; the first adds the
// transport's description, the second the reply body without its status code.
core::Result<std::string> post_webhook(const std::string& url, const Json& payload) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::json::dump_compact(payload);
  req.timeout = kWebhookTimeout;
  auto out = net::perform(req);
  if (!out.ok()) return core::fail("webhook reply failed: " + runtime::transfer_text(out.error()));
  if (out.value().status >= 200 && out.value().status <= 299) return std::string("delivered");
  return core::fail("webhook reply failed: " + out.value().body);
}

}  // namespace

core::Result<std::string> call_http_interface(app_state::AppState& app, const Channel& ch,
                                              const std::string& interface, const Json& args) {
  if (interface != "reply" && interface != "send_webhook")
    return core::fail("http interface '" + interface + "' not implemented");
  // The whole arguments are the default: {"text": "hi"} goes out unchanged, while {"payload":
  // {"a": 1}, "x": 2} sends just {"a": 1}. A `payload` of null counts as present and is sent as
  // null; arguments that aren't an object go out as they are.
  Json payload = args;
  if (args.is_object())
    if (auto it = args.find("payload"); it != args.end()) payload = *it;
  // The channel's connection mode decides, not its connector's runtime. It is tested before
  // `reply_url`, so a relay channel needs no address, and a relay failure is returned without
  // trying the POST.
  if (ch.connection.mode == "bridge") return relay_send(app, ch, payload);
  auto url = core::json::get_string(ch.config, "reply_url");
  // A reply with nowhere to go is a failure: nothing would ever hold or send the payload.
  if (!url || url->empty()) return core::fail("channel '" + ch.id + "' has no reply_url — nothing was sent");
  return post_webhook(*url, payload);
}

}  // namespace connectors::telegram_api
