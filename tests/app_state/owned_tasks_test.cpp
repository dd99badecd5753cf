// Tasks owned per application state when a task holds the last reference to its state: the
// state's destructor runs on the task's own thread and stops that state's tasks, which must
// not join the thread it runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app_state/app_state.hpp"
#include "app_state/owned_tasks.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

class OwnedTasksTest : public testing_support::DataDirTest {};

TEST_F(OwnedTasksTest, ATaskDroppingTheLastReferenceToItsStateEndsCleanly) {
  app_state::OwnedTasks tasks("test-tasks", false);
  auto app = app_state::AppState::new_in_dir(dir());
  const void* key = app.get();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ran{false};
  tasks.start(app, [app, released, &ran](std::stop_token) {
    released.wait();
    ran = true;
  });
  app.reset();  // the task now holds the only reference
  release.set_value();
  EXPECT_TRUE(tasks.wait_idle(key, 10s * testing_support::kTimeScale));
  EXPECT_TRUE(ran);

  // The owner goes on serving other states, and joins the thread that stopped its own state.
  auto other = app_state::AppState::new_in_dir(dir());
  std::atomic<bool> second{false};
  tasks.start(other, [&second](std::stop_token) { second = true; });
  EXPECT_TRUE(tasks.wait_idle(other.get(), 10s * testing_support::kTimeScale));
  EXPECT_TRUE(second);
}

}  // namespace
