// The registry of tool servers: their configurations, the connected clients and the errors
// of failed connections; offers the connected servers' tools under prefixed names, routes
// calls back to the owning server and reports each server's status.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "llm/types.hpp"
#include "mcp/client.hpp"

namespace app_state { struct Service; }

namespace mcp::manager {

// How long one connection may take to start up (initialize and the listings) by default.
inline constexpr std::chrono::milliseconds kConnectLimit{30000};

class McpManager {
 public:
  explicit McpManager(std::filesystem::path config_dir);

  // The time one connection may take to start up; past it the connection is given up as
  // "no answer to initialize within N s" and the next server's turn comes.
  void set_connect_limit(std::chrono::milliseconds limit) { connect_limit_ = limit; }

  void reload_configs();
  std::vector<std::string> server_names() const;
  std::optional<types::McpServerConfig> config(const std::string& name) const;
  std::shared_ptr<client::McpClient> client(const std::string& name) const;
  types::McpServerStatus server_status(const std::string& name) const;
  std::vector<llm::ToolDef> all_tool_definitions() const;
  void disconnect(const std::string& name);
  // Routes a prefixed tool name to the owning client; the result's text, or the error.
  core::Result<std::string> call_tool(const std::string& name, const std::optional<core::json::Json>& args) const;

  // Connects one server (environment expanded, token looked up); records the client or the
  // error and writes one console line.
  // A stop requested on `stop` ends a connection still starting up, and a client that
  // connects after it is released instead of recorded.
  void connect_server(const types::McpServerConfig& config, std::stop_token stop = {});
  // Drops the server's client and errors, then connects it again.
  core::Status connect_named(const std::string& name);
  // Connects every configured server, one after another, the first time only. A stop
  // requested on `stop` ends the pass: the server underway fails, the rest are not tried.
  void ensure_connected(std::stop_token stop = {});

  // Runs ensure_connected on a thread the manager owns and returns at once (the server's
  // start-up); stop_background ends it. Nothing starts once stop_background has run.
  void start_connect_all();
  // Stops the background pass and waits for its thread.
  void stop_background();

  // Closes every connection (the process is ending).
  void close_all();

  // The recorded connection errors, oldest first.
  std::vector<std::pair<std::string, std::string>> connect_errors() const;
  // Puts a client in place (for callers that connected it themselves).
  void insert_client(const std::string& name, std::shared_ptr<client::McpClient> c);

 private:
  const std::filesystem::path config_dir_;
  mutable std::mutex configs_mu_;
  std::map<std::string, types::McpServerConfig> configs_;
  // A client whose connection has ended is retired on the next look at the clients: its
  // tools leave the list and its status says why, until it is connected again.
  void retire_ended() const;

  std::atomic<std::chrono::milliseconds> connect_limit_{kConnectLimit};
  mutable std::mutex clients_mu_;
  mutable std::map<std::string, std::shared_ptr<client::McpClient>> clients_;
  mutable std::mutex errors_mu_;
  mutable std::vector<std::pair<std::string, std::string>> connect_errors_;
  std::mutex ensure_mu_;
  bool ensure_started_ = false;
  std::mutex task_mu_;
  std::jthread connect_all_;
  bool background_stopped_ = false;
};

}  // namespace mcp::manager

namespace mcp {
// The manager over `data_dir`/config/ai/mcp, reloaded once, as the process's tool-server
// service: it fills the run hooks for tool servers and closes every connection on stop.
app_state::Service registration(const std::filesystem::path& data_dir);
}  // namespace mcp
