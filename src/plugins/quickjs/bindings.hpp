// The host object `tvp` of a plugin's engine context: the plugin's identity and addresses
// (`env`) and the functions scripts reach the program through. The plain functions never
// throw for an operational failure: a read that cannot be done yields "", a write false, a
// log line that cannot be stored is dropped; only arguments of the wrong type throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "js/engine.hpp"

namespace plugins::quickjs {

struct SocketTable;
struct WsTable;

// What the plugin's engine thread hands to register_bindings.
struct BindingInputs {
  std::filesystem::path log_file;  // service.log in the plugin's folder
  std::filesystem::path data_dir;  // the folder holding "config" and "data"
  std::string token;               // the plugin's service token
  std::string host_url;            // the base URL of the program's local API
  std::string name;                // the plugin's name
  uint16_t port = 0;               // the plugin's HTTP endpoint on 127.0.0.1
  std::shared_ptr<core::Clock> clock = core::system_clock();  // the timer of __sleep
  // The engine's open sockets; without it (a context outside a plugin engine) the socket
  // members answer that they are not available.
  std::shared_ptr<SocketTable> sockets = nullptr;
  // The engine's open WebSockets; without it the host object keeps a table of its own.
  std::shared_ptr<WsTable> websockets = nullptr;
};

// The longest __sleep.
inline constexpr uint64_t kMaxSleepMs = 3600000;

// Installs the global `tvp` with its 22 members in order; the global is set last, so a
// failure leaves no partly filled host object.
core::Status register_bindings(js::Context& cx, BindingInputs in);

// Writes the line to standard output and appends it (with a newline) to the log file.
void log_line(const std::filesystem::path& log_file, const std::string& line);
// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);
// D/data/<key> for a key of ASCII letters, digits, "-", "." and "_"; none otherwise.
std::optional<std::filesystem::path> state_path(const std::filesystem::path& data_dir, const std::string& key);

// What the plain members do, for the host object and its tests.
std::string auth_summary(const std::filesystem::path& data_dir);
std::string state_read(const std::filesystem::path& data_dir, const std::string& key);
bool state_write(const std::filesystem::path& data_dir, const std::string& key, const std::string& text);
std::string config_read(const std::filesystem::path& data_dir, const std::string& name);
std::string sha256_hex(std::string_view text);

}  // namespace plugins::quickjs
