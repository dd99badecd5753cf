// The running services of a process (tool servers, plugins, skills, channels, memory, the
// Zaderurud, ...) in one registry. A subsystem adds itself once when it starts: its name, its
// own object, what it contributes to the hooks of an agent run and how it is stopped. Every
// agent run takes the hooks of all registered services when it begins; the shutdown paths
// stop the services newest first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

// The agent area depends on this one, so the hooks are only named here.
namespace agent::runner { struct RunHooks; }

// The managers of the subsystems that register themselves.
namespace mcp::manager { class McpManager; }
namespace skills { class SkillManager; }
namespace plugins::manager { class PluginManager; }
namespace secretary::manager { class SecretaryManager; }
namespace connectors::manager { class ConnectorManager; }
namespace connectors::pacer { class ConvoPacer; }
namespace input_rules { class DecisionTrail; }

namespace app_state {

// The names the subsystems register under, with the type of their object (declared below);
// their typed lookups use the same pairs, e.g.
//   app.services.get<plugins::manager::PluginManager>(service_name::plugins)
namespace service_name {
inline constexpr std::string_view mcp = "mcp";
inline constexpr std::string_view skills = "skills";
inline constexpr std::string_view plugins = "plugins";
inline constexpr std::string_view secretary = "secretary";
inline constexpr std::string_view channels = "channels";  // connectors::manager::ConnectorManager
inline constexpr std::string_view memory = "memory";  // memory::RecallService
inline constexpr std::string_view workspace_index = "workspace_index";  // workspace_index::IndexManager
inline constexpr std::string_view groups = "groups";  // tools::Groups: the store of rooms, its lock, the clock
inline constexpr std::string_view bridge = "bridge";  // bridge_entries::BridgeRegistry
inline constexpr std::string_view trail = "decision_trail";  // input_rules::DecisionTrail
inline constexpr std::string_view pacer = "pacer";  // connectors::pacer::ConvoPacer
}  // namespace service_name

namespace detail {
// One distinct address per type, also for types that are only declared here.
template <class T>
struct TypeTag {
  static constexpr char id = 0;
};
template <class T>
const void* type_tag() {
  return &TypeTag<std::remove_cv_t<T>>::id;
}
}  // namespace detail

// One registration.
struct Service {
  std::string name;
  std::shared_ptr<void> object;  // the subsystem's own object (may be empty)
  const void* type = nullptr;    // the type `object` points to (see `of`)
  // Adds this service's hooks to those of a run. It receives the hooks the services
  // registered before it have set, so a hook that is already set is extended by chaining it,
  // or replaced.
  std::function<void(agent::runner::RunHooks&)> contribute;
  // Ends what the service runs (child processes, servers); errors are its own to report.
  std::function<void()> stop;

  // A registration whose object can be looked up as a T.
  template <class T>
  static Service of(std::string name, std::shared_ptr<T> object) {
    Service s;
    s.name = std::move(name);
    s.type = detail::type_tag<T>();
    s.object = std::move(object);
    return s;
  }
};

class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Registers a service. Fails when the name is empty or taken, and once stop_all has begun
  // (the process is ending; the caller stops what it started itself).
  core::Status add(Service s);

  // The object registered under `name` when it was registered as a T; null otherwise.
  template <class T>
  std::shared_ptr<T> get(std::string_view name) const {
    return std::static_pointer_cast<T>(find(name, detail::type_tag<T>()));
  }

  // Lets every registered service contribute to `hooks`, in order of registration. The
  // contributions are taken under the lock and called outside it, so a service may look
  // others up from its contribution, and a registration never waits for a run.
  void contribute(agent::runner::RunHooks& hooks) const;

  // Stops the registered services newest first, once: a later caller (a second shutdown
  // request) waits until the stops underway are done and stops nothing again. A stop that
  // throws is reported on standard error and the others still run.
  void stop_all();

 private:
  std::shared_ptr<void> find(std::string_view name, const void* type) const;

  mutable std::mutex mu_;
  std::vector<Service> entries_;
  bool stopping_ = false;  // set by the first stop_all; no registration follows it
  std::mutex stop_mu_;  // held for the whole of stop_all
};

}  // namespace app_state
