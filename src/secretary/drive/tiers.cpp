#include "secretary/drive/tiers.hpp"

namespace secretary::drive::tiers {

// The adapter runtime is not part of this build: no skill tier applies.
SkillAnswer dispatch_skill_interface(app_state::AppState&, cdp::CdpBackend&, const webapp::WebApp&,
                                     const std::string&, const core::json::Json&) {
  return SkillAnswer{};
}

// Without the in-page replay no learnt request is tried.
std::optional<std::string> replay_fingerprint(cdp::CdpBackend&, const network::NetworkFingerprint&, const ArgPairs&) {
  return std::nullopt;
}

// Without the network recorder no capture starts, so nothing is distilled.
std::optional<Capture> Capture::start(cdp::CdpBackend&) { return std::nullopt; }

std::optional<network::NetworkFingerprint> Capture::finish_and_distill(const std::vector<webapp::WebAppArg>&,
                                                                       const ArgPairs&) {
  return std::nullopt;
}

void Capture::stop() {}

}  // namespace secretary::drive::tiers
