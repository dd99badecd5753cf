// What every exchange with the maker's add-on store shares: the store's base address (a
// setting), its HTTP client (60 s for the whole exchange, answers capped at 16 MiB), the
// signed JSON call the item endpoints relay through, the one failure shape and the version
// comparison of the listing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/http/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http.hpp"

namespace api { struct ApiState; }

namespace addonstore {

using core::json::Json;

inline constexpr size_t kMaxStoreAnswerBytes = 16u << 20;
inline constexpr std::string_view kTooLargeAnswer = "store answer larger than 16 MiB";

// TOLVANE_ADDON_STORE_URL when set and not blank (trimmed, without trailing "/"), else the
// maker's API base followed by "/api/addons". Only https is accepted, and http on 127.0.0.1
// or localhost; another address fails, so no token is ever sent to it.
core::Result<std::string> store_base();

// A store answer whose body was read (at most 16 MiB of it).
struct StoreReply {
  int status = 0;
  std::string body;          // decoded by the declared character set; "" when unreadable
  bool too_large = false;    // the body passed the cap and was not read further
  std::optional<std::string> read_error;  // the transfer broke while the body was read
};

// The store's HTTP client: one exchange of at most 60 seconds, no redirects followed.
class StoreClient {
 public:
  explicit StoreClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // The reply, or the description of why none arrived.
  // The body is read up to `max_bytes`; `decode` false keeps its bytes as they came (archives).
  std::variant<StoreReply, std::string> send(net::Request req, size_t max_bytes = kMaxStoreAnswerBytes,
                                             bool decode = true) const;

 private:
  std::chrono::milliseconds timeout_;
};

// A fresh client for one store operation.
StoreClient http_client();

// {"ok": false, "error": ...} with status 502 for a store answer outside 200..299.
api::Response store_error(int status, std::string_view body);
// 502 with "store unreachable: <why>".
api::Response store_unreachable(std::string_view why);
// 502 with `error` the text.
api::Response store_failure(std::string_view error);

// One JSON exchange, signed with the account's token when someone is signed in: 200 with
// {"ok": true, "result": ...} or a failure of the shapes above.
api::Response store_json_call(const api::ApiState& st, const std::string& method, const std::string& url,
                              const std::optional<Json>& body);

// True when `a` is a strictly higher dotted version than `b` (numeric per piece; a longer
// list beats its own prefix; unreadable pieces count 0; an empty text is never higher).
bool version_gt(std::string_view a, std::string_view b);

}  // namespace addonstore
