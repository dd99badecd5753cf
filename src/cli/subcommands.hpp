// The short subcommands of `tolvane cli` that read or reset local state and print plain
// text on standard output, and `app`, which starts the full-screen interface.
#pragma once

#include <string>
#include <vector>

namespace cli::cmd {

int cmd_agents(const std::vector<std::string>& words);
int cmd_memory(const std::vector<std::string>& words);
int cmd_models();
int cmd_sessions();
int cmd_app(const std::vector<std::string>& words);

// Subcommands whose subsystems this build does not hold yet: each says so on standard
// error and returns 2.
int cmd_job(const std::vector<std::string>& words);
int cmd_mcp();
int cmd_auth(const std::vector<std::string>& words);
int cmd_loop(const std::vector<std::string>& words);
int cmd_flow(const std::vector<std::string>& words);

// "\"...\"" with backslash, double quote and control characters escaped.
std::string debug_quoted(const std::string& text);

}  // namespace cli::cmd
