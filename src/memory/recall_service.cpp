/*
 * Answers a run's memory requests by building a MemoryService from its channel or workspace on
 * each call, then turning the entries into scored preview lines or one fallback text. The data
 * directory is the only state kept between calls. registration shares one RecallService and gives
 * each run hooks that call back into it.
 */
#include "memory/recall_service.hpp"

#include <memory>

#include "agent/runner/types.hpp"
#include "app_state/services.hpp"

namespace memory {

MemoryService RecallService::scope(const std::optional<std::string>& channel,
                                   const std::optional<std::string>& workspace) const {
  // An empty string counts as not given: channel "" with workspace "/w" falls through to the
  // workspace.
  if (channel && !channel->empty()) return MemoryService::for_channel(data_dir_, *channel);
  if (workspace && !workspace->empty()) return MemoryService::for_workspace(data_dir_, std::filesystem::path(*workspace));
  return MemoryService::for_workspace(data_dir_, std::nullopt);
}

std::vector<RecallLine> RecallService::search(const std::optional<std::string>& channel,
                                              const std::optional<std::string>& workspace, const std::string& query,
                                              size_t limit) const {
  std::vector<RecallLine> out;
  for (const auto& [e, score] : scope(channel, workspace).search(query, limit))
    out.push_back({e.kind, e.preview(), score});
  return out;
}

std::string RecallService::fallback(const std::optional<std::string>& channel,
                                    const std::optional<std::string>& workspace, size_t count, size_t max_chars,
                                    bool skip_profile) const {
  return recall_fallback(scope(channel, workspace).list(), count, max_chars, skip_profile);
}

app_state::Service registration(const std::filesystem::path& data_dir) {
  auto recall = std::make_shared<RecallService>(data_dir);
  auto s = app_state::Service::of(std::string(app_state::service_name::memory), recall);
  // The contribution keeps only a weak pointer, so it does not by itself keep the recall service
  // alive; once the service is gone it leaves the hooks as they were.
  std::weak_ptr<RecallService> weak = recall;
  s.contribute = [weak](agent::runner::RunHooks& hooks) {
    auto r = weak.lock();
    if (!r) return;
    // The hook owns a strong pointer, so a run that already has its hooks can go on recalling even
    // if the registration is dropped.
    hooks.memory_search = [r](const std::optional<std::string>& channel, const std::optional<std::string>& workspace,
                              const std::string& query, size_t limit) {
      std::vector<agent::runner::RecallHit> hits;
      for (auto& line : r->search(channel, workspace, query, limit))
        hits.push_back({std::move(line.kind), std::move(line.preview), line.score});
      return hits;
    };
    hooks.memory_fallback = [r](const std::optional<std::string>& channel, const std::optional<std::string>& workspace,
                                size_t count, size_t max_chars, bool skip_profile) {
      return r->fallback(channel, workspace, count, max_chars, skip_profile);
    };
  };
  return s;
}

}  // namespace memory
