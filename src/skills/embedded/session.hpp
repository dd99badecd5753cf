// Background socket sessions: for each web-application channel whose skill carries live
// traffic over a socket, a task that runs the skill's endpoint "connect" again and again
// (pausing 5 s, doubling up to 120 s, between runs) until it answers a fatal message or the
// session is stopped. The caller owns the session map and holds its lock around every call.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "skills/types.hpp"

namespace connectors::manager { class ConnectorManager; }

namespace skills::embedded {

struct SessionTask;  // the running task: its stop, its current run, whether it has ended

struct WsSession {
  std::shared_ptr<SessionTask> task;
};
using WsSessionMap = std::map<std::string, WsSession>;

inline constexpr int kSessionFirstPause = 5;   // seconds
inline constexpr int kSessionLongestPause = 120;

// Starts the channel's session unless one is running (the arguments are then dropped). Its
// emitted events go to `channels`' inbound broadcast. Pauses run on ws_clock().
void spawn_ws_session(WsSessionMap& map, std::shared_ptr<connectors::manager::ConnectorManager> channels,
                      types::Skill skill, std::string channel_id, core::json::Json args);
// "connecting", "reconnecting (<reason>)", or "offline" (no session, or its task ended).
std::string ws_session_state(const WsSessionMap& map, const std::string& channel_id);
// Removes and ends the channel's session: a pause ends at once; a run under way is
// interrupted, its later events are dropped and the sockets it opened are closed.
void stop_ws_session(WsSessionMap& map, const std::string& channel_id);

}  // namespace skills::embedded
