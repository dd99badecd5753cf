// The connector manager: the one hub of the channel side of a process. It knows the
// installed connector types (config/ai/connectors, seeded when it is built), owns the channel
// store behind one mutex, and carries inbound platform events from their many producers to
// the inbound dispatcher over one broadcast of capacity 256. The application state builds it
// once and registers it as the service "channels"; every run's system prompt then carries the
// catalogue of the enabled channels.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_state/services.hpp"
#include "connectors/mod.hpp"
#include "connectors/pacer.hpp"
#include "connectors/routing/queue.hpp"
#include "connectors/store.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace app_state { struct AppState; }


namespace connectors::manager {

// The platform reported that its author deleted these messages (never an empty list).
struct InboundDeleted {
  std::string channel_id;
  std::string peer;
  std::vector<std::string> message_ids;
};

using InboundEvent = std::variant<InboundMessage, InboundDeleted>;

inline constexpr size_t kInboundCapacity = 256;

class ConnectorManager {
 public:
  // Seeds the built-in connector folders under `root`, loads the channel store and the
  // installed connectors. A manager that is not `writable` (a process beside a live
  // manager) never writes channels.json.
  explicit ConnectorManager(std::filesystem::path root, bool writable = true);
  ~ConnectorManager();
  ConnectorManager(const ConnectorManager&) = delete;
  ConnectorManager& operator=(const ConnectorManager&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Rereads every config/ai/connectors/*/connector.toml and replaces the registry; among
  // definitions of one name the one listed last wins.
  void reload_connectors();
  std::optional<ConnectorConfig> get_connector(std::string_view name) const;
  // Copies of the installed definitions in ascending byte order of name.
  std::vector<ConnectorConfig> list_connectors() const;

  // Runs `f` on the channel store with its lock held (one operation, or a get and a put that
  // belong together); the lock is never held across a wait.
  template <class F>
  decltype(auto) with_store(F&& f) {
    std::lock_guard g(store_mu_);
    return f(store_);
  }

  // Sends on the inbound broadcast; an event with no subscriber is lost, silently.
  void publish_inbound(InboundMessage message);
  // Nothing when `message_ids` is empty.
  void publish_delete(std::string channel_id, std::string peer, std::vector<std::string> message_ids);
  // A receiver of every event sent from now on.
  core::BroadcastReceiver<InboundEvent> subscribe_inbound();
  core::Broadcast<InboundEvent>& inbound() { return inbound_; }

  // Lets companies::company_for_channel read this store (see registration).
  void answer_channel_companies(std::weak_ptr<ConnectorManager> self);

  routing::InboundQueue& queue() { return queue_; }

  // The outbound road. Each looks the channel up afresh, checks that it exists and is
  // enabled and that its connector is installed, and hands the call to the one path its
  // connector's runtime chooses (the Zaderurud, a network-level skill, a plugin, a webhook
  // or the relay, else the bot channel); the answer is that path's delivery note or failure
  // text, unchanged. Defined with the runtimes in connectors/runtime (tolvane_connectors_runtime).
  core::Result<std::string> send_reply(app_state::AppState& app, const std::string& channel_id, const std::string& to,
                                       const std::string& text, const std::string& reply_to,
                                       const std::string& reply_date);
  // send_reply without quoting.
  core::Result<std::string> send(app_state::AppState& app, const std::string& channel_id, const std::string& to,
                                 const std::string& text);
  // Runs the channel's named interface with the arguments.
  core::Result<std::string> call_interface(app_state::AppState& app, const std::string& channel_id,
                                           const std::string& interface, Json args);

  // The conversation pacer that typing notices of this manager's producers go to.
  void set_pacer(std::shared_ptr<pacer::ConvoPacer> pacer) {
    std::lock_guard g(pacer_mu_);
    pacer_ = std::move(pacer);
  }
  std::shared_ptr<pacer::ConvoPacer> pacer() const {
    std::lock_guard g(pacer_mu_);
    return pacer_;
  }

 private:
  std::filesystem::path root_;
  core::Broadcast<InboundEvent> inbound_{kInboundCapacity};
  mutable std::mutex connectors_mu_;
  std::map<std::string, ConnectorConfig> connectors_;
  std::mutex store_mu_;
  store::ChannelStore store_;
  routing::InboundQueue queue_;
  mutable std::mutex pacer_mu_;
  std::shared_ptr<pacer::ConvoPacer> pacer_;
  std::optional<uint64_t> company_lookup_;
};

// The registration of a manager over `root` as the service "channels": its contribution sets
// every run's channel catalogue (taken under the store lock).
app_state::Service registration(std::shared_ptr<ConnectorManager> manager);

// The manager registered in `services`; null when there is none.
std::shared_ptr<ConnectorManager> of(const app_state::Services& services);

}  // namespace connectors::manager
