// The file send through a web-app channel: the entry checks, then up to four tiers, cheapest
// first: the skill's network endpoint "send_file" (the file Base64-encoded in its arguments),
// the skill's page script "adapters/actions/send_file.js" with the file attached over the
// DevTools protocol, a learnt "send_file" action, and last the page driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "connectors/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/webapp.hpp"
#include "skills/types.hpp"

namespace secretary::send {

// Above this size the network tier is skipped: it would hold the file and its Base64 text
// in memory at once. The page tiers hand the browser the path and read nothing.
inline constexpr uintmax_t kMaxNetworkFileBytes = uintmax_t{64} << 20;

core::Result<std::string> webapp_send_file(app_state::AppState& state, const connectors::Channel& channel,
                                           const std::string& to, const std::string& file_path,
                                           const std::string& caption);
core::Result<std::string> send_file_via_network(app_state::AppState& state,
                                                const std::shared_ptr<cdp::CdpBackend>& browser,
                                                const webapp::WebApp& app, const skills::types::Skill& skill,
                                                const std::string& to, const std::string& file_path,
                                                const std::string& caption);
core::Result<std::string> send_file_via_skill(app_state::AppState& state,
                                              const std::shared_ptr<cdp::CdpBackend>& browser,
                                              const webapp::WebApp& app, const skills::types::Skill& skill,
                                              const std::string& to, const std::string& file_path,
                                              const std::string& caption);
// Sets the file on the first element the CSS selector matches ("file input not found for
// selector '{}'" when none); the browser reads the file from disk itself.
core::Status upload_file_by_selector(cdp::CdpBackend& browser, const std::string& selector,
                                     const std::string& file_path);
// The `type` of a resolve_peer answer: a signed 64-bit integer, else 1.
int64_t peer_type_of(const core::json::Json& answer);

}  // namespace secretary::send

namespace secretary::drive {

// The page driver's goal for attaching and sending `file_path` to `to`.
std::string send_file_goal(const std::string& to, const std::string& file_path, const std::string& caption);
core::Result<std::string> drive_send_file(app_state::AppState& state, const webapp::WebApp& app,
                                          const webapp::WebAppSpec& spec, const std::string& to,
                                          const std::string& file_path, const std::string& caption);

}  // namespace secretary::drive
