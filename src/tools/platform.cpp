/*
 * Chooses the shell for commands, describes the environment for prompts and ends a process. The
 * name comes from the chosen path and the arguments from the name, so a changed TOLVANE_SHELL or
 * PATH affects all three on the next call; nothing is cached.
 */
#include "tools/platform.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/unicode.hpp"
#include "guard/guard.hpp"

namespace platform {
namespace fs = std::filesystem;

std::string shell_path() {
  if (const char* s = std::getenv("TOLVANE_SHELL"); s && !core::text::is_blank(s)) return s;
  const char* p = std::getenv("PATH");
  std::string path = core::text::repair_utf8(p ? p : "");
  size_t start = 0;
  // The `<=` lets the last entry run: there `colon` becomes the size and `start` moves one past
  // it, which ends the loop. Empty entries, as in `/a::/b`, are skipped.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    if (colon > start) {
      fs::path cand = fs::path(path.substr(start, colon - start)) / "bash";
      std::error_code ec;
      if (fs::is_regular_file(cand, ec)) return cand.string();
    }
    start = colon + 1;
  }
  return "/bin/sh";
}

std::string shell_name() {
  std::string stem = fs::path(shell_path()).stem().string();
  if (stem.empty() || !core::text::is_valid_utf8(stem)) return "sh";
  return core::text::ascii_lower(stem);
}

std::vector<std::string> shell_args(const std::string& command) {
  std::string name = shell_name();
  if (name == "powershell" || name == "pwsh") return {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", command};
  if (name == "cmd") return {"/D", "/E:ON", "/V:OFF", "/C", command};
  return {"-c", command};
}

std::string env_block(const std::optional<fs::path>& workdir) {
  std::string out = "Here is some useful information about the environment you are running in:\n<env>\n";
  out += "  Platform: linux\n";
  out += "  Shell: " + shell_name() + "\n";
  if (workdir) out += "  Working directory: " + workdir->string() + "\n";
  std::optional<fs::path> home;
  // An empty variable counts as unset, and the guard's own answer is the last resort.
  if (const char* h = std::getenv("HOME"); h && *h) home = fs::path(h);
  else if (const char* u = std::getenv("USERPROFILE"); u && *u) home = fs::path(u);
  else home = guard::home_dir();
  if (home) out += "  Home directory: " + home->string() + "\n";
  out += "</env>";
  return out;
}

void kill_pid_tree(pid_t pid) {
  // kill() treats 0 as the caller's process group and -1 as every process it may signal, so such
  // values must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Blocks the calling thread while the process has time to exit by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGKILL);
}

}  // namespace platform
