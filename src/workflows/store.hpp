// The workflow store over the data directory: drafts and the one published version of each
// workflow per workspace under config/ai/workflows, and the files of its runs under runs.
// A plain value with no cache and no lock: every call reads or writes the disk, each file is
// replaced whole. Readers treat a missing, unreadable or malformed file as absent.
//
// Workspace, workflow and run ids each name one path part: an id that is empty, "." or ".."
// or holds "/" names nothing (readers answer absent, writers fail with kBadId's sentence).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/run.hpp"

namespace workflows {

// True when `id` can stand as one file or folder name of the store.
bool is_path_part(std::string_view id);

// The whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

class WorkflowStore {
 public:
  explicit WorkflowStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path workflows_dir() const { return root_ / "config" / "ai" / "workflows"; }
  // config/ai/workflows/<workspace>/.published (nothing is created).
  std::filesystem::path published_dir(const std::string& workspace) const;

  core::Status save_draft(const std::string& workspace, const Workflow& wf) const;
  std::optional<Workflow> get_draft(const std::string& workspace, const std::string& id) const;
  // Removes draft and published version, forgets the parked runs and rebuilds the schedule.
  core::Status delete_draft(const std::string& workspace, const std::string& id) const;
  // The `disabled` flag in the draft and in the published document (version and time kept).
  core::Status set_disabled(const std::string& workspace, const std::string& id, bool disabled) const;
  // Validates, then writes a new published version; the version id, or the problems joined
  // by "; " (nothing written).
  core::Result<std::string> publish(const std::string& workspace, const Workflow& wf,
                                    const std::vector<std::string>& staff_names,
                                    const std::vector<std::string>& channel_ids) const;
  std::optional<Published> get_published(const std::string& workspace, const std::string& id) const;
  // Every published workflow of every workspace, in the file system's listing order.
  std::vector<std::pair<std::string, Published>> all_published() const;
  // The workspace of the first published copy with that id, else of the first readable draft.
  std::optional<std::string> find_owner_workspace(const std::string& id) const;

  // ---- run files ----
  std::filesystem::path runs_dir(const std::string& workflow_id) const { return root_ / "runs" / workflow_id; }
  // Appends the index line and writes the initial run record.
  core::Status begin_run(const Workflow& wf, const std::string& run_id, const std::string& started_at,
                         const std::string& trigger_kind) const;
  // Saves the run record (every save of a run, not only the last).
  void finish_run(const engine::Run& run) const;
  std::optional<engine::Run> get_run(const std::string& workflow_id, const std::string& run_id) const;
  // The runs known only from the index (oldest line first), then the run files by descending
  // name; raw JSON, each run once, its file winning over its index lines.
  std::vector<Json> list_runs(const std::string& workflow_id) const;
  void write_report(const std::string& workflow_id, const std::string& run_id, const std::string& text) const;
  // Runs whose record still says "running" when no manager runs them any more (the manager
  // stopped or crashed mid-run) end as errors with `reason`, finished at `finished_at`;
  // parked runs ("waiting") are left alone. The number of runs ended.
  size_t end_interrupted_runs(const std::string& finished_at, const std::string& reason) const;
  std::string get_report(const std::string& workflow_id, const std::string& run_id) const;

 private:
  std::filesystem::path root_;
};

}  // namespace workflows
