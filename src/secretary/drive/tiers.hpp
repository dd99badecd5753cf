// The faster ways a learnt action is served before the page driver: the web-app skill's
// interface tiers (the adapter runtime's dispatch), the replay of the action's learnt request
// inside the page, and the network capture that learns a fresh request while the driver runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/network/capture.hpp"
#include "secretary/webapp.hpp"

namespace secretary::drive::tiers {

using ArgPairs = std::vector<std::pair<std::string, std::string>>;

// The skill interface's answer: done with a text, failed with a text, or not handled.
struct SkillAnswer {
  enum class Kind { Done, Failed, NotHandled } kind = Kind::NotHandled;
  std::string text;
};
SkillAnswer dispatch_skill_interface(app_state::AppState& state, const std::shared_ptr<cdp::CdpBackend>& backend,
                                     const webapp::WebApp& app, const std::string& interface_name,
                                     const core::json::Json& args);

// The success text "done via network replay (METHOD URL)" when the action's fingerprint,
// rendered with the pairs and replayed in the page, gave an answer that fits; else nothing.
std::optional<std::string> replay_fingerprint(cdp::CdpBackend& backend, const network::NetworkFingerprint& fingerprint,
                                              const ArgPairs& pairs);

// A running recorder of the page's own requests.
class Capture {
 public:
  // Nothing when the browser has no DevTools client.
  static std::optional<Capture> start(cdp::CdpBackend& backend);
  // The request template distilled from what was captured, or nothing.
  std::optional<network::NetworkFingerprint> finish_and_distill(const ArgPairs& pairs);
  // Ends the recorder without reading it.
  void stop();

 private:
  explicit Capture(network::NetworkCapture c) : capture_(std::move(c)) {}
  std::optional<network::NetworkCapture> capture_;
};

}  // namespace secretary::drive::tiers
