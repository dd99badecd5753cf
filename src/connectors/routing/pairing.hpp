// The Zaderurud's checks of the inbound dispatcher: the capture of the one-time code with
// which the owner pairs their own account with a Zaderurud application, and the quiet window
// while the Zaderurud itself drives an application.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connectors/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"

namespace app_state { struct AppState; }

namespace connectors::routing {

// What the pairing capture asks of the network-level web-application channels.
struct NetworkSkillCalls {
  // Whether a network-level skill serves the application of the company.
  std::function<bool(app_state::AppState&, const std::string& company, const std::string& app_id)> serves;
  // Runs one built-in endpoint of the application's network skill: its reply or a failure text.
  std::function<core::Result<core::json::Json>(app_state::AppState&, const std::string& company,
                                               const std::string& app_id, const std::string& endpoint,
                                               const core::json::Json& args)>
      call_app_endpoint;
  // The channel capabilities of an application served by its network skill.
  std::function<ChannelCapabilities(app_state::AppState&, const std::string& company,
                                    const secretary::webapp::WebApp&)>
      capabilities_for;
};

// The calls of this build: no application is served by a network-level skill yet, so an
// endpoint call fails with "webapp '<id>' has no network-level skill installed".
const NetworkSkillCalls& network_skill_calls();

// Whole seconds since 1970 (0 before it).
int64_t unix_now_secs();

// The owner's id in a pairing message: the trimmed sender uid, else the trimmed peer uid
// when it differs from the peer, else the trimmed peer, else the trimmed peer title.
std::string pairing_identity(const InboundMessage& msg);

// True when the message carried the open, unexpired pairing code of the channel's
// application: its sender is then the application's manager (recorded, the pairing closed,
// "secretary.manager_paired" announced) and the message is consumed.
bool capture_pairing(app_state::AppState& app, const Channel& channel, const InboundMessage& msg,
                     const NetworkSkillCalls& net, int64_t now_secs);

// True when the Zaderurud drove the application less than 75 seconds ago (or the mark lies
// ahead of `now_secs`, the clock having been set back).
bool office_recently_active(app_state::AppState& app, const std::string& company, const std::string& app_id,
                            int64_t now_secs);

}  // namespace connectors::routing
