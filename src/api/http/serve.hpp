// The server start of every mode that serves HTTP: records the base address, builds the
// router, adds the interface files and the password check, binds, prints where it listens
// and serves until stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/http/server.hpp"
#include "api/state.hpp"

namespace api {

struct ServeConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 8090;  // 0 lets the operating system choose (tests)
  std::optional<std::filesystem::path> interface_folder;
  std::optional<std::string> password;
};

// Steps up to the bound listener (printing the listening lines); the error is the bind
// failure's reason. `serve` uses it; tests call it to get a server they can stop.
core::Result<std::unique_ptr<HttpServer>> start_server(ApiState st, const ServeConfig& cfg);

// start_server, then serving until the process ends, the listener fails or `stop` is
// requested. Failures are printed on standard error and recorded as the backend error;
// nothing is retried.
void serve(ApiState st, const ServeConfig& cfg, std::stop_token stop = {});

// The bound of open event streams per peer address from TOLVANE_MAX_STREAMS_PER_ADDRESS (a
// positive whole number); nullopt when unset or not valid (then the server's default holds).
std::optional<size_t> streams_per_address_setting();

// "TolVane API listening on ..." lines for a host and port.
std::vector<std::string> listening_lines(const std::string& host, uint16_t port,
                                         const std::vector<std::string>& interface_urls);

// The warning printed when the API is reachable from the network without a password;
// nullopt when the host is a loopback one or a password is set.
std::optional<std::string> open_network_warning(const std::string& host, uint16_t port, bool has_password);

}  // namespace api
