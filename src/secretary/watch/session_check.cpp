/*
 * Decides across several watcher passes whether an app's session has ended. Each pass makes one
 * home check, and logged-out answers add up in a count the caller keeps. At the threshold the page
 * is reloaded, checked repeatedly and finally put to the judge; doubt at those stages clears the
 * count and lets the watcher go on.
 */
#include "secretary/watch/session_check.hpp"

#include "secretary/cdp_login.hpp"

namespace secretary::daemon {

using core::json::Json;
using namespace std::chrono_literals;

HomeVerdict verdict_of_home_report(const core::Result<Json>& report) {
  if (!report || !report->is_object()) return HomeVerdict::Inconclusive;
  auto in = report->find("loggedIn");
  if (in != report->end() && in->is_boolean() && in->get<bool>()) return HomeVerdict::SignedIn;
  auto form = report->find("loginForm");
  if (form != report->end() && form->is_boolean() && form->get<bool>()) return HomeVerdict::LoggedOut;
  return HomeVerdict::Inconclusive;
}

HomeVerdict classify_home_check(cdp::CdpBackend& backend) {
  return verdict_of_home_report(cdp_login::home_check_json(backend));
}

HomeVerdict wait_home_verdict(const std::function<HomeVerdict()>& home_check, core::Clock& clock,
                              std::stop_token stop) {
  int logged_out = 0;
  for (int attempt = 0; attempt < kRecheckAttempts; ++attempt) {
    // The wait comes before each check, giving a page that was just reloaded a second to settle.
    if (!clock.sleep_for(1s, stop)) return HomeVerdict::Inconclusive;
    switch (home_check()) {
      case HomeVerdict::SignedIn: return HomeVerdict::SignedIn;
      case HomeVerdict::LoggedOut:
        // Logged-out answers need not be consecutive: logged out, inconclusive, logged out, logged
        // out ends at the fourth check.
        if (++logged_out >= kRecheckLoggedOutNeeded) return HomeVerdict::LoggedOut;
        break;
      case HomeVerdict::Inconclusive: break;
    }
  }
  return HomeVerdict::Inconclusive;
}

HomeVerdict wait_home_verdict(cdp::CdpBackend& backend, core::Clock& clock, std::stop_token stop) {
  return wait_home_verdict([&] { return classify_home_check(backend); }, clock, std::move(stop));
}

SessionOutcome session_check(uint32_t& logged_out_count, const SessionCheckIo& io) {
  switch (io.home_check()) {
    case HomeVerdict::SignedIn:
      logged_out_count = 0;
      return SessionOutcome::Continue;
    case HomeVerdict::LoggedOut:
      // Stops at the maximum, since wrapping to 0 would start the staging over.
      if (logged_out_count < UINT32_MAX) ++logged_out_count;
      if (logged_out_count < kPassesBeforeRecheck) return SessionOutcome::Continue;
      break;
    case HomeVerdict::Inconclusive:
      // An inconclusive pass neither adds nor clears: logged out, inconclusive, logged out reaches
      // 2 and starts the recheck.
      if (logged_out_count < kPassesBeforeRecheck) return SessionOutcome::Continue;
      break;
  }
  if (io.reload) io.reload();
  const HomeVerdict recheck = wait_home_verdict(io.home_check, *io.clock, io.stop);
  if (recheck != HomeVerdict::LoggedOut) {
    logged_out_count = 0;
    return SessionOutcome::Continue;
  }
  // Without a judge the session counts as signed in, so the home checks alone cannot end it.
  auto judged = io.judge ? io.judge() : core::Result<bool>(true);
  if (!judged || *judged) {
    logged_out_count = 0;
    return SessionOutcome::Continue;
  }
  return SessionOutcome::LoggedOut;
}

}  // namespace secretary::daemon
