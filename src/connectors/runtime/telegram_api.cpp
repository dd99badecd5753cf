/*
 * Talks to the Telegram Bot API in both directions. Outgoing texts are one POST whose HTTP status
 * decides the result. Incoming ones come from a long-poll loop per channel, which turns updates
 * into inbound messages, publishes them through the connector manager and then saves the last
 * update id in the channel store. That id is the loop's only lasting state: after a restart,
 * polling resumes from it. Both directions resolve the token and address from the channel's
 * configuration for each request.
 */
#include "connectors/runtime/telegram_api.hpp"

#include <limits>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "core/background.hpp"
#include "connectors/runtime/transfer_text.hpp"
#include "net/http.hpp"
#include "stores/json_files.hpp"

namespace connectors::telegram_api {

using core::json::Json;

namespace {

// A whole number of the signed 64-bit range.
std::optional<int64_t> int64_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// The search resumes behind the inserted text, so a replacement that contains `what` can't loop
// forever. An empty `what` would match at every position, hence the early return.
void erase_all(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The transfer's own description without the address or the token it may quote.
std::string transport_text(const net::TransportError& e, const std::string& url, const std::string& token) {
  std::string text = runtime::transfer_text(e);
  // The address goes first because it contains the token: with the token already masked, the full
  // address would no longer be found in the text.
  erase_all(text, url, "the Bot API address");
  erase_all(text, token, "***");
  return text;
}

std::string method_url(const std::string& base, const std::string& token, std::string_view method) {
  return base + "/bot" + token + "/" + std::string(method);
}

}  // namespace

core::Result<std::string> token(app_state::AppState& app, const Channel& channel) {
  const std::string none = "no token configured for channel '" + channel.id + "'";
  auto ref = core::json::get_string(channel.config, "token_ref");
  if (!ref || ref->empty()) return core::fail(none);
  // "secret:" is 7 characters long, so "secret:sales" looks up the entry "sales". A missing entry
  // fails with the same text as a missing `token_ref`; any other value is taken as the token
  // itself.
  if (ref->size() >= 7 && ref->starts_with("secret:")) {
    const std::string name = ref->substr(7);
    auto value = app.secrets.with([&](const secrets::FileSecrets& s) { return s.get(name); });
    if (!value) return core::fail(none);
    return *value;
  }
  return *ref;
}

std::string base_url(const Channel& channel) {
  if (auto b = core::json::get_string(channel.config, "base_url")) return *b;
  return std::string(kDefaultBaseUrl);
}

core::Result<std::string> send(app_state::AppState& app, const Channel& channel, const std::string& chat_id,
                               const std::string& text) {
  auto tok = token(app, channel);
  if (!tok) return core::fail(tok.error().message);
  Json body = Json::object();
  body["chat_id"] = chat_id;
  body["text"] = text;
  body["disable_web_page_preview"] = true;
  net::Request req;
  req.method = "POST";
  req.url = method_url(base_url(channel), *tok, "sendMessage");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::json::dump_compact(body);
  req.timeout = kSendTimeout;
  auto out = net::perform(req);
  if (!out.ok()) return core::fail("sendMessage request failed: " + transport_text(out.error(), req.url, *tok));
  const auto& resp = out.value();
  // The status alone means success; the reply body is read only for a failure, where the token is
  // masked before the text is returned.
  if (resp.status >= 200 && resp.status <= 299) return std::string("delivered");
  std::string reply = resp.body;
  erase_all(reply, *tok, "***");
  return core::fail("sendMessage failed: " + reply);
}

// An update without a string `text`, such as a photo or an edited message, yields nothing. A
// missing or unusable sender id doesn't: the message is still returned, with `peer` left at its
// default.
std::optional<InboundMessage> message_of_update(const Channel& channel, const Json& update) {
  if (!update.is_object()) return std::nullopt;
  const Json* message = core::json::get(update, "message");
  if (!message || !message->is_object()) return std::nullopt;
  auto text = core::json::get_string(*message, "text");
  if (!text) return std::nullopt;
  InboundMessage m;
  m.channel_id = channel.id;
  m.workspace = channel.workspace;
  m.text = *text;
  if (const Json* from = core::json::get(*message, "from"); from && from->is_object())
    if (auto id = int64_of(core::json::get(*from, "id"))) m.peer = std::to_string(*id);
  const Json* mid = core::json::get(*message, "message_id");
  // The channel id keeps equal message numbers of two channels apart: message 42 on channel
  // "sales" becomes "sales:42". Unsigned numbers are read as such, so the full 64-bit range prints
  // correctly; without a whole number a new id takes its place.
  if (mid && mid->is_number_unsigned())
    m.platform_msg_id = channel.id + ":" + std::to_string(mid->get<uint64_t>());
  else if (mid && mid->is_number_integer())
    m.platform_msg_id = channel.id + ":" + std::to_string(mid->get<int64_t>());
  else
    m.platform_msg_id = channel.id + ":" + stores::new_id();
  return m;
}

// `channel` is a copy, so later edits to its configuration don't reach a running loop, while a
// changed secret does, since the token is resolved each round.
void run_daemon(app_state::AppState& app, manager::ConnectorManager& channels, Channel channel, core::Clock& clock,
                std::stop_token stop) {
  int64_t last = 0;
  if (auto v = int64_of(core::json::get(channel.state, "last_update_id"))) last = *v;
  int backoff = 1;
  while (!stop.stop_requested()) {
    auto tok = token(app, channel);
    if (!tok) {
      if (!clock.sleep_for(kNoTokenPause, stop)) return;
      continue;
    }
    net::Request req;
    // An offset one above the last id tells the server that everything up to that id is done:
    // after update 41 the request asks from 42. A channel without saved state starts at 1.
    req.url = method_url(base_url(channel), *tok, "getUpdates") + "?offset=" + std::to_string(last + 1) +
              "&timeout=" + std::to_string(kLongPollSeconds);
    req.timeout = kPollTimeout;
    auto out = net::perform(req, net::Cancel{stop, nullptr});
    // Checked before the outcome is looked at, so a cancelled transfer isn't treated as a failure.
    // A reply that arrived just then is dropped unpublished, and its updates stay unconfirmed for
    // the next start.
    if (stop.stop_requested()) return;
    if (!out.ok()) {
      if (!clock.sleep_for(std::chrono::seconds(backoff), stop)) return;
      // Doubling is capped, so the waits run 1, 2, 4, 8, 16, 30, 30 seconds, each followed by the
      // usual poll pause. Any reply that parses as JSON resets them, even one whose `ok` is false.
      backoff = std::min(backoff * 2, kLongestBackoff);
    } else if (auto reply = core::json::parse(out.value().body); reply.ok()) {
      backoff = 1;
      if (reply->is_object() && core::json::get_bool(*reply, "ok") == true) {
        if (const Json* result = core::json::get(*reply, "result"); result && result->is_array())
          for (const auto& update : *result) {
            // The id is taken before the message is examined, so updates that carry no text also
            // move the offset and aren't fetched again.
            if (update.is_object())
              if (auto id = int64_of(core::json::get(update, "update_id"))) last = *id;
            if (auto m = message_of_update(channel, update)) channels.publish_inbound(std::move(*m));
          }
        // Saved after publishing: if the program ends in between, the batch is fetched and
        // published again instead of being lost. set_state replaces the whole state, so other keys
        // stored there don't survive a poll.
        Json state = Json::object();
        state["last_update_id"] = last;
        channels.with_store([&](store::ChannelStore& s) { s.set_state(channel.id, std::move(state)); });
      }
    }
    if (!clock.sleep_for(kPollPause, stop)) return;
  }
}

size_t spawn_pollers(std::shared_ptr<app_state::AppState> app, std::shared_ptr<core::Clock> clock) {
  auto channels = manager::of(app->services);
  if (!channels) return 0;
  if (!clock) clock = core::system_clock();
  auto list = channels->with_store([](const store::ChannelStore& s) { return s.list(); });
  size_t started = 0;
  for (auto& ch : list) {
    if (!ch.enabled) continue;
    auto def = channels->get_connector(ch.connector);
    if (!def || def->runtime != "native") continue;
    // The task holds shared ownership of the application, manager and clock, because run_daemon
    // takes them by reference and outlives this call. The channel list is a snapshot: a channel
    // enabled later gets no poller from this call.
    core::background::spawn([app, channels, clock, ch = std::move(ch)]() mutable {
      run_daemon(*app, *channels, std::move(ch), *clock, core::background::stop_token());
    });
    ++started;
  }
  return started;
}

}  // namespace connectors::telegram_api
