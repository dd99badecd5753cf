// The channel records: a channel's capability set (inputs, interfaces, outputs), its
// connection, routing and ignore entries, the channel record itself, and the inbound message
// that arrives on a channel. Every stored record has one field table in types.cpp that both
// the lenient reader (connectors/reader.hpp) and the writer walk; the writer gives every key,
// in declaration order, every time. Records are plain values: copies are independent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace connectors {

using core::Result;
using core::json::Json;

// One argument of an interface call.
struct InterfaceArg {
  std::string name;  // required
  std::string title;
  std::string type;  // the JSON type the value should have; free text
  std::string description;
  bool required = false;

  static Result<InterfaceArg> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const InterfaceArg&) const = default;
};

// One operation that can be called on a channel.
struct InterfaceDef {
  std::string name;  // required; matched exactly
  std::string title;
  std::string description;
  std::vector<InterfaceArg> args;

  static Result<InterfaceDef> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const InterfaceDef&) const = default;
};

// An input (an event the channel delivers) or an output (what it can send or do; its
// `interface` names the interface of the same set that performs it).
struct Capability {
  std::string id;  // required
  std::string title;
  std::string description;
  std::optional<std::string> interface;  // written as null when absent

  static Result<Capability> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Capability&) const = default;
};

struct ChannelCapabilities {
  std::vector<Capability> inputs;
  std::vector<InterfaceDef> interfaces;
  std::vector<Capability> outputs;

  static Result<ChannelCapabilities> from_json(const Json& v);
  Json to_json() const;
  // Two sets are the same when their JSON values are.
  bool operator==(const ChannelCapabilities&) const = default;
};

// Reads the `capabilities` value of a plugin connector's connector.toml (given as the TOML
// document's text); nothing when the text is no TOML, has no top-level `capabilities` or
// that value breaks a reading rule. An empty table is a declared, empty set.
std::optional<ChannelCapabilities> capabilities_from_toml(std::string_view toml_text);

// Where inbound messages that no input entry took go.
struct ChannelRouting {
  std::string mode;  // "staff", "group", "workflow"; anything else routes nowhere
  std::string default_staff;
  std::map<std::string, std::string> peers;  // peer exactly as delivered -> staff member
  std::string workflow;
  std::string group;

  static Result<ChannelRouting> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const ChannelRouting&) const = default;
};

// One muted peer of a channel.
struct IgnoredPeer {
  std::string peer;  // required; the identity as handed in, trimmed
  std::string title;
  std::string at;  // RFC 3339, never parsed
  std::vector<std::string> aliases;

  static Result<IgnoredPeer> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const IgnoredPeer&) const = default;
};

namespace types {

// How a channel is reached. The reader's defaults for absent keys are empty texts; a channel
// without a `connection` key carries `direct()`.
struct ChannelConnection {
  std::string mode;  // only the exact text "bridge" means the relay
  std::string bridge_url;
  std::string entry;
  std::string transport;
  std::string local_url;
  std::string secret_token;  // the relay's shared token for this channel

  static ChannelConnection direct();
  bool is_bridge() const { return mode == "bridge"; }
  static Result<ChannelConnection> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const ChannelConnection&) const = default;
};

// One configured channel.
struct Channel {
  std::string id;  // required
  std::string workspace;
  std::string connector;
  std::string title;
  bool enabled = true;
  Json config;  // any value; null by default
  std::vector<std::string> allow_from;
  Json state;  // any value; null by default
  ChannelRouting routing;
  ChannelCapabilities capabilities;
  ChannelConnection connection = ChannelConnection::direct();
  std::vector<IgnoredPeer> ignore;
  bool builtin = false;

  static Result<Channel> from_json(const Json& v);
  Json to_json() const;

  // A new enabled channel of `connector` with its discovered capability set.
  static Channel discovered(std::string id, std::string connector, std::string title, Json config);

  // Peer identities and the ignore list (identities.cpp).
  // The comparison form of an identity: trimmed, lower-cased, and a phone number (no ASCII
  // letter, ten or more ASCII digits) in its canonical mobile form.
  static std::string normalized_peer(std::string_view identity);
  bool is_ignored(std::string_view identity) const;
  // The identities under which a peer is muted: sorted, distinct, none empty (at most three).
  static std::vector<std::string> mute_identities(std::string_view identity, std::string_view title);
  // True when a new entry was added; false when an existing one was updated in place.
  bool ignore_peer_with_aliases(std::string_view identity, std::string_view title, std::vector<std::string> aliases);
  // Removes every entry that matches the identity.
  void unignore_peer(std::string_view identity);
};

}  // namespace types

using types::Channel;
using types::ChannelConnection;

// A file that came with an inbound message.
struct AttachmentMeta {
  std::string filename;
  std::string content_type;
  uint64_t size = 0;
};

// One message that arrived on a channel; memory only.
struct InboundMessage {
  std::string channel_id;
  std::string workspace;
  std::string peer;
  std::string text;
  std::string platform_msg_id;
  std::string peer_title;
  std::string peer_uid;
  std::vector<std::string> peer_aliases;
  std::string sender_uid;
  std::string sender_title;
  std::string peer_kind;
  std::string reply_to;
  std::string reply_to_date;
  std::string random_id;
  std::string date;
  std::string message_id;
  std::vector<AttachmentMeta> attachments;
  bool mentioned = false;

  // The identities under which the sender may stand on an ignore list: peer_uid, peer and
  // sender_uid when not empty, then every alias as it is.
  std::vector<std::string> identity_candidates() const;
};

}  // namespace connectors
