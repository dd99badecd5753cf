/*
 * Presents the connector manager's channels to the relay session in the relay's own types. The
 * manager is held weakly, so each method first locks the pointer and keeps that reference until it
 * returns; once the manager is gone, reads give nothing and inbound messages are dropped. Store
 * access goes through with_store, and relay_view copies out the fields the relay uses.
 */
#include "bridge_entries/store_channels.hpp"

#include "connectors/manager.hpp"

namespace bridge_entries {

namespace {

RelayChannel relay_view(const connectors::Channel& c) {
  RelayChannel r;
  r.id = c.id;
  r.workspace = c.workspace;
  r.enabled = c.enabled;
  r.mode = c.connection.mode;
  r.transport = c.connection.transport;
  r.secret_token = c.connection.secret_token;
  return r;
}

}  // namespace

std::vector<RelayChannel> StoreChannels::list() {
  std::vector<RelayChannel> out;
  auto m = manager_.lock();
  if (!m) return out;
  m->with_store([&](connectors::store::ChannelStore& s) {
    for (const auto& c : s.list()) out.push_back(relay_view(c));
  });
  return out;
}

std::optional<RelayChannel> StoreChannels::get(const std::string& id) {
  auto m = manager_.lock();
  if (!m) return std::nullopt;
  return m->with_store([&](connectors::store::ChannelStore& s) -> std::optional<RelayChannel> {
    auto c = s.get(id);
    if (!c) return std::nullopt;
    return relay_view(*c);
  });
}

// A stored token wins over `fresh`, and the flag says whether `fresh` was taken. With an empty
// token and fresh "a" the call stores "a" and returns {"a", true}; a next call with "b" returns
// {"a", false}.
std::optional<ChannelAccess::Secret> StoreChannels::secret_or_mint(const std::string& id, const std::string& fresh) {
  auto m = manager_.lock();
  if (!m) return std::nullopt;
  return m->with_store([&](connectors::store::ChannelStore& s) -> std::optional<Secret> {
    auto c = s.get(id);
    if (!c) return std::nullopt;
    if (!c->connection.secret_token.empty()) return Secret{c->connection.secret_token, false};
    c->connection.secret_token = fresh;
    s.put(std::move(*c));
    return Secret{fresh, true};
  });
}

void StoreChannels::publish_inbound(const InboundMessage& message) {
  auto m = manager_.lock();
  if (!m) return;
  connectors::InboundMessage in;
  in.channel_id = message.channel_id;
  in.workspace = message.workspace;
  in.peer = message.peer_id;
  in.text = message.text;
  in.platform_msg_id = message.platform_message_id;
  in.peer_title = message.peer_title;
  m->publish_inbound(std::move(in));
}

}  // namespace bridge_entries
