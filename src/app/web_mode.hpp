// `tolvane web`: makes the web interface available in the user's browser. Normally it
// attaches to a detached background manager (starting one when none answers), opens the
// browser and waits for Ctrl-C, leaving the manager running. When no detached manager can
// be used it serves the API itself, without the manager lock or role.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/signals.hpp"
#include "core/result.hpp"

namespace app_state {
struct AppState;
}

namespace app {

// 0 after an interrupt; 1 when this process had to serve and its server could not bind or
// stopped (the reason is on standard error).
int run_web(const std::string& host, uint16_t port, bool open_browser);

// The browser address: 127.0.0.1 in place of exactly "0.0.0.0" or "::".
std::string browser_url(const std::string& host, uint16_t port);

// Opens `url` with the desktop's default browser (xdg-open, no shell). The error says why
// it could not.
core::Status open_in_browser(const std::string& url);

// The process serves the API itself until the server ends or SIGINT arrives on `signals`.
// False when the server ended on its own (it could not bind, or serving failed).
bool web_serving_body(std::shared_ptr<app_state::AppState> app, const std::string& host, uint16_t port,
                      SignalWatch& signals);

}  // namespace app
