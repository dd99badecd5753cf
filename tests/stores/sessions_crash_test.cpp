#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "core/process.hpp"
#include "sessions_fixture.hpp"

using namespace sessions_test;

// A writer killed with SIGKILL at any moment leaves every session file with either its old
// or its new complete content, never a torn one.
TEST_F(SessionStoreTest, KilledWriterNeverLeavesATornFile) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(2000, 25000);
  int checked = 0;
  for (int round = 0; round < 40; ++round) {
    core::process::Options opts;
    opts.argv = {SESSION_SAVE_LOOP, sdir().string()};
    opts.out = core::process::Stdio::Null;
    opts.err = core::process::Stdio::Null;
    auto child = core::process::spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().message;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child->kill_group(SIGKILL);
    auto st = child->wait();
    ASSERT_EQ(st.signal, SIGKILL) << "the writer ended on its own: " << st.describe();

    for (const auto& e : fs::directory_iterator(sdir())) {
      if (e.path().extension() != ".json") continue;
      std::string text = testing_support::read_file(e.path());
      auto v = core::json::parse(text);
      ASSERT_TRUE(v.ok()) << e.path() << " round " << round << ": " << v.error().message;
      if (e.path().filename() == "session_keys.json") continue;
      ASSERT_TRUE(models::Session::from_json((*v)["session"]).ok()) << e.path();
      ASSERT_TRUE(v->contains("todos")) << e.path();
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
  // The store opens over what the killed writers left, with one session and its binding.
  SessionStore store = open();
  auto all = store.list_sessions("");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].message_count, store.get_messages(all[0].id).size());
  EXPECT_GT(all[0].message_count, 40u) << "the writers barely wrote";
  for (const auto& name : folder_names()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
}
