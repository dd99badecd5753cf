#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "core/background.hpp"
#include "core/blocking_pool.hpp"

using namespace std::chrono_literals;

TEST(Background, JoinAllWaitsForRunningTasksAndTheirCaptures) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto held = std::make_shared<int>(7);
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    core::background::spawn([open, held, &finished] {
      open.wait();
      finished.fetch_add(1);
    });
  EXPECT_EQ(core::background::running(), 3u);
  // Still blocked: the wait gives up and says so.
  EXPECT_FALSE(core::background::join_all(30ms));
  EXPECT_EQ(finished.load(), 0);

  gate->set_value();
  ASSERT_TRUE(core::background::join_all(10s));
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(core::background::running(), 0u);
  // Every copy the tasks captured is gone once they count as joined.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Background, AThrowingTaskEndsOnlyItself) {
  std::atomic<bool> other_ran{false};
  core::background::spawn([] { throw std::runtime_error("boom"); });
  core::background::spawn([&] { other_ran = true; });
  ASSERT_TRUE(core::background::join_all(10s));
  EXPECT_TRUE(other_ran.load());
  // Finished threads are reaped by the next spawn as well as by join_all.
  for (int i = 0; i < 50; ++i) core::background::spawn([] {});
  ASSERT_TRUE(core::background::join_all(10s));
  EXPECT_EQ(core::background::running(), 0u);
}

TEST(BlockingPool, ShutDownJoinsIdleThreadsAtOnceAndBusyOnesAfterTheirTask) {
  using clock = std::chrono::steady_clock;
  // A few threads that are idle now (they would otherwise wait ten seconds for work).
  for (int i = 0; i < 4; ++i) ASSERT_EQ(*core::blocking::run([] { return std::string("x"); }), "x");
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  std::atomic<bool> finished{false};
  core::blocking::spawn([open, &finished] {
    open.wait();
    finished = true;
  });
  auto began = clock::now();
  EXPECT_FALSE(core::blocking::shut_down(50ms));  // the busy one is still running
  EXPECT_FALSE(finished.load());
  gate->set_value();
  EXPECT_TRUE(core::blocking::shut_down(10s));
  EXPECT_TRUE(finished.load());
  EXPECT_LT(clock::now() - began, 5s);
  // Work handed over afterwards still runs.
  EXPECT_EQ(*core::blocking::run([] { return std::string("after"); }), "after");
  EXPECT_TRUE(core::blocking::shut_down(10s));
}
