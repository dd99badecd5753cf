// The record of backend failures the desktop interface must be able to explain (the HTTP
// server failed to bind or stopped, a thread crashed, a plugin alias was dropped): the last
// message in memory and a time-stamped line in `backend-error.log` in the data directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace backend_log {

inline constexpr size_t kBackendLogLimit = 262'144;

// Keeps the message as the last backend error and appends "[%Y-%m-%d %H:%M:%S] message"
// (local time) to backend-error.log, emptying the file first when it is over the limit.
// Never reports a failure.
void set_backend_error(std::string_view message);

// The last recorded message, if any.
std::optional<std::string> backend_error();

// Installs the crash recorder: fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and
// std::terminate on any thread but the main one record
// "Panic on thread '{name}' at {location}: {message}" followed by "stack backtrace:" and the
// crashing thread's frames; every crash, the main thread's too, is also reported with its
// stack on standard error. Then the earlier handler runs. A second call does nothing.
void install_panic_recorder();

// The record line for a crash (exposed for tests).
std::string panic_record(std::string_view thread_name, std::string_view location, std::string_view message);

}  // namespace backend_log
