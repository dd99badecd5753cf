// What the engine's nodes reach in the layers above the engine: a staff member's chat turn,
// a post into a team room and a routine run all need the HTTP layer's state, which the
// engine does not link. The manager hands these over once at start (`install_node_host`);
// a process without them answers the nodes' own failure texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app_state { struct AppState; }
namespace staff { struct Staff; }

namespace workflows::engine {

struct NodeHost {
  // One chat turn of `member` in `workspace` in the session bound to `session_key` with
  // `prompt`: (reply, session id), or the turn's failure.
  std::function<core::Result<std::pair<std::string, std::string>>(const staff::Staff& member,
                                                                  const std::string& workspace,
                                                                  const std::string& session_key,
                                                                  const std::string& prompt)>
      staff_turn;
  // Posts into the room `group` (starting its members' turns as any post does); the post's
  // refusal or failure text.
  std::function<core::Status(const std::string& group, const std::string& role, const std::string& author,
                             const std::string& content, core::json::Json meta)>
      post_message;
  // Runs the routine of this id once, now: the id of the session it ran in, or why not
  // ("routine '…' not found" for an unknown id).
  std::function<core::Result<std::string>(const std::string& routine_id)> run_routine;
};

inline constexpr std::string_view kNodeHostService = "workflow_node_host";

// Registers `host` in the process's services; the first installation wins.
core::Status install_node_host(app_state::AppState& app, std::shared_ptr<const NodeHost> host);
// The installed host; nothing before install_node_host.
std::shared_ptr<const NodeHost> node_host(app_state::AppState& app);

}  // namespace workflows::engine
