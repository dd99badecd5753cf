/*
 * Drives the choice of backend and the exit clean-up through structs of callbacks that record
 * instead of acting. Fake supplies the answers and keeps the calls and printed lines; a test sets
 * its fields, passes ops() to ask_separate_manager or settle_backend, then compares what was
 * recorded, order included. The lifecycle tests work the same way with ExitOps, and with a lambda
 * over a map in place of the environment.
 */
#include "desktop/backend.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/lifecycle.hpp"

namespace {

using namespace desktop;

struct Fake {
  std::map<std::string, std::string> env;
  bool ensure_answer = true;
  std::vector<bool> probes;  // answers of successive probes (last one repeats)
  bool stale = false;
  bool claim = true;
  std::vector<std::string> calls, out, err;

  // The callbacks hold a pointer to this Fake, so it must outlive the returned ops; fields changed
  // after the call still take effect.
  BackendOps ops() {
    BackendOps o;
    o.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.ensure_manager = [this] {
      calls.push_back("ensure");
      return ensure_answer;
    };
    o.probe_manager = [this] {
      calls.push_back("probe");
      bool v = probes.empty() ? false : probes.front();
      // The last answer is kept: {true, false} gives true, then false for every later probe, while
      // an empty list gives false from the start.
      if (probes.size() > 1) probes.erase(probes.begin());
      return v;
    };
    // Not recorded in calls, so the expected sequences below do not show when staleness is asked.
    o.manager_is_stale = [this] { return stale; };
    o.stop_manager = [this] { calls.push_back("stop"); };
    o.claim_lock = [this] {
      calls.push_back("claim");
      return claim;
    };
    o.take_manager_role = [this] { calls.push_back("role"); };
    o.start_embedded_server = [this] { calls.push_back("serve"); };
    o.out_line = [this](const std::string& s) { out.push_back(s); };
    o.err_line = [this](const std::string& s) { err.push_back(s); };
    return o;
  }
};

TEST(Backend, SeparateManagerOnlyForExactlyOneWithoutNoDaemon) {
  struct Case {
    std::map<std::string, std::string> env;
    bool wanted;
  };
  // The value is compared untrimmed, so " 1" and "11" do not count, and TOLVANE_NO_DAEMON vetoes
  // by being set, even to an empty string.
  const Case cases[] = {
      {{{"TOLVANE_USE_DAEMON", "1"}}, true},
      {{{"TOLVANE_USE_DAEMON", "1"}, {"TOLVANE_NO_DAEMON", ""}}, false},
      {{{"TOLVANE_USE_DAEMON", " 1"}}, false},
      {{{"TOLVANE_USE_DAEMON", "1 "}}, false},
      {{{"TOLVANE_USE_DAEMON", "yes"}}, false},
      {{{"TOLVANE_USE_DAEMON", "11"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Fake f;
    f.env = c.env;
    EXPECT_EQ(ask_separate_manager(f.ops()), c.wanted);
    // A refusal comes from the environment alone: ensure_manager must not run then.
    EXPECT_EQ(f.calls, c.wanted ? std::vector<std::string>{"ensure"} : std::vector<std::string>{});
  }
}

TEST(Backend, NothingOnThePortEmbedsTheServerAndClaimsTheLock) {
  Fake f;
  auto c = settle_backend(false, f.ops());
  EXPECT_EQ(c.backend, Backend::Embedded);
  EXPECT_TRUE(c.claimed_lock);
  // The port is probed twice before the role is taken, and the lock is claimed before the server
  // starts.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"probe", "probe", "role", "claim", "serve"}));
  EXPECT_TRUE(f.out.empty());
  EXPECT_TRUE(f.err.empty());
}

TEST(Backend, RefusedClaimStillServesButLeavesTheLockAlone) {
  Fake f;
  f.claim = false;
  auto c = settle_backend(false, f.ops());
  EXPECT_EQ(c.backend, Backend::Embedded);
  EXPECT_FALSE(c.claimed_lock);
}

TEST(Backend, CurrentManagerIsAttachedOlderOneReplaced) {
  Fake cur;
  cur.probes = {true};
  auto c = settle_backend(false, cur.ops());
  EXPECT_EQ(c.backend, Backend::Attached);
  EXPECT_FALSE(c.claimed_lock);
  EXPECT_TRUE(cur.out.empty());
  EXPECT_EQ(cur.err, std::vector<std::string>{
                         "TolVane manager already owns :8090 — attaching to it instead of starting an embedded server."});

  Fake old;
  // The first probe finds a manager; the one after the stop finds none, which lets the embedded
  // server start.
  old.probes = {true, false};
  old.stale = true;
  auto c2 = settle_backend(false, old.ops());
  EXPECT_EQ(c2.backend, Backend::Embedded);
  EXPECT_EQ(old.out, std::vector<std::string>{
                         "TolVane manager on :8090 is an older build — replacing it with the embedded manager."});
  EXPECT_TRUE(old.err.empty());
  EXPECT_EQ(old.calls, (std::vector<std::string>{"probe", "stop", "probe", "role", "claim", "serve"}));

  Fake sep;
  // The true argument settles it at once: none of the recorded callbacks may run, not even a
  // probe.
  auto c3 = settle_backend(true, sep.ops());
  EXPECT_EQ(c3.backend, Backend::Separate);
  EXPECT_TRUE(sep.calls.empty());
}

TEST(Lifecycle, ExitCleanUpOrderAndLockOwnership) {
  std::vector<std::string> seen;
  ExitOps ops;
  ops.shutdown_skills = [&] { seen.push_back("skills"); };
  ops.shutdown_plugins = [&] { seen.push_back("plugins"); };
  ops.stop_manager = [&] { seen.push_back("stop"); };
  ops.close_secretary_browsers = [&] { seen.push_back("browsers"); };
  ops.remove_own_lock = [&] { seen.push_back("lock"); };
  // The first flag wins: with it set, stop_manager runs in place of closing the browsers and
  // removing the lock, although the second flag is true as well.
  desktop_exit_cleanup(true, true, ops);
  EXPECT_EQ(seen, (std::vector<std::string>{"skills", "plugins", "stop"}));
  seen.clear();
  desktop_exit_cleanup(false, true, ops);
  EXPECT_EQ(seen, (std::vector<std::string>{"skills", "plugins", "browsers", "lock"}));
  seen.clear();
  desktop_exit_cleanup(false, false, ops);  // attached: the other manager's lock stays
  EXPECT_EQ(seen, (std::vector<std::string>{"skills", "plugins", "browsers"}));
}

TEST(Lifecycle, WebDriverIsOffUnlessAskedFor) {
  auto with = [](std::map<std::string, std::string> env) {
    return webdriver_setting([env](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_FALSE(with({}).enabled);
  EXPECT_FALSE(with({{"TOLVANE_WEBDRIVER_PORT", "5000"}}).enabled);
  auto on = with({{"TOLVANE_WEBDRIVER", "1"}, {"TOLVANE_WEBDRIVER_PORT", "+5000"}});
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.port, 5000);
  // A port out of range falls back to 4445: 70000 is above 65535 and -1 is below zero.
  EXPECT_EQ(with({{"TOLVANE_WEBDRIVER", "true"}, {"TOLVANE_WEBDRIVER_PORT", "70000"}}).port, 4445);
  EXPECT_EQ(with({{"TOLVANE_WEBDRIVER", "1"}, {"TOLVANE_WEBDRIVER_PORT", "-1"}}).port, 4445);
}

}  // namespace
