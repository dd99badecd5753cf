/*
 * Publishes a workflow with the facts its validation needs: it copies the staff names and channel
 * ids out of the running services, hands them to the store, and rebuilds the schedule once the new
 * version is written.
 */
#include "workflows/system/engine.hpp"

#include "api/providers/providers.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "staff/store.hpp"
#include "workflows/scheduler/refresh.hpp"
#include "workflows/store.hpp"

namespace workflows {

core::Result<std::string> WorkflowEngine::publish(app_state::AppState& app, const std::string& workspace,
                                                  const Workflow& wf) const {
  // Each store is locked alone, only for its list, and released before anything is written.
  std::vector<std::string> staff_names;
  // The cast gives null when the service is absent or of another type; validation then runs with
  // no staff names.
  if (auto staff = std::dynamic_pointer_cast<staff::StaffStore>(
          app.services.get<api::providers::StaffModels>(api::providers::kStaffService))) {
    std::lock_guard g(staff->mutex());
    for (const auto& m : staff->list_for(std::nullopt)) staff_names.push_back(m.name);
  }
  std::vector<std::string> channel_ids;
  if (auto channels = connectors::manager::of(app.services))
    channels->with_store([&](connectors::store::ChannelStore& s) {
      for (const auto& c : s.list()) channel_ids.push_back(c.id);
    });
  auto version = WorkflowStore(data_dir_).publish(workspace, wf, staff_names, channel_ids);
  // A refused publish leaves the jobs alone. refresh takes file_lock(), so callers must not hold
  // it.
  if (version.ok()) scheduler::refresh(data_dir_);
  return version;
}

}  // namespace workflows
