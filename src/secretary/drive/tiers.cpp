/*
 * Wraps the adapter and network modules so that a caller sees plain outcomes: an answer, or
 * nothing when the tier did not serve the action. A capture is started before the driver works and
 * distilled once afterwards, and the resulting fingerprint is what replay_fingerprint takes.
 */
#include "secretary/drive/tiers.hpp"

#include "core/clock.hpp"
#include "secretary/adapter/dispatch.hpp"
#include "secretary/network/records.hpp"

namespace secretary::drive::tiers {

SkillAnswer dispatch_skill_interface(app_state::AppState& state, const std::shared_ptr<cdp::CdpBackend>& backend,
                                     const webapp::WebApp& app, const std::string& interface_name,
                                     const core::json::Json& args) {
  auto outcome = adapter::dispatch_skill_interface(state, backend, app, interface_name, args);
  // Two layers are unpacked: an empty outer value means not handled, and the result inside it
  // separates done from failed.
  if (!outcome) return SkillAnswer{};
  if (*outcome) return SkillAnswer{SkillAnswer::Kind::Done, **outcome};
  return SkillAnswer{SkillAnswer::Kind::Failed, outcome->error().message};
}

std::optional<std::string> replay_fingerprint(cdp::CdpBackend& backend, const network::NetworkFingerprint& fingerprint,
                                              const ArgPairs& pairs) {
  auto req = network::render_request(fingerprint, pairs);
  if (!req) return std::nullopt;
  auto answer = network::replay_in_page(backend, *req);
  // A replay that ran but whose answer does not fit the fingerprint counts the same as one that
  // never ran.
  if (!answer || !network::fingerprint_matches(fingerprint, answer->first, answer->second)) return std::nullopt;
  return "done via network replay (" + fingerprint.method + " " + fingerprint.url_template + ")";
}

std::optional<Capture> Capture::start(cdp::CdpBackend& backend) {
  auto c = network::NetworkCapture::start(*backend.session());
  if (!c) return std::nullopt;
  return Capture(std::move(*c));
}

std::optional<network::NetworkFingerprint> Capture::finish_and_distill(const ArgPairs& pairs) {
  // Empty after an earlier finish or stop, so a second call gives nothing.
  if (!capture_) return std::nullopt;
  // The page's last requests still arrive after the driver's done.
  core::system_clock()->sleep_for(std::chrono::milliseconds(150));
  auto records = std::move(*capture_).finish();
  // Moving from the optional's content leaves the optional engaged, so it has to be cleared by
  // hand.
  capture_.reset();
  return network::distill_fingerprint(records, pairs);
}

void Capture::stop() { capture_.reset(); }

}  // namespace secretary::drive::tiers
