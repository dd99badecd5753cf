// Raw TCP and TLS connections of a plugin script (tvp.sockConnect, sockUpgradeTls,
// sockRead, sockWrite, sockClose). Each call that waits runs on a worker thread of the
// engine context and answers a result record as compact JSON text; failures are records
// with "ok" false, never a throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace plugins::quickjs {

struct Sock;

// The TLS client configuration of one engine: the system's root certificates (OpenSSL's
// default file and folder, or SSL_CERT_FILE / SSL_CERT_DIR), peer and name checks always on.
core::Result<std::shared_ptr<boost::asio::ssl::context>> build_tls_connector();

// The open sockets of one engine and their id counter, shared by the socket members.
struct SocketTable {
  std::mutex mu;  // held only to look up, insert or remove
  std::map<uint64_t, std::shared_ptr<Sock>> map;
  std::atomic<uint64_t> next{1};
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<core::Clock> clock = core::system_clock();  // measures the time limits
};

inline constexpr uint64_t kMaxConnectMs = 60000;
inline constexpr uint64_t kMaxReadMs = 600000;
inline constexpr uint64_t kMaxReadBytes = 262144;
inline constexpr uint64_t kWriteMs = 5000;

std::string sock_connect(SocketTable& t, const std::string& host, uint64_t port, bool tls, uint64_t ms,
                         std::stop_token stop);
std::string sock_upgrade_tls(SocketTable& t, uint64_t id, const std::string& server_name, std::stop_token stop);
std::string sock_read(SocketTable& t, uint64_t id, uint64_t max_bytes, uint64_t ms, std::stop_token stop);
std::string sock_write(SocketTable& t, uint64_t id, const std::string& bytes, std::stop_token stop);
// Takes the id out at once; a read or write still running on it ends first, then it closes.
void sock_close(SocketTable& t, uint64_t id);

// Why a host name cannot be a TLS server name, or "" when it can (a DNS name or an IP).
std::string tls_name_problem(const std::string& name);

}  // namespace plugins::quickjs
