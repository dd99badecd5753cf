/*
 * Tests how a watcher decides that its login is gone. A logged-out verdict is counted over passes;
 * the second one triggers a page reload and a longer recheck, and only if that agrees is a model
 * asked to judge. A signed-in recheck, an unclear one or a failing model leads to Continue and
 * sets the count back to zero. Scripted verdicts and a clock that does not really sleep let the
 * whole path run at once.
 */
#include "secretary/watch/session_check.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace {

using secretary::daemon::HomeVerdict;
using secretary::daemon::SessionOutcome;
constexpr auto S = HomeVerdict::SignedIn;
constexpr auto L = HomeVerdict::LoggedOut;
constexpr auto I = HomeVerdict::Inconclusive;

// A clock whose sleeps pass at once (the recheck's one-second waits).
class InstantClock final : public core::Clock {
 public:
  time_point now() const override { return t_; }
  // Jumps to the deadline instead of blocking, and never moves the time backwards. It then returns
  // the predicate's value, as a real wait does on timeout.
  bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token stop,
                  time_point deadline, const std::function<bool()>& pred) override {
    if (deadline > t_) t_ = deadline;
    (void)stop;
    return pred();
  }
  mutable time_point t_{};
};

// Supplies scripted answers and counts the calls. The callbacks and the clock pointer refer to
// this object, so it must outlive each io() made from it.
struct Script {
  std::deque<HomeVerdict> checks;
  int home_calls = 0, reloads = 0, judge_calls = 0;
  core::Result<bool> judge = false;
  InstantClock clock;
  secretary::daemon::SessionCheckIo io() {
    secretary::daemon::SessionCheckIo io;
    io.home_check = [this] {
      ++home_calls;
      if (checks.empty()) return I;
      auto v = checks.front();
      checks.pop_front();
      return v;
    };
    io.reload = [this] { ++reloads; };
    io.judge = [this] {
      ++judge_calls;
      return judge;
    };
    io.clock = &clock;
    return io;
  }
};

TEST(SessionCheck, PassCountsAndRecheck) {
  // Trace of the second case: the count goes to 1, stays 1 on the inconclusive pass, then reaches
  // 2. That brings one reload, three logged-out checks and one call to the judge, whose false
  // confirms the logout.
  struct Case {
    const char* name;
    std::vector<HomeVerdict> first;    // the first home check of each pass
    std::vector<HomeVerdict> recheck;  // the recheck's checks (inconclusive when exhausted)
    core::Result<bool> judge;
    SessionOutcome last;
    uint32_t count_after;
    int reloads;
    int judged;
  } cases[] = {
      {"logged out then signed in", {L, S}, {}, false, SessionOutcome::Continue, 0, 0, 0},
      {"logged out, inconclusive, logged out", {L, I, L}, {L, L, L}, false, SessionOutcome::LoggedOut, 2, 1, 1},
      {"recheck signed in", {L, L}, {L, S}, false, SessionOutcome::Continue, 0, 1, 0},
      {"recheck two logged out then inconclusive", {L, L}, {L, L}, false, SessionOutcome::Continue, 0, 1, 0},
      {"judge says signed in", {L, L}, {L, I, L, L}, true, SessionOutcome::Continue, 0, 1, 1},
      {"model failure never logs out", {L, L}, {L, L, L}, core::fail("model down"), SessionOutcome::Continue, 0, 1, 1},
      {"judge agrees", {L, L}, {L, L, L}, false, SessionOutcome::LoggedOut, 2, 1, 1},
  };
  for (const auto& c : cases) {
    Script s;
    s.judge = c.judge;
    uint32_t count = 0;
    SessionOutcome out = SessionOutcome::Continue;
    for (size_t i = 0; i < c.first.size(); ++i) {
      // The assignment throws away verdicts left from the pass before. The recheck's verdicts are
      // added only for the last pass, the one that can reach the recheck.
      s.checks = {c.first[i]};
      if (i + 1 == c.first.size()) s.checks.insert(s.checks.end(), c.recheck.begin(), c.recheck.end());
      out = secretary::daemon::session_check(count, s.io());
      if (i == 1 && c.first[0] == L && c.first[1] == I) {
        EXPECT_EQ(count, 1u) << c.name;
      }
    }
    EXPECT_EQ(out, c.last) << c.name;
    EXPECT_EQ(count, c.count_after) << c.name;
    EXPECT_EQ(s.reloads, c.reloads) << c.name;
    EXPECT_EQ(s.judge_calls, c.judged) << c.name;
  }
}

TEST(SessionCheck, RecheckTriesFifteenTimesAndStopsAtSignedIn) {
  Script s;
  EXPECT_EQ(secretary::daemon::wait_home_verdict(s.io().home_check, s.clock), I);
  EXPECT_EQ(s.home_calls, 15);
  Script t;
  // The third check is signed in and ends the wait, so the three logged-out verdicts behind it are
  // not read.
  t.checks = {I, I, S, L, L, L};
  EXPECT_EQ(secretary::daemon::wait_home_verdict(t.io().home_check, t.clock), S);
  EXPECT_EQ(t.home_calls, 3);
  Script u;
  // Three logged-out verdicts settle it and need not be consecutive: they come at checks 1, 3 and
  // 6, so the wait ends after six calls.
  u.checks = {L, I, L, I, I, L};
  EXPECT_EQ(secretary::daemon::wait_home_verdict(u.io().home_check, u.clock), L);
  EXPECT_EQ(u.home_calls, 6);
}

TEST(SessionCheck, HomeReportVerdicts) {
  using core::json::Json;
  auto v = [](core::Result<Json> r) { return secretary::daemon::verdict_of_home_report(r); };
  // A logged-in sign outweighs a visible login form.
  EXPECT_EQ(v(Json{{"loggedIn", true}, {"loginForm", true}}), S);
  EXPECT_EQ(v(Json{{"loggedIn", false}, {"loginForm", true}}), L);
  EXPECT_EQ(v(Json{{"loginForm", false}}), I);
  // Only a real boolean counts; the string "yes" is no evidence of a login form.
  EXPECT_EQ(v(Json{{"loginForm", "yes"}}), I);
  // A failed evaluation says nothing about the session, so it must not count towards a logout.
  EXPECT_EQ(v(core::fail("JS evaluation failed: gone")), I);
  EXPECT_EQ(v(Json("text")), I);
}

}  // namespace
