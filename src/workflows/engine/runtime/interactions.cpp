#include "workflows/engine/runtime/interactions.hpp"

namespace workflows::engine {

std::vector<Json> run_node_interactions(app_state::AppState&, const std::string&, const std::string&,
                                        const Node& node, ContextBag&, uint64_t) {
  std::vector<Json> out;
  for (const auto& i : node.interactions) {
    if (!i.enabled) continue;
    Json outcome = Json::object();
    outcome["ok"] = false;
    outcome["kind"] = i.kind;
    outcome["error"] = kNoInteractions;
    out.push_back(std::move(outcome));
  }
  return out;
}

}  // namespace workflows::engine
