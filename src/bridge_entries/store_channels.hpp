// The channels reached through the relay, read from the connector manager's channel store:
// the relay session's ChannelAccess once the store is part of the process.
#pragma once

#include <memory>

#include "bridge_entries/channels.hpp"

namespace connectors::manager {
class ConnectorManager;
}

namespace bridge_entries {

class StoreChannels final : public ChannelAccess {
 public:
  explicit StoreChannels(std::weak_ptr<connectors::manager::ConnectorManager> manager) : manager_(std::move(manager)) {}
  std::vector<RelayChannel> list() override;
  std::optional<RelayChannel> get(const std::string& id) override;
  std::optional<Secret> secret_or_mint(const std::string& id, const std::string& fresh) override;
  void publish_inbound(const InboundMessage& message) override;

 private:
  std::weak_ptr<connectors::manager::ConnectorManager> manager_;
};

}  // namespace bridge_entries
