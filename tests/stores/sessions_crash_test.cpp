#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process.hpp"
#include "sessions_fixture.hpp"

using namespace sessions_test;

namespace {
// Name and inode of every file in the folder: a change means some file was (re)written.
std::map<std::string, ino_t> snapshot(const fs::path& dir) {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) out[e.path().filename().string()] = st.st_ino;
  }
  return out;
}
}  // namespace

// A writer killed with SIGKILL at any moment leaves every session file with either its old
// or its new complete content, never a torn one.
TEST_F(SessionStoreTest, KilledWriterNeverLeavesATornFile) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 15000);
  int checked = 0;
  for (int round = 0; round < 40; ++round) {
    core::process::Options opts;
    opts.argv = {SESSION_SAVE_LOOP, sdir().string()};
    opts.out = core::process::Stdio::Null;
    opts.err = core::process::Stdio::Null;
    auto before = snapshot(sdir());
    auto child = core::process::spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().message;
    // Let the writer get past its start (slow under sanitizers) so each kill lands while it saves.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (snapshot(sdir()) == before && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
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
  EXPECT_GE(all[0].message_count, 20u) << "the writers barely wrote";
  for (const auto& name : folder_names()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
}

// A session made for a key is bound on disk before its file appears, so a process killed
// between the two writes never leaves a session no key leads to (the next start would make
// a second session for the same key beside it).
TEST_F(SessionStoreTest, KeyBindingReachesTheDiskBeforeTheSessionFile) {
  for (const std::string key : {"group:crash", "staff:desk:telegram:peer1"}) {
    SCOPED_TRACE(key);
    SessionStore store = open();
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, sdir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    auto [session, created] = store.get_or_create_session(key, "", "");
    ASSERT_TRUE(created);

    // The names written in the folder, in the order they were completed.
    std::vector<std::string> order;
    alignas(struct inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0) order.emplace_back(ev->name);
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    ::close(fd);
    auto keys_at = std::find(order.begin(), order.end(), "session_keys.json");
    auto file_at = std::find(order.begin(), order.end(), session.id + ".json");
    ASSERT_NE(keys_at, order.end());
    ASSERT_NE(file_at, order.end());
    EXPECT_LT(keys_at - order.begin(), file_at - order.begin());
  }
}
