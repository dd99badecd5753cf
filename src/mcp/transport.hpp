// The message transports of a tool-server connection: one JSON-RPC message at a time in each
// direction. The stdio transport runs the server as a child on its standard streams (one
// message per line); the streamable-HTTP transport POSTs each message and takes the answer
// as JSON or as an event stream. The legacy event-stream transport implements the same
// three operations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "mcp/types.hpp"

namespace mcp::transport {

// No single message from a server may be larger than this.
inline constexpr size_t kMaxMessageBytes = 64u << 20;
inline constexpr const char* kTooLarge = "message larger than 64 MiB";

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message; the error text tells why it could not be delivered.
  virtual core::Status send(const std::string& message) = 0;
  // Waits for the next message: its text, nothing once the connection has ended, or the
  // error that broke it.
  virtual core::Result<std::optional<std::string>> receive() = 0;
  // Ends the connection; a receive that waits returns. Safe to call more than once.
  virtual void close() = 0;
};

// Starts `command` with `args` (no shell) with `env` added to the inherited environment,
// standard error inherited. The error is the operating system's reason.
core::Result<std::unique_ptr<Transport>> spawn_stdio(const std::string& command, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env);

// A streamable-HTTP transport on `url`; `authorization` is the whole Authorization value
// ("Bearer ..."), sent only when given.
std::unique_ptr<Transport> streamable_http(std::string url, std::optional<std::string> authorization);

// Opens the legacy event stream at `url` and waits (on `clock`) up to 10 seconds for its
// POST endpoint; `authorization` as for streamable_http.
core::Result<std::unique_ptr<Transport>> legacy_sse(const std::string& name, const std::string& url,
                                                   std::optional<std::string> authorization,
                                                   core::Clock& clock = *core::system_clock());
// The absolute POST endpoint of an "endpoint" event's data, resolved against `base`.
core::Result<std::string> resolve_legacy_endpoint(const std::string& base, const std::string& data);

}  // namespace mcp::transport
