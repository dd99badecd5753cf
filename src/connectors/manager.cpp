/*
 * Builds the registry of connector types and the channel store from one root folder, and passes
 * inbound messages and deletions to subscribers. The registry and the store each have their own
 * mutex, and registry lookups hand out copies. registration() publishes the manager as a service
 * and installs two callbacks, the channel's company and the channel catalogue, which hold it
 * weakly and read the store through with_store.
 */
#include "connectors/manager.hpp"

#include "agent/runner/types.hpp"
#include "stores/companies.hpp"

namespace connectors::manager {

namespace fs = std::filesystem;

ConnectorManager::ConnectorManager(fs::path root, bool writable) : root_(std::move(root)) {
  // Seeding comes before reload_connectors, so a new root has the built-in types in its registry
  // from the start.
  seed_connector_folders(root_);
  store_ = store::ChannelStore::load(root_, writable);
  reload_connectors();
}

ConnectorManager::~ConnectorManager() {
  // The token is set only once answer_channel_companies has run; without it there is no lookup to
  // clear.
  if (company_lookup_) companies::clear_channel_workspace_lookup(root_, *company_lookup_);
  inbound_.close();
}

void ConnectorManager::answer_channel_companies(std::weak_ptr<ConnectorManager> self) {
  // Captures a weak pointer so the lookup does not keep the manager alive; a manager that is gone
  // and an unknown id both answer nullopt.
  company_lookup_ = companies::set_channel_workspace_lookup(root_, [self](std::string_view id) -> std::optional<std::string> {
    auto m = self.lock();
    if (!m) return std::nullopt;
    return m->with_store([&](const store::ChannelStore& s) -> std::optional<std::string> {
      auto ch = s.get(std::string(id));
      if (!ch) return std::nullopt;
      return ch->workspace;
    });
  });
}

void ConnectorManager::reload_connectors() {
  // The files are read into a separate map without the lock, so readers wait only for the swap. If
  // the folder cannot be opened, the registry becomes empty.
  std::map<std::string, ConnectorConfig> fresh;
  std::error_code ec;
  fs::directory_iterator it(root_ / "config" / "ai" / "connectors", ec);
  if (!ec)
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      if (!it->is_directory(dec)) continue;
      if (auto def = load_connector_config(it->path() / "connector.toml")) {
        std::string name = def->name;
        fresh.insert_or_assign(std::move(name), std::move(*def));
      }
    }
  std::lock_guard g(connectors_mu_);
  connectors_ = std::move(fresh);
}

std::optional<ConnectorConfig> ConnectorManager::get_connector(std::string_view name) const {
  std::lock_guard g(connectors_mu_);
  auto it = connectors_.find(std::string(name));
  if (it == connectors_.end()) return std::nullopt;
  // The copy is made under the lock and stays valid after a later reload.
  return it->second;
}

std::vector<ConnectorConfig> ConnectorManager::list_connectors() const {
  std::vector<ConnectorConfig> out;
  {
    std::lock_guard g(connectors_mu_);
    for (const auto& [name, def] : connectors_) out.push_back(def);
  }
  // The map's order is already ascending byte order of name.
  return out;
}

void ConnectorManager::publish_inbound(InboundMessage message) { (void)inbound_.send(std::move(message)); }

void ConnectorManager::publish_delete(std::string channel_id, std::string peer, std::vector<std::string> message_ids) {
  if (message_ids.empty()) return;
  (void)inbound_.send(InboundDeleted{std::move(channel_id), std::move(peer), std::move(message_ids)});
}

core::BroadcastReceiver<InboundEvent> ConnectorManager::subscribe_inbound() { return inbound_.subscribe(); }

app_state::Service registration(std::shared_ptr<ConnectorManager> manager) {
  std::weak_ptr<ConnectorManager> weak = manager;
  // The company of a channel follows the workspace this store holds for it.
  manager->answer_channel_companies(manager);
  auto s = app_state::Service::of(std::string(app_state::service_name::channels), manager);
  s.contribute = [weak](agent::runner::RunHooks& hooks) {
    if (weak.expired()) return;
    hooks.channel_catalog = [weak]() -> std::string {
      auto m = weak.lock();
      // The hook may run after the manager is gone, so it locks again and falls back to a
      // default-built store.
      if (!m) return channel_catalog_text(store::ChannelStore());
      return m->with_store([](const store::ChannelStore& st) { return channel_catalog_text(st); });
    };
  };
  return s;
}

std::shared_ptr<ConnectorManager> of(const app_state::Services& services) {
  return services.get<ConnectorManager>(app_state::service_name::channels);
}

}  // namespace connectors::manager
