// Serving the API on a thread of its own until the server ends or a watched signal
// arrives, whichever comes first; the server is stopped before this returns.
#pragma once

#include "api/http/serve.hpp"
#include "app/signals.hpp"

namespace app {

enum class ServeEnd { ServerEnded, Signalled };

ServeEnd serve_until_signal(const api::ApiState& st, const api::ServeConfig& cfg, SignalWatch& signals);

}  // namespace app
