// Finding a Chromium-family browser, starting it on a DevTools port of its own choosing,
// re-attaching to one that runs on a profile folder, and stopping one that was launched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace dererir_ude::cdp::browser {

enum class BrowserErrorKind { NotFound = 1, LaunchFailed, Timeout, CdpUrl, Message };

struct BrowserError {
  // "Browser executable not found (checked N candidates)"
  static core::Error not_found(size_t candidates);
  // "Failed to launch browser: " + the system error's text
  static core::Error launch_failed(const std::string& os_error);
  static core::Error message(const std::string& text);
};

struct BrowserLaunchConfig {
  std::string browser = "chromium";
  std::string profile_directory = "Default";
  std::vector<std::string> extra_args;
  std::optional<std::string> executable_path;
  std::optional<std::string> user_data_dir;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_bypass_list;
  std::optional<std::string> user_agent;
  uint64_t startup_timeout_secs = 30;
  std::optional<std::pair<int32_t, int32_t>> window_size;
  bool headless = true;
};

struct LaunchedChrome {
  std::unique_ptr<core::process::Child> child;
  std::string ws_url;
  std::string http_url;
  uint32_t pid = 0;
  // A profile folder this launch made itself; removed when kill_tree ends the browser.
  std::string owned_profile_dir;

  // SIGKILL to the browser's process group, then reaps it (at most 3 more seconds).
  void kill_tree();
};

std::vector<std::string> candidate_paths(const std::string& browser);
std::optional<std::string> find_browser_executable(const BrowserLaunchConfig& config);
std::optional<std::pair<uint16_t, std::string>> read_devtools_active_port(const std::string& root);
std::string fmt_stderr_tail(const std::string& bytes);
// The argument list a launch passes, in order.
std::vector<std::string> launch_args(const BrowserLaunchConfig& config, const std::string& root);

core::Result<LaunchedChrome> launch_chrome(const BrowserLaunchConfig& config);
std::optional<LaunchedChrome> try_attach_running(const std::string& root);

}  // namespace dererir_ude::cdp::browser
