// The manager lock file: at most one process owns the manager role on a port, and it
// records itself in `manager.lock` (compact JSON: pid, port, hostname, started_at and,
// when readable, the size and modification time of its executable). Every reader treats
// any problem with the file as "no lock".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace manager_process {

// Size in bytes and modification time (whole seconds since the epoch) of an executable.
struct BinSig {
  uint64_t len = 0;
  int64_t mtime = 0;
  bool operator==(const BinSig&) const = default;
};

// The signature of the running executable; nullopt when its path or metadata cannot be
// read or its modification time lies before the epoch.
std::optional<BinSig> current_bin_sig();

// The `pid` of the lock file as a 32-bit process id (non-negative integers only).
std::optional<uint32_t> locked_pid();
// The `hostname` string of the lock file.
std::optional<std::string> locked_hostname();

// True when the running manager belongs to another build: the lock does not record this
// executable's size and time. Never true with TOLVANE_KEEP_MANAGER=1, without a readable
// signature of our own, or without a readable JSON lock.
bool manager_is_stale();

// The compact lock text for this process (exposed for tests).
std::string lock_text(uint16_t port, std::string_view hostname);

// Claims the manager role: creates the lock exclusively, or takes over a lock whose
// recorded owner is gone. False only when a live owner holds it.
bool try_claim_lock_on(uint16_t port, std::string_view hostname);

// A pid from a lock that may be signalled: not 0, not 4294967295, and small enough that
// the kernel reads it as one process rather than a process group or "every process".
bool signalable_pid(uint32_t pid);

// Whether the process recorded in the lock still runs. A process that started after the
// lock's `started_at` cannot be the one that wrote it (its pid was reused), so it does not
// count; without a readable start time, a process that can be signalled counts.
bool lock_owner_running();

// The port recorded in the lock while its owner still runs; nothing otherwise.
std::optional<uint16_t> running_owner_port();

// Deletes the lock file; errors are ignored.
void remove_lock();

}  // namespace manager_process
