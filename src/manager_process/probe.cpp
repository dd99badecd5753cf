/*
 * Sends small HTTP requests to whatever listens on a host and port and judges the raw answer text:
 * a manager, a server wanting a password, another server, or nothing. The request builders format
 * the text, exchange carries it over a fresh connection, and separate functions read the answer,
 * so the judging needs no socket. The password is the shared state: once seal_server_password has
 * run, the copy guarded by the mutex takes the place of the environment variable.
 */
#include "manager_process/probe.hpp"

#include <sys/prctl.h>

#include <cstring>
#include <mutex>

#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "manager_process/lock.hpp"
#include "stores/netif.hpp"

namespace manager_process {

namespace {

using std::chrono::milliseconds;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string normalize_host(std::string_view host) {
  std::string_view h = core::text::trim(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (netif::is_wildcard(h)) return "*";
  return ascii_lower(h);
}

// "host:port" for a Host header; an IPv6 literal goes in brackets so the port stays apart.
std::string host_header(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Basic credentials with an empty user name, hence the leading colon. Without a password the
// result is empty and the header line vanishes from the request.
std::string authorization(const std::optional<std::string>& password) {
  if (!password) return {};
  std::string raw = ":" + *password;
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // closing NUL. For 5 raw bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize drops
  // the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "Authorization: Basic " + out + "\r\n";
}

void set_timeout(int fd, int opt, milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // The microseconds must stay below one million, so 1500 ms is split into 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

int connect_any(std::string_view host, uint16_t port) {
  std::string h(host);
  // The resolver takes an IPv6 literal without the brackets that a URL or Host header needs.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    ::close(fd);
    // The descriptor is closed by now; resetting it makes the function return -1 when the last
    // address fails too.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

std::string probe_host(std::string_view bind_host) {
  if (netif::is_wildcard(bind_host)) return "127.0.0.1";
  return std::string(core::text::trim(bind_host));
}

// The test works in one direction: a wildcard lock covers a request for one address, but a lock on
// one address does not cover a wildcard request.
bool bind_covered(std::string_view locked, std::string_view requested) {
  std::string l = normalize_host(locked);
  return l == "*" || l == normalize_host(requested);
}

namespace {
std::mutex g_password_mu;
// The outer optional tells whether sealing has happened, the inner one whether there was a
// password, so "sealed without a password" differs from "not sealed yet".
std::optional<std::optional<std::string>> g_sealed_password;  // set once sealed
}  // namespace

std::optional<std::string> server_password() {
  {
    std::lock_guard g(g_password_mu);
    if (g_sealed_password) return *g_sealed_password;
  }
  const char* v = std::getenv("TOLVANE_SERVER_PASSWORD");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> seal_server_password() {
  std::lock_guard g(g_password_mu);
  if (g_sealed_password) return *g_sealed_password;
  constexpr const char* kName = "TOLVANE_SERVER_PASSWORD";
  std::optional<std::string> value;
  if (char* v = std::getenv(kName)) {
    // The value is copied before the bytes are wiped. An empty variable is wiped as well but seals
    // as no password.
    if (*v) value = std::string(v);
    // The entry's bytes live in the block /proc/<pid>/environ shows, and unsetting only
    // drops the pointer to them (glibc never frees them): they are overwritten after it.
    // getenv answers the text right after "NAME=", so the whole entry starts before it.
    volatile char* p = v - std::strlen(kName) - 1;
    // Name, equals sign and value: 23 + 1 + 5 = 29 bytes for a five-character password. The length
    // has to be taken before the wiping starts, and the volatile pointer keeps the compiler from
    // dropping the writes as useless.
    size_t n = std::strlen(kName) + 1 + std::strlen(v);
    ::unsetenv(kName);
    for (size_t i = 0; i < n; ++i) p[i] = '\0';
  }
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  g_sealed_password = value;
  return value;
}

std::string health_request(std::string_view host, uint16_t port, const std::optional<std::string>& password) {
  // "Connection: close" makes the server end the connection after its answer, which is the end
  // that exchange reads up to.
  return "GET /api/health HTTP/1.1\r\nHost: " + host_header(host, port) + "\r\n" + authorization(password) +
         "Connection: close\r\n\r\n";
}

std::string shutdown_request(std::string_view host, uint16_t port, const std::optional<std::string>& password) {
  return "POST /api/shutdown HTTP/1.1\r\nHost: " + host_header(host, port) + "\r\n" + authorization(password) +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string sessions_request(std::string_view host, uint16_t port, const std::optional<std::string>& password) {
  return "GET /api/sessions HTTP/1.1\r\nHost: " + host_header(host, port) + "\r\n" + authorization(password) +
         "Connection: close\r\n\r\n";
}

std::optional<std::string> exchange(std::string_view host, uint16_t port, std::string_view request,
                                    milliseconds read_timeout, std::optional<milliseconds> write_timeout) {
  int fd = connect_any(host, port);
  if (fd < 0) return std::nullopt;
  // The limit holds for each single read, so a peer that keeps sending small pieces can take
  // longer in total.
  set_timeout(fd, SO_RCVTIMEO, read_timeout);
  if (write_timeout) set_timeout(fd, SO_SNDTIMEO, *write_timeout);
  std::string_view left = request;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the process. A send may also take only part of the text, so the loop goes on with the rest.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[512];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close and a time-out both end the reading and keep what has arrived. A peer that accepts
    // but stays silent thus gives an empty string, not nullopt.
    if (n <= 0) break;
    answer += core::text::repair_utf8(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return answer;
}

namespace {

std::optional<std::string> health_answer(std::string_view host, uint16_t port) {
  return exchange(host, port, health_request(host, port, server_password()), milliseconds(800), milliseconds(800));
}

// The status code of an "HTTP/1.x NNN ..." answer.
std::optional<int> http_status(std::string_view answer) {
  if (!answer.starts_with("HTTP/")) return std::nullopt;
  size_t sp = answer.find(' ');
  // In "HTTP/1.1 401 Unauthorized" the space is at 8, so the text must hold at least 12 characters
  // for the digits at 9 to 11.
  if (sp == std::string_view::npos || sp + 4 > answer.size()) return std::nullopt;
  int code = 0;
  for (char c : answer.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

PortAnswer classify_health_answer(const std::optional<std::string>& answer) {
  if (!answer || answer->empty()) return PortAnswer::Nothing;
  // The quoted word is looked for anywhere in the answer, headers included, and before the status
  // code is considered.
  if (answer->find("\"manager\"") != std::string::npos) return PortAnswer::Manager;
  if (http_status(*answer) == 401) return PortAnswer::PasswordNeeded;
  return PortAnswer::OtherServer;
}

PortAnswer port_answer(std::string_view host, uint16_t port) { return classify_health_answer(health_answer(host, port)); }

bool is_manager_up_on(std::string_view host, uint16_t port) {
  auto answer = health_answer(host, port);
  return answer && answer->find("\"manager\"") != std::string::npos;
}

bool is_manager_up(uint16_t port) { return is_manager_up_on(probe_host(locked_hostname().value_or("127.0.0.1")), port); }

void post_shutdown_on(std::string_view host, uint16_t port) {
  (void)exchange(host, port, shutdown_request(host, port, server_password()), milliseconds(1500), std::nullopt);
}

Turns turns_in_answer(std::string_view answer) {
  // "HTTP/1.1 200 OK\r\n...\r\n\r\n<JSON array of sessions>"; the server sends JSON answers
  // whole, with a Content-Length.
  if (!answer.starts_with("HTTP/1.")) return Turns::Unknown;
  size_t sp = answer.find(' ');
  // The code must be exactly three digits: after "HTTP/1.1 200" a space or carriage return has to
  // follow, so "2000" is refused.
  if (sp == std::string_view::npos || answer.substr(sp + 1, 3) != "200" || sp + 4 >= answer.size() ||
      (answer[sp + 4] != ' ' && answer[sp + 4] != '\r'))
    return Turns::Unknown;
  size_t body_at = answer.find("\r\n\r\n");
  if (body_at == std::string_view::npos) return Turns::Unknown;
  auto list = core::json::parse(answer.substr(body_at + 4));
  if (!list || !list->is_array()) return Turns::Unknown;
  for (const auto& s : *list) {
    if (!s.is_object()) return Turns::Unknown;
    auto st = s.find("state");
    // A session without a text state counts as not working, and an empty list is Idle. The first
    // working session settles the answer without looking at the rest.
    if (st != s.end() && st->is_string() && st->get<std::string>() == "working") return Turns::Running;
  }
  return Turns::Idle;
}

Turns turns_on(std::string_view host, uint16_t port) {
  auto answer = exchange(host, port, sessions_request(host, port, server_password()), milliseconds(2000),
                         milliseconds(800));
  if (!answer) return Turns::Unknown;
  return turns_in_answer(*answer);
}

// The lock is consulted only when the first probe finds no manager, which covers one bound to
// another address than the caller's.
bool manager_holds_port(std::string_view host, uint16_t port) {
  if (is_manager_up_on(probe_host(host), port)) return true;
  auto locked = locked_hostname();
  return locked && is_manager_up_on(*locked, port);
}

}  // namespace manager_process
