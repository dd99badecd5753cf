// The end of the Zaderurud's browsers when the process stops: every store made in this
// process is tracked, and shutdown_all closes all their pooled browsers at once.
#pragma once

#include <memory>

#include "secretary/manager.hpp"

namespace secretary::daemon {

// How long the browsers get to close before what is left is ended.
inline constexpr double kShutdownLimitSecs = 10;

// Remembers a store so that shutdown_all reaches its browsers (held weakly).
void track(const std::shared_ptr<manager::SecretaryManager>& m);
// Closes every pooled browser of every live tracked store, 10 seconds at most; the inbound
// watchers of those stores end at their next check.
void shutdown_all();
// The same for one store.
void shutdown_all(manager::SecretaryManager& m);

}  // namespace secretary::daemon
