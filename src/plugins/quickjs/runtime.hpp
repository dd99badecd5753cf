// The registry of embedded plugin engines and the engine thread. Each running embedded
// plugin has one engine thread (from the blocking pool) with a single-threaded Asio
// io_context: its HTTP endpoint, its engine, its timers and its host work all meet there.
// The plugin manager reaches the engines only through start, running, bound_port and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace plugins::quickjs {

// The engine task as the registry sees it: whether its thread has ended.
struct EngineTask {
  std::atomic<bool> finished{false};
};

struct JoinSlot {
  std::mutex mu;
  std::shared_ptr<EngineTask> task;  // stored by start after the first healthy probe
};

struct RuntimeHandle {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<JoinSlot> join_slot;
  uint64_t generation = 1;
  uint16_t port = 0;
};

using RuntimeMap = std::map<std::string, RuntimeHandle>;

// Runs `op` on the registry under its lock; nothing may wait inside.
void with_registry(const std::function<void(RuntimeMap&)>& op);

struct StartArgs {
  std::string name;
  std::filesystem::path folder;
  std::string entry;  // relative to the folder (an absolute one replaces it)
  uint16_t port = 0;
  std::string token;
  std::string host_url;
  std::filesystem::path data_dir;
  // Drives the engine's 300 ms stop watch, its timers and start's probe waits.
  std::shared_ptr<core::Clock> clock = core::system_clock();
};

// Starts the plugin's engine on the port and waits until its endpoint answers "/" with 2xx
// (at most 20 s); at once when it already runs on that port.
core::Status start(const StartArgs& args);
bool running(const std::string& name);
std::optional<uint16_t> bound_port(const std::string& name);
// Removes the entry and asks its engine to end; never waits for it.
void stop(const std::string& name);

struct EngineInputs {
  std::string name;
  std::filesystem::path folder;
  std::string entry;
  uint16_t port = 0;
  std::string token;
  std::string host_url;
  std::filesystem::path data_dir;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::filesystem::path log_file;
  std::shared_ptr<core::Clock> clock = core::system_clock();
};

// The body of the engine thread: boot, serve until main() settles or the stop flag is set,
// tear down.
core::Status run_blocking(const EngineInputs& in);

inline constexpr std::chrono::milliseconds kStopTick{300};
inline constexpr std::chrono::milliseconds kHealthDeadline{20000};
inline constexpr std::chrono::milliseconds kProbeRetry{120};

}  // namespace plugins::quickjs
