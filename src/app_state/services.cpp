/*
 * Keeps the registrations in a vector whose order decides both how hooks are chained and how
 * services are stopped. Callbacks are copied under `mu_` and run after its release, so they can
 * call back into `add` or `find` without deadlock.
 */
#include "app_state/services.hpp"

#include <cstdio>
#include <exception>

namespace app_state {

core::Status Services::add(Service s) {
  if (s.name.empty()) return core::fail("a service needs a name");
  std::lock_guard g(mu_);
  if (stopping_) return core::fail("the services are being stopped; " + s.name + " was not registered");
  for (const auto& e : entries_)
    if (e.name == s.name) return core::fail("a service named " + s.name + " is already registered");
  entries_.push_back(std::move(s));
  return {};
}

std::shared_ptr<void> Services::find(std::string_view name, const void* type) const {
  std::lock_guard g(mu_);
  // Names are unique, so the first match settles it; a different type tag gives null, which keeps
  // `get` from casting to the wrong type.
  for (const auto& e : entries_)
    if (e.name == name) return e.type == type ? e.object : nullptr;
  return nullptr;
}

void Services::contribute(agent::runner::RunHooks& hooks) const {
  std::vector<std::function<void(agent::runner::RunHooks&)>> parts;
  {
    std::lock_guard g(mu_);
    for (const auto& e : entries_)
      if (e.contribute) parts.push_back(e.contribute);
  }
  for (const auto& part : parts) part(hooks);
}

void Services::stop_all() {
  // Taken before `mu_` and held while the stops run, so a stop function must not call stop_all
  // itself.
  std::lock_guard stopping(stop_mu_);
  std::vector<std::pair<std::string, std::function<void()>>> stops;
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (const auto& e : entries_)
      if (e.stop) stops.emplace_back(e.name, e.stop);
  }
  // Registered as mcp, skills, plugins, they stop as plugins, skills, mcp.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    try {
      it->second();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "TolVane: stopping %s failed: %s\n", it->first.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "TolVane: stopping %s failed\n", it->first.c_str());
    }
  }
}

}  // namespace app_state
