// Reading an open file whole: the stated size is a hint, never a limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/read_to_end.hpp"
#include "core/tempfile.hpp"

namespace {

std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A regular file comes back whole whether its size is told exactly, told too small (it grew
// since its metadata was read), or not told at; an empty file gives an empty text.
TEST(ReadToEnd, TheWholeFileWhateverSizeWasTold) {
  const std::string content = bytes_of(100'000);
  auto f = core::TempFile::create("rte-");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all(content).ok());
  for (std::optional<uint64_t> told : {std::optional<uint64_t>(content.size()), std::optional<uint64_t>(0),
                                       std::optional<uint64_t>(10), std::optional<uint64_t>()}) {
    ASSERT_EQ(::lseek(f->fd(), 0, SEEK_SET), 0);
    auto got = core::read_to_end(f->fd(), told);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, content) << (told ? std::to_string(*told) : "no size");
  }
  EXPECT_EQ(core::read_file(f->path()), content);
  auto empty = core::TempFile::create("rte-");
  ASSERT_TRUE(empty.ok());
  auto none = core::read_to_end(empty->fd(), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

// Without a size a pipe is read to its writer's end; a descriptor or a path that cannot be
// read gives none.
TEST(ReadToEnd, APipeToItsEndAndAFailedReadIsNone) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string content = bytes_of(200'000);
  std::thread writer([&] {
    (void)core::write_fd_all(p[1], content);
    ::close(p[1]);
  });
  auto got = core::read_to_end(p[0], std::nullopt);
  writer.join();
  ::close(p[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, content);

  auto f = core::TempFile::create("rte-");
  ASSERT_TRUE(f.ok());
  const int write_only = ::open(f->path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  EXPECT_FALSE(core::read_to_end(write_only, 0).has_value());
  ::close(write_only);
  // A path that names no file, or a folder, gives none.
  EXPECT_FALSE(core::read_file(f->path().string() + "-missing").has_value());
  EXPECT_FALSE(core::read_file(f->path().parent_path()).has_value());
}

}  // namespace
