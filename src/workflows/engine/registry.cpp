/*
 * Gives each run a shared cancellation flag and lets a conversation raise the flags of the runs
 * bound to it. Register a run before binding it: an id bound while unregistered is dropped when
 * another run registers. finish leaves the binding lists alone, so stale ids stay until the next
 * register_run or a cancel_convo that comes across them.
 */
#include "workflows/engine/registry.hpp"

#include <algorithm>

namespace workflows::engine {

namespace {

// Keeps only the ids that `running` holds.
void prune(std::vector<std::string>& ids, const std::map<std::string, CancelFlag>& running) {
  std::erase_if(ids, [&](const std::string& id) { return !running.contains(id); });
}

}  // namespace

CancelFlag RunRegistry::register_run(const std::string& run_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard running(running_mu_);
  running_.insert_or_assign(run_id, flag);
  std::lock_guard bindings(bindings_mu_);
  // Runs after the insertion, so the new run's own id survives if it is already bound.
  for (auto& [key, ids] : bindings_) prune(ids, running_);
  return flag;
}

void RunRegistry::bind(const std::string& channel, const std::string& peer, const std::string& run_id) {
  if (channel.empty() || peer.empty()) return;
  std::lock_guard g(bindings_mu_);
  auto& ids = bindings_[convo_key(channel, peer)];
  if (std::find(ids.begin(), ids.end(), run_id) == ids.end()) ids.push_back(run_id);
}

// The holder's flag stays valid, because ownership is shared.
void RunRegistry::finish(const std::string& run_id) {
  std::lock_guard g(running_mu_);
  running_.erase(run_id);
}

size_t RunRegistry::cancel_convo(const std::string& channel, const std::string& peer) {
  const std::string key = convo_key(channel, peer);
  // Copied so that the bindings lock is released before the running lock is taken; holding both
  // here would reverse the lock order.
  std::vector<std::string> ids;
  {
    std::lock_guard g(bindings_mu_);
    if (auto it = bindings_.find(key); it != bindings_.end()) ids = it->second;
  }
  size_t count = 0;
  {
    std::lock_guard g(running_mu_);
    for (const auto& id : ids)
      if (auto it = running_.find(id); it != running_.end()) {
        it->second->store(true);
        ++count;
      }
  }
  // Some bound runs have finished: with three bound and two flagged, the third id is pruned.
  if (count < ids.size()) {
    std::lock_guard running(running_mu_);
    std::lock_guard bindings(bindings_mu_);
    if (auto it = bindings_.find(key); it != bindings_.end()) prune(it->second, running_);
  }
  return count;
}

bool RunRegistry::is_running(const std::string& run_id) const {
  std::lock_guard g(running_mu_);
  return running_.contains(run_id);
}

std::vector<std::string> RunRegistry::bound(const std::string& channel, const std::string& peer) const {
  std::lock_guard g(bindings_mu_);
  auto it = bindings_.find(convo_key(channel, peer));
  return it == bindings_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace workflows::engine
