// The registry of running services: registration and typed lookup, the contributions to a
// run's hooks, the stops at shutdown, and registrations that arrive while runs read it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent/runner/types.hpp"
#include "app_state/services.hpp"

namespace {

using app_state::Service;
using app_state::Services;

struct Widget {
  int n = 0;
};
struct Gadget {
  int n = 0;
};

// A service whose only contribution is a persona hint that appends `tag` to the hint set by
// the services registered before it.
Service chaining(std::string name, std::string tag) {
  Service s;
  s.name = std::move(name);
  s.contribute = [tag](agent::runner::RunHooks& h) {
    auto before = h.persona_hint;
    h.persona_hint = [before, tag](const std::string& company) {
      return (before ? before(company) : std::string()) + tag;
    };
  };
  return s;
}

TEST(Services, RegistrationsAndTypedLookup) {
  Services reg;
  auto w = std::make_shared<Widget>(Widget{7});
  ASSERT_TRUE(reg.add(Service::of("widget", w)).ok());
  EXPECT_EQ(reg.get<Widget>("widget"), w);
  EXPECT_EQ(reg.get<Gadget>("widget"), nullptr);  // registered as another type
  EXPECT_EQ(reg.get<Widget>("gadget"), nullptr);  // not registered

  // Refused: no name, a name taken (the first registration stays).
  auto refused = reg.add(Service::of("", std::make_shared<Widget>()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "a service needs a name");
  refused = reg.add(Service::of("widget", std::make_shared<Gadget>()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "a service named widget is already registered");
  EXPECT_EQ(reg.get<Widget>("widget")->n, 7);
}

TEST(Services, ContributionsApplyInOrderOfRegistration) {
  Services reg;
  agent::runner::RunHooks empty;
  reg.contribute(empty);
  EXPECT_FALSE(empty.persona_hint);  // nothing registered: the hook stays absent

  ASSERT_TRUE(reg.add(chaining("a", "A")).ok());
  ASSERT_TRUE(reg.add(Service::of("no-hooks", std::make_shared<Widget>())).ok());
  ASSERT_TRUE(reg.add(chaining("b", "B")).ok());
  agent::runner::RunHooks hooks;
  reg.contribute(hooks);
  ASSERT_TRUE(hooks.persona_hint);
  EXPECT_EQ(hooks.persona_hint("c"), "AB");
}

TEST(Services, StopsRunOnceNewestFirstAndEndRegistration) {
  Services reg;
  std::vector<std::string> stopped;
  for (const char* name : {"plugins", "broken", "quiet", "skills"}) {
    Service s;
    s.name = name;
    if (std::string(name) == "broken") {
      s.stop = [&] {
        stopped.push_back("broken");
        throw std::runtime_error("child did not answer");
      };
    } else if (std::string(name) != "quiet") {
      s.stop = [&stopped, n = std::string(name)] { stopped.push_back(n); };
    }
    ASSERT_TRUE(reg.add(std::move(s)).ok());
  }
  testing::internal::CaptureStderr();
  reg.stop_all();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TolVane: stopping broken failed: child did not answer\n");
  EXPECT_EQ(stopped, (std::vector<std::string>{"skills", "broken", "plugins"}));

  reg.stop_all();  // a second shutdown request stops nothing again
  EXPECT_EQ(stopped.size(), 3u);
  Service late;
  late.name = "late";
  late.stop = [&] { stopped.push_back("late"); };
  auto refused = reg.add(std::move(late));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the services are being stopped; late was not registered");
}

TEST(Services, ConcurrentStopsRunEachStopOnce) {
  Services reg;
  std::atomic<int> calls{0};
  for (int i = 0; i < 8; ++i) {
    Service s;
    s.name = "s" + std::to_string(i);
    s.stop = [&] { ++calls; };
    ASSERT_TRUE(reg.add(std::move(s)).ok());
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] {
      reg.stop_all();
      // Whichever caller returns, every stop has run by then.
      EXPECT_EQ(calls.load(), 8);
    });
  }
  EXPECT_EQ(calls.load(), 8);
}

// Runs read the registry while services join: each run sees the services of some moment, in
// their order, and a contribution may look the registry up itself.
TEST(Services, RegistrationWhileRunsRead) {
  Services reg;
  ASSERT_TRUE(reg.add(Service::of("widget", std::make_shared<Widget>(Widget{1}))).ok());
  constexpr int kServices = 200;
  std::string all;
  for (int i = 0; i < kServices; ++i) all += std::to_string(i) + ",";

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> bad;
  std::mutex bad_mu;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) readers.emplace_back([&] {
    while (!done.load() || reads.load() < 8) {
      agent::runner::RunHooks hooks;
      reg.contribute(hooks);
      std::string seen = hooks.persona_hint ? hooks.persona_hint("c") : "";
      if (!all.starts_with(seen)) {
        std::lock_guard g(bad_mu);
        bad.push_back(seen);
      }
      ++reads;
    }
  });
  for (int i = 0; i < kServices; ++i) {
    Service s = chaining("svc" + std::to_string(i), std::to_string(i) + ",");
    auto chain = s.contribute;
    s.contribute = [&reg, chain](agent::runner::RunHooks& h) {
      if (reg.get<Widget>("widget")) chain(h);
    };
    ASSERT_TRUE(reg.add(std::move(s)).ok());
  }
  done = true;
  readers.clear();
  EXPECT_TRUE(bad.empty()) << bad.front();
  agent::runner::RunHooks hooks;
  reg.contribute(hooks);
  EXPECT_EQ(hooks.persona_hint("c"), all);
}

}  // namespace
