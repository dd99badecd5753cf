// The small process, network and text helpers the plugin manager shares: a plugin child's
// liveness and kill, the health probe of a plugin service, a free loopback port, service
// tokens, the end of whatever listens on a port, and the tail that cuts log excerpts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "plugins/entry.hpp"

namespace plugins {

inline constexpr std::chrono::milliseconds kProbeTimeout{800};
inline constexpr std::chrono::milliseconds kPortOwnerGrace{300};

// GET http://127.0.0.1:{port}/ answers 200 to 299 within 800 ms.
bool probe_healthy(uint16_t port);

// A port the system chose for a listener on 127.0.0.1 (the listener is closed again).
core::Result<uint16_t> find_free_port();

// 48 lower-case hexadecimal characters from 24 random bytes.
std::string gen_token();

// The process ids that `ss -ltnp` output names on lines listening on the port (a line that
// holds ":{port} " and "pid="), in output order.
std::vector<uint32_t> port_owner_pids(std::string_view ss_output, uint16_t port);

// Ends every process `ss -ltnp` shows listening on the port, except process 0, 1 and this
// one: SIGTERM, 300 ms, SIGKILL, one after the other. Without `ss` it does nothing.
void kill_port_owner(uint16_t port);

// The entry holds a child that has not exited (a child that has is reaped by the query).
bool child_alive(const PluginEntry& entry);
// Kills (SIGKILL, the direct child only) and reaps the entry's child, if any, and empties it.
void kill_child(PluginEntry& entry);

// The text when it has at most `n` bytes, else "..." and at most its last `n` bytes, the cut
// moved forward to a character boundary.
std::string tail(std::string_view text, size_t n);

}  // namespace plugins
