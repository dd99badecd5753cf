#include "backend_log/backend_error.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <regex>
#include <thread>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class BackendErrorTest : public testing_support::DataDirTest {
 protected:
  fs::path log() const { return dir() / "backend-error.log"; }
};

TEST_F(BackendErrorTest, RecordsInMemoryAndAppendsTimestampedLines) {
  backend_log::set_backend_error("first");
  backend_log::set_backend_error("second\nline");
  EXPECT_EQ(*backend_log::backend_error(), "second\nline");
  std::string text = read_file(log());
  std::regex form(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] first\n\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] second\nline\n)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(BackendErrorTest, LogIsEmptiedOnlyWhenOverTheLimit) {
  write_file(log(), std::string(backend_log::kBackendLogLimit, 'a'));
  backend_log::set_backend_error("kept");
  EXPECT_GT(fs::file_size(log()), backend_log::kBackendLogLimit);  // exactly at the limit: appended

  write_file(log(), std::string(backend_log::kBackendLogLimit + 1, 'a'));
  backend_log::set_backend_error("fresh");
  std::string text = read_file(log());
  EXPECT_EQ(text.find('a'), std::string::npos);
  EXPECT_NE(text.find("] fresh\n"), std::string::npos);
}

TEST_F(BackendErrorTest, UnwritableDirectoryKeepsTheMemoryRecord) {
  ::setenv("TOLVANE_DATA_DIR", (dir() / "missing" / "deeper").c_str(), 1);
  backend_log::set_backend_error("only in memory");
  EXPECT_EQ(*backend_log::backend_error(), "only in memory");
  EXPECT_FALSE(fs::exists(dir() / "missing"));
}

TEST_F(BackendErrorTest, CrashOnANamedThreadIsRecorded) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's data directory
  EXPECT_DEATH(
      {
        backend_log::install_panic_recorder();
        std::thread t([] {
          pthread_setname_np(pthread_self(), "worker-7");
          throw std::runtime_error("index out of range");
        });
        t.join();
      },
      "");
  std::string text = read_file(log());
  EXPECT_NE(text.find("Panic on thread 'worker-7' at "), std::string::npos) << text;
  EXPECT_NE(text.find(": index out of range\n"), std::string::npos) << text;
}

TEST_F(BackendErrorTest, FatalSignalOnAnUnnamedThreadIsRecordedAndMainThreadIsNot) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's data directory
  EXPECT_DEATH(
      {
        backend_log::install_panic_recorder();
        std::thread t([] { ::raise(SIGSEGV); });
        t.join();
      },
      "");
  std::string text = read_file(log());
  EXPECT_NE(text.find("Panic on thread '<unnamed>' at "), std::string::npos) << text;
  EXPECT_NE(text.find("fatal signal 11"), std::string::npos) << text;

  fs::remove(log());
  EXPECT_DEATH(
      {
        backend_log::install_panic_recorder();
        std::abort();
      },
      "");
  EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
