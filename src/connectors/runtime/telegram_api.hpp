// The bot channel: a channel whose connector runtime is "native" is a Telegram bot. Its token
// comes from the channel's `token_ref` (the token itself, or "secret:<name>" for an entry of
// the secrets store) and its Bot API address from `base_url` (the public Bot API when the
// key is missing). Texts go out with sendMessage; one long-poll task per enabled bot channel
// reads updates with getUpdates and publishes each text message on the connector manager's
// inbound broadcast. The token appears only in the request path: no answer, failure text or
// log line holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "connectors/types.hpp"

namespace app_state { struct AppState; }
namespace connectors::manager { class ConnectorManager; }

namespace connectors::telegram_api {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.telegram.org";
// getUpdates waits up to 30 s on the server, so the client gives it 40 s in all.
inline constexpr std::chrono::seconds kPollTimeout{40};
inline constexpr std::chrono::seconds kSendTimeout{30};
inline constexpr int kLongPollSeconds = 30;
// Pauses of the poller: without a token, between polls, and the longest transport back-off.
inline constexpr std::chrono::seconds kNoTokenPause{5};
inline constexpr std::chrono::milliseconds kPollPause{500};
inline constexpr int kLongestBackoff = 30;

// The bot token, or "no token configured for channel '<id>'".
core::Result<std::string> token(app_state::AppState& app, const Channel& channel);
// `base_url` of the configuration verbatim when it is a string, else the public Bot API.
std::string base_url(const Channel& channel);

// POSTs {"chat_id", "text", "disable_web_page_preview": true} to sendMessage: "delivered" for
// a 2xx status, "sendMessage failed: <body>" for another, "sendMessage request failed: <why>"
// when the exchange itself failed.
core::Result<std::string> send(app_state::AppState& app, const Channel& channel, const std::string& chat_id,
                               const std::string& text);

// The "reply" (or "send_webhook") interface of a webhook or relay channel ("http" and "bridge"
// runtimes): the argument `payload` when present, else the whole arguments, queued as an
// "entry.outbound" frame on the relay session for a channel in relay mode, else POSTed to the
// channel's `reply_url` (30 s): "delivered" for a 2xx status, "webhook reply failed: …" else.
core::Result<std::string> call_http_interface(app_state::AppState& app, const Channel& channel,
                                              const std::string& interface, const core::json::Json& args);
inline constexpr std::chrono::seconds kWebhookTimeout{30};

// The inbound message of one update, when it carries a `message` with a string `text`.
std::optional<InboundMessage> message_of_update(const Channel& channel, const core::json::Json& update);

// The poll loop of one bot channel over its start-time copy of the record: resolves the token
// before every poll, publishes text messages, keeps `last_update_id` in the channel's state
// and pauses as the failures call for (5 s without a token; 1, 2, 4 … 30 s after transport
// failures; 500 ms after every poll). Returns when `stop` is requested.
void run_daemon(app_state::AppState& app, manager::ConnectorManager& channels, Channel channel, core::Clock& clock,
                std::stop_token stop);

// Starts one poller (core::background) for every enabled channel whose connector's runtime is
// "native"; each ends with the program. The number started.
size_t spawn_pollers(std::shared_ptr<app_state::AppState> app, std::shared_ptr<core::Clock> clock = nullptr);

}  // namespace connectors::telegram_api
