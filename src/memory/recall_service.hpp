// The long-term memory of agent runs: ranked recall of a run's scope into its prompt and
// the fallback text when ranking finds nothing. Registered once with the application's
// services, which hands both hooks to every run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "memory/service.hpp"

namespace app_state { struct Service; }

namespace memory {

struct RecallLine {
  std::string kind;
  std::string preview;
  float score = 0;
};

class RecallService {
 public:
  explicit RecallService(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The service of a run's scope: its channel when given, else its working folder, else
  // the default company.
  MemoryService scope(const std::optional<std::string>& channel, const std::optional<std::string>& workspace) const;
  std::vector<RecallLine> search(const std::optional<std::string>& channel,
                                 const std::optional<std::string>& workspace, const std::string& query,
                                 size_t limit) const;
  std::string fallback(const std::optional<std::string>& channel, const std::optional<std::string>& workspace,
                       size_t count, size_t max_chars, bool skip_profile) const;

 private:
  std::filesystem::path data_dir_;
};

// The registration of the recall service of a data directory, under the name "memory",
// whose contribution fills a run's memory hooks.
app_state::Service registration(const std::filesystem::path& data_dir);

}  // namespace memory
