/*
 * Gives workflow nodes three calls into higher layers: a staff turn, a room post and a routine
 * run. The callbacks share one stored copy of the API state, and each call first turns its weak
 * reference into a strong one, or fails with the shutdown message.
 */
#include "app/workflow_node_host.hpp"

#include <cstdio>

#include "api/routines/routines.hpp"
#include "groups/out.hpp"
#include "staff/run/run.hpp"
#include "workflows/engine/runtime/node_host.hpp"

namespace app {

namespace {

// A copy of the HTTP layer's state whose application state is taken back for each call.
struct HostState {
  api::ApiState base;
  std::weak_ptr<app_state::AppState> app;

  // The returned copy owns the application state, so it stays alive until the caller drops the
  // copy, even if shutdown begins during the call.
  std::optional<api::ApiState> get() const {
    auto a = app.lock();
    if (!a) return std::nullopt;
    api::ApiState s = base;
    s.app = std::move(a);
    return s;
  }
};

constexpr const char* kGone = "the application is shutting down";

}  // namespace

void install_workflow_node_host(const api::ApiState& st) {
  auto state = std::make_shared<HostState>(HostState{st, st.app});
  // The weak reference was taken from `st` above, so the copy's strong one can go. Left in place,
  // it would form a cycle: the state holds the host, whose callbacks hold the state.
  state->base.app.reset();
  auto host = std::make_shared<workflows::engine::NodeHost>();
  host->staff_turn = [state](const staff::Staff& member, const std::string& workspace, const std::string& key,
                             const std::string& prompt) -> core::Result<std::pair<std::string, std::string>> {
    auto s = state->get();
    if (!s) return core::fail(kGone);
    return staff::run::run_turn_sync_with_sid(*s, member, workspace, key, prompt, std::nullopt);
  };
  host->post_message = [state](const std::string& group, const std::string& role, const std::string& author,
                               const std::string& content, core::json::Json meta) -> core::Status {
    auto s = state->get();
    if (!s) return core::fail(kGone);
    auto posted = groups::out::post_message(*s, group, role, author, content, std::move(meta));
    // Only success or the error goes back to the node; the posted message itself is dropped.
    if (!posted.ok()) return posted.error();
    return {};
  };
  host->run_routine = [state](const std::string& id) -> core::Result<std::string> {
    auto s = state->get();
    if (!s) return core::fail(kGone);
    return api::routines::run_by_id(*s, id, false);
  };
  if (auto r = workflows::engine::install_node_host(*st.app, std::move(host)); !r.ok())
    std::fprintf(stderr, "[workflows] node host not installed: %s\n", r.error().message.c_str());
}

}  // namespace app
