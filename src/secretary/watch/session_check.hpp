// The watcher's staged test of a signed-in session: a cheap page-side home check must say
// "logged out" in two passes with no signed-in verdict between them, then three times within
// a fresh page load, and the session judge (the model) must agree, before the application is
// taken as logged out. A model failure never logs an application out.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"

namespace secretary::daemon {

enum class HomeVerdict { SignedIn, LoggedOut, Inconclusive };

// The verdict of a home-check report: `loggedIn` true is signed in, else `loginForm` true is
// logged out; anything else, a failed script or a non-JSON answer included, is inconclusive.
HomeVerdict verdict_of_home_report(const core::Result<core::json::Json>& report);
HomeVerdict classify_home_check(cdp::CdpBackend& backend);

inline constexpr int kRecheckAttempts = 15;
inline constexpr int kRecheckLoggedOutNeeded = 3;
inline constexpr uint32_t kPassesBeforeRecheck = 2;

// Up to 15 home checks one second apart: the first signed-in verdict, the third logged-out
// one, or inconclusive after the 15th. A stop ends the waits with inconclusive.
HomeVerdict wait_home_verdict(const std::function<HomeVerdict()>& home_check, core::Clock& clock,
                              std::stop_token stop = {});
HomeVerdict wait_home_verdict(cdp::CdpBackend& backend, core::Clock& clock, std::stop_token stop = {});

enum class SessionOutcome { Continue, LoggedOut };

// What the check of one pass runs.
struct SessionCheckIo {
  std::function<HomeVerdict()> home_check;
  // Loads the app's address again before the recheck (the watcher marks the pass fresh).
  std::function<void()> reload;
  // The session judge: signed in, not signed in, or an error (counted as signed in).
  std::function<core::Result<bool>()> judge;
  core::Clock* clock = nullptr;
  std::stop_token stop;
};

// The check of one pass over the watcher's logged-out count (kept between passes).
SessionOutcome session_check(uint32_t& logged_out_count, const SessionCheckIo& io);

}  // namespace secretary::daemon
