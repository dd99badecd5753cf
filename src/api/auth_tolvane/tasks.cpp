// The maker-account tasks: each runs on a thread of its own, grouped by application state.
// The first task of a state registers a "maker-account-tasks" service there whose stop
// requests every running task to end (their requests are cancelled) and joins them; no task
// starts for that state afterwards. Finished threads are joined when the next task starts.
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <thread>

#include "api/auth_tolvane/auth_tolvane.hpp"
#include "app_state/owned_tasks.hpp"

namespace api::auth_tolvane {

namespace {

constexpr std::string_view kTaskService = "maker-account-tasks";

// Never destroyed: a task may still be finishing while static destructors run.
app_state::OwnedTasks& owner() {
  static auto* o = new app_state::OwnedTasks(std::string(kTaskService), true);
  return *o;
}

}  // namespace

void start_task(const ApiState& st, std::function<void(std::stop_token)> job) { owner().start(st.app, std::move(job)); }

bool wait_tasks_idle(const app_state::AppState& app, std::chrono::milliseconds limit) {
  return owner().wait_idle(&app, limit);
}

}  // namespace api::auth_tolvane
