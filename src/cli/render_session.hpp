// Follows one chat turn of the terminal front end on the in-process event bus: the answer
// text to standard output (live Markdown on a terminal, plain text otherwise), tool,
// reasoning and compaction notices and the closing summary to standard error (terminal
// only), and the agent's questions asked and answered on the terminal.
#pragma once

#include <string>

#include "api/state.hpp"

namespace cli::cmd {

// Returns when the turn ends ("session.idle", "message.completed" or the end of the
// session's event queue). Never fails; write errors are ignored.
void render_session(api::ApiState& engine, const std::string& session_id, const std::string& message_id);

// "12.3s" under a minute, "2m 5s" from a minute on.
std::string elapsed_text(double seconds);

}  // namespace cli::cmd
