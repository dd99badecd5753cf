// The context7 documentation back end of the web search: two tool calls ("resolve-library-id",
// then "query-docs") on one Model Context Protocol connection, which a process-wide slot keeps
// for five minutes so that searches in quick succession do not reconnect.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "browser/search_backends.hpp"
#include "core/clock.hpp"
#include "mcp/client.hpp"
#include "mcp/types.hpp"

namespace browser {

// The cached connection: the client, the instant its connection completed and the endpoint it
// was made to (a changed endpoint setting is never served by the old connection).
struct CachedCtx7 {
  std::shared_ptr<mcp::client::McpClient> client;
  core::Clock::time_point connected_at;
  std::string url;
};

// The slot and its lock. Searches that reach the context7 step take the lock one at a time,
// from the cache check to the end of the second tool call.
class Context7Cache {
 public:
  explicit Context7Cache(std::shared_ptr<core::Clock> clock = core::system_clock()) : clock_(std::move(clock)) {}

  // The clock that ages the connection and bounds the connect and the tool calls.
  void use_clock(std::shared_ptr<core::Clock> clock);
  std::shared_ptr<core::Clock> clock() const;

  std::mutex lock;                 // held across one search's context7 step
  std::optional<CachedCtx7> slot;  // guarded by `lock`

 private:
  mutable std::mutex clock_mu_;
  std::shared_ptr<core::Clock> clock_;
};

// The process-wide slot, empty at start.
Context7Cache& context7_cache();

// How long a cached connection is reused: while younger than this.
inline constexpr std::chrono::seconds kContext7Reuse{300};

// Connects to the context7 endpoint (name "context7", transport "http"), with CONTEXT7_API_KEY
// trimmed as the bearer token when it is set and not blank; bounded by the connect time-out.
std::variant<std::shared_ptr<mcp::client::McpClient>, std::string> context7_connect(const SearchSettings& s,
                                                                                   core::Clock& clock);

// The texts of the result's text items joined with "\n"; other items add nothing.
std::string mcp_result_text(const mcp::types::CallToolResult& r);

// The back end itself: hits (at most six) or a message that begins with "context7: ".
BackendAnswer search_context7(std::string_view query, const SearchSettings& s, Context7Cache& cache = context7_cache());

}  // namespace browser
