// The parallel loop and the listing that uses it for large folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/dir_signature.hpp"
#include "core/parallel.hpp"
#include "core/tempfile.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ParallelFor, EveryNumberOnceAndNothingAfterTheReturn) {
  for (size_t n : {0u, 1u, 2u, 7u, 5000u}) {
    std::vector<std::atomic<int>> hits(n);
    core::parallel_for(n, [&](size_t i) { hits[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
  }
  // A loop asked to use one thread runs on the caller alone, in order; one asked for the
  // whole machine still takes every number once.
  std::vector<size_t> order;
  core::parallel_for(50, [&](size_t i) { order.push_back(i); }, 1);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  ASSERT_EQ(order.size(), 50u);
  std::vector<std::atomic<int>> wide(3000);
  core::parallel_for(wide.size(), [&](size_t i) { wide[i].fetch_add(1); }, core::machine_threads());
  for (auto& h : wide) ASSERT_EQ(h.load(), 1);
  // Loops inside loops finish too: the caller always works on its own loop.
  std::atomic<int> inner{0};
  core::parallel_for(16, [&](size_t) { core::parallel_for(16, [&](size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 256);
}

// A short list stays on the caller, in order; a long one still takes every number once.
TEST(ParallelFor, ManyRunsAShortListOnTheCaller) {
  std::vector<size_t> order;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  core::parallel_for_many(100, [&](size_t i) {
    order.push_back(i);
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  ASSERT_EQ(order.size(), 100u);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(elsewhere);
  std::vector<std::atomic<int>> hits(2000);
  core::parallel_for_many(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

// A folder past the size read by several threads lists what one read would: every regular
// file with its time, no folder, link or special file, repaired names, sorted.
TEST(DirSignature, LargeFolderListsEveryRegularFileWithItsTime) {
  auto dir = core::TempDir::create("sig-");
  ASSERT_TRUE(dir.ok());
  const fs::path d = dir->path();
  core::DirSignature expected;
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::ofstream(d / name) << i;
    const auto t = std::chrono::sys_seconds{std::chrono::seconds{1'600'000'000 + i}};
    fs::last_write_time(d / name, fs::file_time_type::clock::from_sys(t));
    expected[name] = 1'600'000'000 + i;
  }
  std::ofstream(d / "bad\xff") << "x";
  fs::last_write_time(d / "bad\xff",
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{5}}));
  expected["bad\uFFFD"] = 5;
  fs::create_directory(d / "sub");
  fs::create_symlink(d / "f1", d / "link");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(core::dir_signature(d.string()), expected);
}

}  // namespace
