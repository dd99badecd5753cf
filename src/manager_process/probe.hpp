// Who owns a port: a plain HTTP/1.1 exchange over a loopback (or bind-address) socket with
// short time-outs. A manager answers /api/health with the role "manager"; every network
// error, time-out or other answer means "no manager". When TOLVANE_SERVER_PASSWORD is set
// the requests carry it, so a password-protected manager is found like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace manager_process {

// The address to connect to for a bind host: 127.0.0.1 for a wildcard host, otherwise the
// host without surrounding white space.
std::string probe_host(std::string_view bind_host);

// Whether a manager bound to `locked` also serves `requested` (a wildcard bind covers
// every host; brackets and ASCII case do not matter).
bool bind_covered(std::string_view locked, std::string_view requested);

// TOLVANE_SERVER_PASSWORD when set and not empty.
std::optional<std::string> server_password();

// For a process that serves the API with the password: reads it once (server_password keeps
// answering it), wipes it from the environment block the process started with (so
// /proc/<pid>/environ no longer shows it) and from the environment, and makes the process
// non-dumpable, so other processes of the same user (the agent's commands among them)
// cannot read its memory through /proc or attach to it.
std::optional<std::string> seal_server_password();

// The exact requests sent (exposed for tests). The Authorization header is present only
// when a password is given.
std::string health_request(std::string_view host, uint16_t port, const std::optional<std::string>& password);
std::string shutdown_request(std::string_view host, uint16_t port, const std::optional<std::string>& password);
std::string sessions_request(std::string_view host, uint16_t port, const std::optional<std::string>& password);

// Connects to host:port (each resolved address in turn), writes `request` and reads the
// answer in pieces until the peer closes, a read fails or a read waits longer than
// `read_timeout`; each piece is decoded as UTF-8 with invalid bytes replaced. nullopt when
// no connection could be made or the request could not be written.
std::optional<std::string> exchange(std::string_view host, uint16_t port, std::string_view request,
                                    std::chrono::milliseconds read_timeout,
                                    std::optional<std::chrono::milliseconds> write_timeout);

// Whether a process in the manager role answers the health probe on host and port.
bool is_manager_up_on(std::string_view host, uint16_t port);
// Who answers the health probe on host and port: nothing (no connection, or no answer
// before the peer closed or the read timed out), a manager, an HTTP server that wants a
// password it was not given (401), or some other server (another role, another program).
enum class PortAnswer { Nothing, Manager, PasswordNeeded, OtherServer };
PortAnswer port_answer(std::string_view host, uint16_t port);
// The same judgement over a raw answer; nullopt (no exchange) is Nothing (exposed for tests).
PortAnswer classify_health_answer(const std::optional<std::string>& answer);
// The same, at the probe host of the locked host (127.0.0.1 when the lock names none).
bool is_manager_up(uint16_t port);
// Sends the shutdown request; the answer is not examined.
void post_shutdown_on(std::string_view host, uint16_t port);

// Whether a chat turn runs in the manager on host:port, as its session list tells: Running
// when a session's state is "working", Idle when none is, Unknown when the list could not
// be fetched or read.
enum class Turns { Idle, Running, Unknown };
Turns turns_on(std::string_view host, uint16_t port);
// The same judgement over a raw HTTP answer (exposed for tests).
Turns turns_in_answer(std::string_view answer);

// A manager answers on the port at the probe host of `host`, or at the host the lock records.
bool manager_holds_port(std::string_view host, uint16_t port);

}  // namespace manager_process
