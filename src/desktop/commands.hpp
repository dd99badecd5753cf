// The interface commands of the desktop window: what the web interface reaches that the
// HTTP API cannot give it (desktop notifications, the updater, opening links in the user's
// browser, the agent browser's placement and element picker, the last backend failure).
// The page calls a command by name with a JSON object of named arguments; the answer is a
// JSON value or an error text. This file is the dispatch table and the command bodies; the
// desktop area carries the calls over the webview's message channel.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "app_state/surface.hpp"

namespace desktop {

using core::json::Json;

// Answers one call; may be invoked on another thread (asynchronous commands).
using Reply = std::function<void(core::Result<Json>)>;

// What the command bodies act on. The agent browser and the updater belong to
// subsystems of their own; until those exist the defaults answer their failure texts.
struct CommandServices {
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<core::Status(const std::string& url)> open_url_external;
  std::function<std::filesystem::path()> data_dir;
  // The agent browser (the webview labelled "agent-browser").
  std::function<core::Status(bool visible, double x, double y, double width, double height)> sync_browser_view;
  std::function<core::Status()> hide_browser_view;
  std::function<core::Status()> reload_browser_view;
  std::function<core::Status(app_state::BrowserDisplay)> set_browser_display;
  std::function<app_state::BrowserDisplay()> browser_display;
  // The element picker of the agent browser: start (the page's pick and the watcher that
  // reports its outcome as an application event) and stop.
  std::function<core::Status()> start_element_pick;
  std::function<core::Status()> stop_element_pick;
  // The updater: (lang, force or download) -> answer.
  std::function<core::Result<Json>(std::optional<std::string>, std::optional<bool>)> check_for_update;
  std::function<core::Result<Json>(std::optional<std::string>, std::optional<bool>)> install_update;
  // Runs an asynchronous command body off the caller's thread.
  std::function<void(std::function<void()>)> spawn;
};

// Sends one application event with a JSON payload to the interface's listeners.
using EventSink = std::function<void(const std::string& event, const Json& payload)>;

// Points the agent browser's commands (placement and element picker) at the webview engine
// of this process; the picker's events go to `emit`.
void add_browser_services(CommandServices& s, EventSink emit);

// Points the update commands at the updater: version, state folder, events through `emit`,
// links through `s.open_url_external` and the restart through `restart`.
void add_updater_services(CommandServices& s, EventSink emit, std::function<void()> restart);

// Services whose subsystems are not in this build: the agent browser answers "Browser is
// not running", the updater that updates are unavailable; notifications, links, the data
// directory and the task runner are filled in by the caller.
CommandServices unavailable_services();

// Runs the command `name` with `args` and answers through `reply` (synchronously, or from
// a task for the asynchronous commands). False when the name is not a command: the caller
// answers that the command does not exist.
bool dispatch_command(const std::string& name, const Json& args, const Reply& reply, const CommandServices& svc);

// The error text of an unknown browser display mode.
std::string unknown_display_mode(const std::string& mode);

// The last backend failure: the recorded message, else the last non-blank line of
// backend-error.log in `data_dir` (as written, time stamp included), else null.
Json backend_boot_error(const std::filesystem::path& data_dir);

}  // namespace desktop
