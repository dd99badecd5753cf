/*
 * Keeps the host in the service registry under one name: registration casts its const away, and
 * the lookup by the same name and type returns it const.
 */
#include "workflows/engine/runtime/node_host.hpp"

#include "app_state/app_state.hpp"

namespace workflows::engine {

core::Status install_node_host(app_state::AppState& app, std::shared_ptr<const NodeHost> host) {
  return app.services.add(app_state::Service::of<NodeHost>(std::string(kNodeHostService), std::const_pointer_cast<NodeHost>(std::move(host))));
}

std::shared_ptr<const NodeHost> node_host(app_state::AppState& app) {
  return app.services.get<NodeHost>(kNodeHostService);
}

}  // namespace workflows::engine
