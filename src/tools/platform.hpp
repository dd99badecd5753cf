// Facts about the platform's shell for the shell runner, skill setup and system prompts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// TOLVANE_SHELL when set and not blank, else the first "bash" on PATH, else /bin/sh.
std::string shell_path();
// The shell path's stem, ASCII lower case ("sh" when there is none).
std::string shell_name();
// The arguments that make the shell run `command` ("-c" and the command for POSIX shells).
std::vector<std::string> shell_args(const std::string& command);
// The <env> block of system prompts.
std::string env_block(const std::optional<std::filesystem::path>& workdir);
// SIGTERM, 300 ms, SIGKILL to that one process id.
void kill_pid_tree(pid_t pid);

}  // namespace platform
