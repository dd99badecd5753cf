// The network capture of an application's page (the page's own requests recorded through the
// DevTools Network domain while the page is driven) and the in-page replay of a rendered
// request with the page's own fetch and cookies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "dererir_ude/browser/session.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/network/records.hpp"

namespace secretary::network {

// Subscribes to the client's events, then starts the listener thread that turns finished
// requests into records of `list`. The thread ends when stopped or when the events close.
std::jthread spawn(std::shared_ptr<dererir_ude::cdp::client::CdpClient> client, std::shared_ptr<RecordList> list);

class NetworkCapture {
 public:
  // Nothing when the browser has no DevTools client. Network.enable goes to the page's
  // session when there is one.
  static std::optional<NetworkCapture> start(dererir_ude::browser::session::BrowserSession& session);
  // Waits 150 ms for late events, stops the listener and gives the records oldest first.
  std::vector<NetworkRecord> finish() &&;

  NetworkCapture(NetworkCapture&&) = default;
  NetworkCapture& operator=(NetworkCapture&&) = default;
  // Dropping a capture stops its listener and discards the records.
  ~NetworkCapture() = default;

 private:
  NetworkCapture() = default;
  std::shared_ptr<RecordList> records_;
  std::jthread task_;
};

// The request sent from inside the page (credentials included): (status, response text cut
// to 262,144 UTF-16 units). A fetch the page cannot make is status 0 with its error text.
// Fails with "network replay failed: {}" or "network replay produced no usable result".
core::Result<std::pair<uint16_t, std::string>> replay_in_page(cdp::CdpBackend& backend, const HttpRequest& req);

// The page script of a replay.
std::string replay_script(const HttpRequest& req);

}  // namespace secretary::network
