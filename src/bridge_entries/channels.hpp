// What the relay session needs of the channels reached through the relay: the list (to know
// whether to connect and which entries to register), one channel with its relay secret (made
// on first use) and the hand-over of an inbound message to the connector runtime. The channel
// store and the connector runtime plug in behind this; until they are part of the program the
// session uses NoChannels, which knows no channel, so a channel message is dropped as one for
// an unknown channel.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bridge_entries {

// The members of a channel the relay uses.
struct RelayChannel {
  std::string id;
  std::string workspace;
  bool enabled = false;
  std::string mode;          // connection mode; "bridge" for a channel reached through the relay
  std::string transport;     // announced to the relay for that channel
  std::string secret_token;  // the channel's secret for relay traffic; empty until first use
};

// One inbound message for the connector runtime; the members it leaves out stay empty.
struct InboundMessage {
  std::string channel_id;
  std::string workspace;
  std::string peer_id;
  std::string text;
  std::string platform_message_id;
  std::string peer_title;
};

class ChannelAccess {
 public:
  virtual ~ChannelAccess() = default;
  // Every channel, enabled or not, in ascending byte order of id.
  virtual std::vector<RelayChannel> list() = 0;
  virtual std::optional<RelayChannel> get(const std::string& id) = 0;
  struct Secret {
    std::string value;
    bool minted = false;  // `fresh` was stored as the channel's secret just now
  };
  // The channel's secret; when it has none, `fresh` becomes its secret and the store is saved
  // (one step under the store's lock). None when the channel is gone.
  virtual std::optional<Secret> secret_or_mint(const std::string& id, const std::string& fresh) = 0;
  // Hands the message to the inbound dispatcher; dropped when none listens.
  virtual void publish_inbound(const InboundMessage& message) = 0;
};

class NoChannels final : public ChannelAccess {
 public:
  std::vector<RelayChannel> list() override { return {}; }
  std::optional<RelayChannel> get(const std::string&) override { return std::nullopt; }
  std::optional<Secret> secret_or_mint(const std::string&, const std::string&) override { return std::nullopt; }
  void publish_inbound(const InboundMessage&) override {}
};

}  // namespace bridge_entries
