// `tolvane manager`: the headless manager of one port. Refuses when another process owns
// the manager role there, claims manager.lock, serves until the server ends or SIGINT /
// SIGTERM arrives, then removes the lock it claimed.
#pragma once

#include <cstdint>
#include <string>

#include "app/signals.hpp"

namespace app {

// The exit status: 1 when refused or when the server could not bind or stopped serving,
// 0 after an orderly end (a signal).
int run_manager(const std::string& host, uint16_t port);

// What runs once the lock is ours: the state, the background services and the server,
// until the server ends or a signal arrives on `signals`. False when the server ended on
// its own (it could not bind, or serving failed).
bool manager_body(const std::string& host, uint16_t port, SignalWatch& signals);

}  // namespace app
