#include "skills/embedded/registry.hpp"

#include <algorithm>
#include <mutex>

#include "core/unicode.hpp"
#include "skills/types.hpp"

namespace skills::embedded {

namespace fs = std::filesystem;

std::vector<std::string> endpoint_names(const types::Skill& skill) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(skill.dir / "server" / "endpoints", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".js") continue;
    names.push_back(core::text::repair_utf8(p.stem().native()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void with_registry(const std::function<void(Registry&)>& op) {
  std::lock_guard g(registry_mu());
  op(registry());
}

std::optional<std::string> running_url(const std::string& name) {
  std::lock_guard g(registry_mu());
  auto it = registry().find(name);
  if (it == registry().end() || !it->second.alive || !it->second.alive()) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(it->second.port);
}

void stop(const std::string& name) {
  std::function<void()> abort;
  {
    std::lock_guard g(registry_mu());
    auto it = registry().find(name);
    if (it == registry().end()) return;
    abort = std::move(it->second.abort);
    registry().erase(it);
  }
  if (abort) abort();
}

core::Result<std::string> start(const types::Skill& skill) {
  if (auto url = running_url(skill.name)) return *url;
  // The endpoint server itself (listener, health and call routes) joins with the endpoint
  // events and WebSocket sessions; until then no built-in server can run.
  return core::fail(kBuiltinUnavailable);
}

}  // namespace skills::embedded
