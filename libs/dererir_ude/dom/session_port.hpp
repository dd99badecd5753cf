// What the page capture needs of a browser session: its DevTools client slot, its active
// target, a DevTools session id per target, its identifier and profile values. The browser
// session implements this; the capture never holds a session lock across a DevTools exchange.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "dererir_ude/cdp/client.hpp"

namespace dererir_ude::dom::session_port {

enum class BrowserErrorKind { NotConnected = 1, NoActiveTarget, Cdp, Other };

struct BrowserError {
  static core::Error not_connected() { return core::Error("Browser is not connected", int(BrowserErrorKind::NotConnected)); }
  static core::Error no_active_target() { return core::Error("No active page target", int(BrowserErrorKind::NoActiveTarget)); }
  static core::Error cdp(const std::string& message) { return core::Error("CDP error: " + message, int(BrowserErrorKind::Cdp)); }
  // A client failure, read as "CDP error: " and the client error's text.
  static core::Error from_cdp(const core::Error& client_error) { return cdp(client_error.message); }
  static core::Error other(const std::string& message) { return core::Error(message, int(BrowserErrorKind::Other)); }
};

struct BrowserProfileConfig {
  size_t max_iframes = 100;
  size_t max_iframe_depth = 5;
  bool cross_origin_iframes = false;
  bool paint_order_filtering = true;
};

class BrowserSessionPort {
 public:
  virtual ~BrowserSessionPort() = default;
  // A copy of the client handle, taken under the slot's read lock; null until connected.
  virtual std::shared_ptr<cdp::client::CdpClient> cdp_client() const = 0;
  // The current page target, or nothing.
  virtual std::optional<std::string> active_target() const = 0;
  // The DevTools session id of the target (the active one when absent), attaching once.
  // Fails "Browser is not connected", "No active page target", "CDP error: ..." or "no sessionId".
  virtual core::Result<std::string> get_or_create_cdp_session(const std::optional<std::string>& target_id) = 0;
  virtual std::string id() const = 0;
  virtual BrowserProfileConfig profile() const = 0;
};

}  // namespace dererir_ude::dom::session_port
