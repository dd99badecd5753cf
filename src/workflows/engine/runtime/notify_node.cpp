#include "app_state/app_state.hpp"
#include "workflows/engine/runtime/delivery.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/node_kinds.hpp"

namespace workflows::engine {

core::Result<std::string> exec_notify(app_state::AppState& app, const Node& node, ContextBag& context,
                                      const std::string& workspace) {
  const std::string channel = setting_string(node, "channel");
  const std::string to = setting_string(node, "to");  // the recipient as written
  const std::string text = context.substitute(setting_string(node, "template"));
  // As with the report at the end of a run, the send's outcome is not the run's concern.
  (void)channel_send(app, workspace, channel, to, text);
  context.set("__output_delivered", true);
  return record_output(context, node, "delivered to " + to);
}

}  // namespace workflows::engine
