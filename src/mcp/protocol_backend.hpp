// The backend over our JSON-RPC client: the initialize exchange with the client's identity,
// the snapshot, the request operations and the converters from protocol objects to records.
// Every error text of this layer opens with the word "rpc".
#pragma once

#include <memory>
#include <stop_token>

#include "mcp/backend.hpp"
#include "mcp/rpc.hpp"
#include "mcp/transport.hpp"

namespace mcp::protocol_backend {

using Json = core::json::Json;

// The initialize params for `protocol_version`.
Json build_client_info(const std::string& protocol_version);
// "Bearer " + token, refused when it holds a control byte other than tab.
core::Result<std::string> bearer_header_value(const std::string& token);

backend::McpServerCapabilities convert_server_capabilities(const Json& caps);
types::McpTool convert_tool(const Json& tool);
types::McpPrompt convert_prompt(const Json& prompt);
types::McpResource convert_resource(const Json& resource);
types::McpContent convert_content(const Json& block);
types::PromptMessage convert_prompt_message(const Json& message);

// What the server offered: peer information from the initialize result, then the tools,
// resources and prompts listings (each only when the capability is declared).
core::Result<backend::McpClientSnapshot> build_snapshot(const std::string& server_name, const Json* init_result,
                                                        rpc::RpcClient& rpc);

class ProtocolClientBackend final : public backend::McpClientBackend {
 public:
  // A stop requested on `stop` while connecting closes the transport: the connection fails
  // at once with "Transport closed".
  static core::Result<std::shared_ptr<ProtocolClientBackend>> connect_stdio(const types::McpServerConfig& config,
                                                                           std::stop_token stop = {});
  static core::Result<std::shared_ptr<ProtocolClientBackend>> connect_http(const types::McpServerConfig& config,
                                                                          const std::optional<std::string>& token,
                                                                          const std::string& protocol_version,
                                                                          std::stop_token stop = {});
  // The initialize exchange over a ready transport, then the snapshot.
  static core::Result<std::shared_ptr<ProtocolClientBackend>> connect_with_transport(
      const std::string& server_name, const std::string& label, std::unique_ptr<transport::Transport> transport,
      const std::string& protocol_version, std::stop_token stop = {});

  backend::McpBackendKind kind() const override { return backend::McpBackendKind::Protocol; }
  backend::McpClientSnapshot snapshot() const override { return snapshot_; }
  core::Result<std::vector<types::McpTool>> list_tools() override;
  core::Result<types::CallToolResult> call_tool(const std::string& name, std::optional<Json> arguments,
                                                std::optional<std::chrono::milliseconds> limit) override;
  core::Result<std::vector<types::McpResource>> list_resources() override;
  core::Result<types::McpContent> read_resource(const std::string& uri) override;
  core::Result<std::vector<types::McpPrompt>> list_prompts() override;
  core::Result<std::pair<std::vector<types::PromptMessage>, std::optional<std::string>>> get_prompt(
      const std::string& name, const std::optional<std::map<std::string, std::string>>& arguments) override;
  core::Status subscribe_resource(const std::string& uri) override;
  core::Status unsubscribe_resource(const std::string& uri) override;
  std::unique_ptr<notifications::NotificationStream> subscribe_to_notifications() override {
    return std::make_unique<notifications::NotificationStream>(rpc_->notifications());
  }
  void close() override { rpc_->close(); }
  std::optional<std::string> ended() const override { return rpc_->ended(); }

 private:
  ProtocolClientBackend(backend::McpClientSnapshot s, std::unique_ptr<rpc::RpcClient> rpc)
      : snapshot_(std::move(s)), rpc_(std::move(rpc)) {}
  const backend::McpClientSnapshot snapshot_;
  std::unique_ptr<rpc::RpcClient> rpc_;
};

}  // namespace mcp::protocol_backend
