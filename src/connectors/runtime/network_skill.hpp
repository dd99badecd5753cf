// Network-level web-app channels: a web application of the Zaderurud whose company has the
// skill "webapp-<app id>" with a `network` section in its adapter.json gets a channel of the
// connector "webapp-network". Sends and interface calls on it run the skill's built-in
// endpoints (run_endpoint) instead of driving a browser; a skill whose network transport is
// "socket" keeps a realtime socket session per channel, whose endpoint code publishes the
// inbound messages. Diagnostics go to standard error prefixed "[network-skill] ".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connectors/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"
#include "skills/types.hpp"

namespace app_state { struct AppState; }

namespace connectors::network_skill {

// What this module reads of the skills and of the Zaderurud's records. The process's own
// answers come from the company skill managers and the Zaderurud store; a test registers
// another implementation in the state's services under kNeighboursService.
class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // The installed skill `name` of the company (one reload of its folder before nothing).
  virtual std::optional<skills::types::Skill> skill(const std::string& company_id, const std::string& name) = 0;
  // A copy of the company's application record.
  virtual std::optional<secretary::webapp::WebApp> webapp_for(const std::string& company_id,
                                                              const std::string& app_id) = 0;
  // The (company id, application id) that own a channel.
  virtual std::pair<std::string, std::string> channel_owner(const Channel& channel) = 0;
  // The stored chat handle of the application's manager when `to` designates the manager
  // (secretary::send::resolve_send_recipient in the process); none by default.
  virtual std::optional<std::string> resolve_send_recipient(const secretary::webapp::WebApp&, const std::string&) {
    return std::nullopt;
  }
};
inline constexpr std::string_view kNeighboursService = "connectors.network_neighbours";
std::shared_ptr<Neighbours> neighbours_of(app_state::AppState& app);

// Files larger than this are not sent by "send_file".
inline constexpr uintmax_t kMaxSendFileBytes = uintmax_t{50} << 20;

// The network-level skill of the company's application, or none.
std::optional<skills::types::Skill> network_skill_for(app_state::AppState& app, const std::string& company_id,
                                                      const std::string& app_id);
bool is_network_app(app_state::AppState& app, const std::string& company_id, const std::string& app_id);

struct Binding {
  secretary::webapp::WebApp app;
  skills::types::Skill skill;
};
// "channel '<id>' has no webapp binding" or "webapp '<id>' has no network-level skill installed".
core::Result<Binding> require_network_skill(app_state::AppState& app, const Channel& channel);

// The application's channel id: its own `channel_id`, else secretary::channel_id_for.
std::string app_channel_id(const std::string& company_id, const secretary::webapp::WebApp& app);

ChannelCapabilities capabilities_for(const secretary::webapp::WebApp& app, const skills::types::Skill& skill);
// Creates or updates the application's channel (connector "webapp-network", enabled).
void create_channel(app_state::AppState& app, const std::string& company_id, const secretary::webapp::WebApp& record,
                    const skills::types::Skill& skill);
// Stops the channel's session and removes the channel (the store file is written either way).
void remove_channel(app_state::AppState& app, const std::string& channel_id);
// Starts the channel's socket session unless one runs; quietly nothing when the channel has
// no network-level skill or its transport is not "socket".
void ensure_session(std::shared_ptr<app_state::AppState> app, const Channel& channel);
// "offline", "connecting", "reconnecting (<why>)" or "fatal:<why>".
std::string session_state(const std::string& channel_id);
// {"network": true, "session", "channel_id", "manager_peer"}.
core::json::Json app_status_json(app_state::AppState& app, const std::string& company_id,
                                 const secretary::webapp::WebApp& record);
// Moves the enabled web-app channels of network-level applications onto the runtime,
// refreshes their capabilities from the application records and starts their sessions.
void start_all(std::shared_ptr<app_state::AppState> app);

// The endpoint an interface runs: its `server`, else "request" for an `api` template.
std::optional<std::string> endpoint_for(const skills::types::Skill& skill, const std::string& interface);
// Runs an endpoint for a channel; the reply when its `ok` is true, else its `error` or
// "endpoint failed". "send_file" reads `file_path` (a regular file of at most 50 MiB) into
// `file_b64` and `file_name`.
core::Result<core::json::Json> run_endpoint(app_state::AppState& app, const Channel& channel,
                                            const std::string& endpoint, core::json::Json args);
// Runs an endpoint of an application named by company and id.
core::Result<core::json::Json> call_app_endpoint(app_state::AppState& app, const std::string& company_id,
                                                 const std::string& app_id, const std::string& endpoint,
                                                 const core::json::Json& args);

// Takes the app's session token and account id from the browser the user signed in with,
// stores them in the skill state namespace "ch:<channel id>" (the token nowhere else, never
// logged), refuses an account with the manager's own number, marks the app connected and
// starts the channel's socket session. The answer is the account id.
core::Result<std::string> heal_session_from_browser(std::shared_ptr<app_state::AppState> app,
                                                    const std::string& company_id, const std::string& app_id);
// The account id inside a JSON Web Token's payload (read inside `payload` when present):
// the first of user_id, sub, uid, userId that is a non-empty text other than "0" or a
// non-zero integer; none otherwise.
std::optional<std::string> jwt_session_uid(std::string_view token);
// True when the number is the manager's own while a different Zaderurud number is set.
bool boss_login_refused(app_state::AppState& app, const std::string& company_id, std::string_view phone);
// The ASCII digits of the text in order (the network login's comparison of numbers).
std::string login_digits(std::string_view text);

// The send of a "webapp-network" channel (endpoint "send_message").
core::Result<std::string> send(app_state::AppState& app, const Channel& channel, const std::string& to,
                               const std::string& text, const std::string& reply_to, const std::string& reply_date);
// An interface call of a "webapp-network" channel.
core::Result<std::string> call_interface(app_state::AppState& app, const Channel& channel,
                                         const std::string& interface, const core::json::Json& args);

}  // namespace connectors::network_skill
