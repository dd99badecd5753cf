/*
 * Runs FsWatcher on real folders with real delays and checks the batches it hands to a callback;
 * the translation of inotify masks to JSON is tested apart, with hand-made masks. A Sink stores
 * the batches under a mutex, and tests wait for a total count before they read one. The delays
 * carry meaning: changes closer together than the quiet time fall into one batch, and a longer
 * sleep shows that no further batch follows.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "fs_watcher/watcher.hpp"
#include "test_support.hpp"

namespace fs_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens for appending, so repeated writes to one name make the file grow. The stream is closed at
// the end of the statement.
void write(const fs::path& p, std::string_view text = "x") {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// Collects the emitted batches.
struct Sink {
  // Guards batches and at, which are filled together, so an index names the same batch in both.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> batches;
  std::vector<std::chrono::steady_clock::time_point> at;
  // The callback keeps a plain pointer to this Sink, which therefore has to outlive the watcher.
  // WatchTest holds the Sink as a member, while each watcher is local to a test body and is
  // destroyed first.
  std::function<void(const Json&)> fn() {
    return [this](const Json& j) {
      std::lock_guard g(mu);
      batches.push_back(j);
      at.push_back(std::chrono::steady_clock::now());
      cv.notify_all();
    };
  }
  // n is the total since the Sink was created, not the number of further batches. Returns false
  // when the time runs out.
  bool wait_for_count(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit * testing_support::kTimeScale, [&] { return batches.size() >= n; });
  }
  // Returns a copy, so nothing refers into the vector once the lock is released. at() throws if
  // the batch has not arrived.
  Json get(size_t i) {
    std::lock_guard g(mu);
    return batches.at(i);
  }
  size_t count() {
    std::lock_guard g(mu);
    return batches.size();
  }
};

TEST(EventToJson, KindsAndPaths) {
  // r is the folder as the events name it, and d is the form that replaces it in the output.
  const std::string r = "/real/root", d = "/shown";
  auto j = [&](uint32_t mask, std::string p) {
    auto e = event_to_json(classify(mask, std::move(p)), r, d);
    return e ? e->dump() : std::string("none");
  };
  EXPECT_EQ(j(IN_CREATE, "/real/root/a.txt"), R"({"kind":"created","paths":["/shown/a.txt"]})");
  EXPECT_EQ(j(IN_MODIFY, "/real/root/a"), R"({"kind":"modified","paths":["/shown/a"]})");
  EXPECT_EQ(j(IN_ATTRIB, "/real/root"), R"({"kind":"modified","paths":["/shown/"]})");
  EXPECT_EQ(j(IN_MOVED_FROM, "/real/root/x"), R"({"kind":"renamed","paths":["/shown/x"]})");
  EXPECT_EQ(j(IN_DELETE, "/real/root/x"), R"({"kind":"removed","paths":["/shown/x"]})");
  // A path that already lies under the shown root passes through unchanged.
  EXPECT_EQ(j(IN_DELETE, "/shown/sub/x"), R"({"kind":"removed","paths":["/shown/sub/x"]})");
  for (uint32_t access : {IN_ACCESS, IN_OPEN, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE}) EXPECT_EQ(j(access, "/real/root/a"), "none");
  // The root has to match as a whole path component: "/real/rootless" begins with the same letters
  // but is another folder, so its event is dropped.
  EXPECT_EQ(j(IN_CREATE, "/real/rootless/a"), "none");
  EXPECT_EQ(j(IN_CREATE, "/elsewhere/a"), "none");
}

struct WatchTest : testing_support::DataDirTest {
  Sink sink;
  fs::path root() const { return dir() / "w"; }
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories(root());
  }
};

TEST_F(WatchTest, BurstIsOneEventAndReadsGiveNothing) {
  FsWatcher w(sink.fn());
  ASSERT_EQ(w.watch(root().string()).value(), true);
  for (const char* n : {"a", "b", "c"}) {
    write(root() / n);
    // Shorter than the quiet time, so each write extends the same batch. The longer sleep after
    // the first batch gives a wrongly split second one time to show up.
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sink.wait_for_count(1));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(sink.count(), 1u);
  const Json b = sink.get(0);
  EXPECT_EQ(b["root"], root().string());
  std::vector<std::string> created;
  // Writing a new file can raise other kinds besides "created", so only those are picked; their
  // order follows the writes.
  for (const auto& e : b["events"])
    if (e["kind"] == "created") created.push_back(e["paths"][0]);
  EXPECT_EQ(created, (std::vector<std::string>{(root() / "a").string(), (root() / "b").string(), (root() / "c").string()}));
  // Reading files produces nothing.
  for (int i = 0; i < 3; ++i) {
    std::ifstream in(root() / "a");
    std::string s;
    in >> s;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink.count(), 1u);
  // A change of the root itself is reported as the root followed by "/".
  ::chmod(root().c_str(), 0750);
  ASSERT_TRUE(sink.wait_for_count(2));
  const Json expected = {{"kind", "modified"}, {"paths", Json::array({root().string() + "/"})}};
  EXPECT_EQ(sink.get(1)["events"][0], expected);
}

TEST_F(WatchTest, LaterFoldersLinkedRootsAndUnwatch) {
  fs::create_symlink(root(), dir() / "link");
  FsWatcher w(sink.fn());
  ASSERT_EQ(w.watch((dir() / "link").string()).value(), true);
  EXPECT_EQ(w.watch(root().string()).value(), false);  // the same folder: one root, two holds
  // Roots are counted by canonical path, which is why the link and the real folder share one
  // entry.
  EXPECT_EQ(w.roots().at(fs::canonical(root()).string()), 2u);
  fs::create_directories(root() / "later");
  // Gives the watcher time to notice the new folder before a file appears in it.
  std::this_thread::sleep_for(50ms);
  write(root() / "later" / "f.txt");
  ASSERT_TRUE(sink.wait_for_count(1));
  const std::string text = sink.get(0).dump();
  // Batches use the name given by the first watch call, here the link, although the folder was
  // also watched by its real path.
  EXPECT_EQ(sink.get(0)["root"], (dir() / "link").string());
  EXPECT_NE(text.find((dir() / "link" / "later" / "f.txt").string()), std::string::npos) << text;
  // The last unwatch still delivers what is pending, then nothing more comes.
  w.unwatch(root().string());
  write(root() / "pending.txt");
  // Long enough for the event to be read, but shorter than the quiet time, so the batch is still
  // pending when the last hold is released.
  std::this_thread::sleep_for(50ms);
  w.unwatch((dir() / "link").string());
  EXPECT_TRUE(w.roots().empty());
  // Checked without waiting: the pending batch has to be delivered before unwatch returns.
  ASSERT_EQ(sink.count(), 2u);
  EXPECT_NE(sink.get(1).dump().find("pending.txt"), std::string::npos);
  write(root() / "after.txt");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sink.count(), 2u);
  auto missing = w.watch((dir() / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "watcher subscribe failed: No such file or directory (os error 2)");
}

// A log appended every 100 ms never goes quiet: a batch still leaves at least every 2 s.
TEST_F(WatchTest, SteadyWritesStillEmitWithinTheLongestWait) {
  FsWatcher w(sink.fn());
  ASSERT_TRUE(w.watch(root().string()).ok());
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 5s) {
    write(root() / "app.log", "line\n");
    std::this_thread::sleep_for(100ms);
  }
  w.unwatch(root().string());
  ASSERT_GE(sink.count(), 2u);
  // The first gap is measured from the start of the writes, the later ones from batch to batch.
  auto prev = start;
  // `at` is read directly below, so the lock is held for the whole loop. count() takes the same
  // mutex and must not be called while it is held.
  std::lock_guard g(sink.mu);
  for (size_t i = 0; i + 1 < sink.at.size(); ++i) {  // the last batch is the unwatch's
    // Leaves 200 ms of slack over the 2 s limit, scaled for slow machines.
    EXPECT_LE(sink.at[i] - prev, 2200ms * testing_support::kTimeScale) << i;
    prev = sink.at[i];
  }
}

TEST_F(WatchTest, BigBatchesAreCut) {
  FsWatcher w(sink.fn(), core::system_clock(), Limits{300ms, 2000ms, 5});
  ASSERT_TRUE(w.watch(root().string()).ok());
  for (int i = 0; i < 12; ++i) write(root() / ("f" + std::to_string(i)));
  // With at most 5 events in a batch, twelve new files need at least three: 5 + 5 + 2.
  ASSERT_TRUE(sink.wait_for_count(3));
  EXPECT_EQ(sink.get(0)["events"].size(), 5u);
}

}  // namespace
}  // namespace fs_watcher
