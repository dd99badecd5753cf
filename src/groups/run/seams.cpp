/*
 * Passes two requests of the room interactions on to whoever carries them out and returns the
 * answer unchanged.
 */
#include "groups/run/seams.hpp"

#include "app_state/app_state.hpp"
#include "tools/channel_seams.hpp"
#include "workflows/system/engine.hpp"

namespace groups::run {

// The workspace is not passed on: the delivery gets only channel, peer and text.
core::Result<std::string> send_on_channel(app_state::AppState& app, const std::string&, const std::string& channel,
                                          const std::string& to, const std::string& text) {
  // The channel runtimes register the delivery; a process without them cannot send.
  auto delivery = app.services.get<tools::ChannelDelivery>(tools::seam_name::channel_delivery);
  // The error comes back before anything is sent and names the channel.
  if (!delivery)
    return core::fail("channel '" + channel + "' cannot send: sending on channels is not available in this build");
  return delivery->send(channel, to, text);
}

core::Result<std::string> run_workflow(const api::ApiState& st, const std::string& workspace,
                                       const std::string& workflow_id, const std::string& trigger,
                                       const core::json::Json& payload) {
  // The engine object is built for this one call, so it carries nothing over between runs.
  return workflows::WorkflowEngine(st.app->data_dir()).run_triggered(*st.app, workspace, workflow_id, trigger, payload);
}

}  // namespace groups::run
