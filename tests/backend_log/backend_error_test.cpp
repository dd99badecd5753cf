/*
 * Checks the record of backend errors: the copy in memory, the stamped lines appended to a log in
 * the data directory, and the reports left by a crash. Ordinary errors are set in the test process
 * and read back from the file. Crashes run in a forked child that installs the recorder and dies,
 * after which the parent reads the log the child wrote. Two helpers cut the stack out of that text
 * and look for frames of this program. A crash on the main thread is reported on standard error
 * but leaves no log.
 */
#include "backend_log/backend_error.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>
#include <regex>
#include <sstream>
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

// The lines of a stack that follows `after` in `text`: "stack backtrace:", then frames as
// backtrace_symbols_fd writes them ("object(symbol+offset)[address]").
std::vector<std::string> stack_after(const std::string& text, const std::string& after) {
  // Empty both when the marker is missing and when the heading does not follow on the very next
  // line, so a size check on the result covers both.
  std::vector<std::string> frames;
  size_t at = text.find(after);
  if (at == std::string::npos) return frames;
  size_t nl = text.find('\n', at);
  if (nl == std::string::npos || text.compare(nl + 1, 17, "stack backtrace:\n") != 0) return frames;
  // The heading is 17 characters with its newline, and the text after it starts at nl + 1 + 17.
  std::istringstream in(text.substr(nl + 18));
  static const std::regex frame(R"(.*\(.*\) ?\[0x[0-9a-f]+\])");
  // Reading stops at the first line that is not a frame, so later records in the log are not
  // counted.
  for (std::string line; std::getline(in, line) && std::regex_match(line, frame);) frames.push_back(line);
  return frames;
}

// The opening bracket is part of the prefix, so another object whose path merely begins with this
// program's path does not match.
bool names_this_program(const std::vector<std::string>& frames) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const auto& f : frames)
    if (f.starts_with(self + "(")) return true;
  return false;
}

TEST_F(BackendErrorTest, RecordsInMemoryAndAppendsTimestampedLines) {
  backend_log::set_backend_error("first");
  backend_log::set_backend_error("second\nline");
  EXPECT_EQ(*backend_log::backend_error(), "second\nline");
  std::string text = read_file(log());
  // The message goes in as it is, so its second line has no stamp. regex_match must cover the
  // whole text, which rules out stray lines before, between or after the two records.
  std::regex form(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] first\n\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] second\nline\n)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

// The stamp is the local time of the moment written, in every time zone (the crash path
// shares the same clock arithmetic, which must not call the C library's time functions).
TEST_F(BackendErrorTest, StampsAreInLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may overwrite what saved points to.
  const std::string kept = saved ? saved : "";
  // In this notation the sign is reversed: XYZ-5:30 is five and a half hours ahead of UTC and
  // ABC+11 is eleven behind. The last zone has daylight saving from September to April, so it
  // spans the turn of the year.
  for (const char* zone : {"UTC0", "XYZ-5:30", "ABC+11", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // The file is compared as a whole, so the line of the previous zone has to go first.
    fs::remove(log());
    const time_t before = ::time(nullptr);
    backend_log::set_backend_error("zone");
    const time_t after = ::time(nullptr);
    auto stamp_of = [](time_t t) {
      tm parts{};
      ::localtime_r(&t, &parts);
      char buf[32];
      std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S] zone\n", &parts);
      return std::string(buf);
    };
    const std::string text = read_file(log());
    // The clock may tick over between the readings, so the stamp may match the second before the
    // write or the one after.
    EXPECT_TRUE(text == stamp_of(before) || text == stamp_of(after)) << zone << ": " << text;
  }
  if (saved) ::setenv("TZ", kept.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(BackendErrorTest, LogIsEmptiedOnlyWhenOverTheLimit) {
  write_file(log(), std::string(backend_log::kBackendLogLimit, 'a'));
  backend_log::set_backend_error("kept");
  EXPECT_GT(fs::file_size(log()), backend_log::kBackendLogLimit);  // exactly at the limit: appended

  // One byte over the limit is enough: the old content goes before the new line is written.
  // Neither the stamp nor "fresh" contains an 'a', so finding none proves it.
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
  // The missing folders are not created for the log; the error is kept in memory and the file
  // write is given up.
  EXPECT_FALSE(fs::exists(dir() / "missing"));
}

TEST_F(BackendErrorTest, CrashOnANamedThreadIsRecorded) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's data directory
  // The exception leaves the thread's function, which ends the process through std::terminate. The
  // empty pattern accepts whatever is printed, because this test judges the file.
  EXPECT_DEATH(
      {
        backend_log::install_panic_recorder();
        std::thread t([] {
          // Linux allows 15 characters in a thread name, so this one arrives uncut in the record.
          pthread_setname_np(pthread_self(), "worker-7");
          throw std::runtime_error("index out of range");
        });
        t.join();
      },
      "");
  std::string text = read_file(log());
  EXPECT_NE(text.find("Panic on thread 'worker-7' at "), std::string::npos) << text;
  EXPECT_NE(text.find(": index out of range\n"), std::string::npos) << text;
  // The record carries the crashing thread's stack, frames of this program among them.
  auto frames = stack_after(text, "Panic on thread 'worker-7'");
  // A low bound on purpose: the depth of the stack depends on the build and the C library, and the
  // next check asks for a frame of this program.
  EXPECT_GE(frames.size(), 3u) << text;
  EXPECT_TRUE(names_this_program(frames)) << text;
}

TEST_F(BackendErrorTest, FatalSignalOnAnUnnamedThreadIsRecordedAndMainThreadIsNot) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's data directory
  // Standard error (a detached manager's manager.log) gets the report with the stack too.
  EXPECT_DEATH(
      {
        backend_log::install_panic_recorder();
        std::thread t([] { ::raise(SIGSEGV); });
        t.join();
      },
      "thread '<unnamed>' crashed at address .*: fatal signal 11 .*\nstack backtrace:\n.*\\[0x");
  // The child shares the data directory, so the log it wrote before dying can be read here.
  std::string text = read_file(log());
  EXPECT_NE(text.find("Panic on thread '<unnamed>' at "), std::string::npos) << text;
  EXPECT_NE(text.find("fatal signal 11"), std::string::npos) << text;
  auto frames = stack_after(text, "fatal signal 11");
  EXPECT_GE(frames.size(), 3u) << text;
  EXPECT_TRUE(names_this_program(frames)) << text;

  // The log of the first crash must go, or the final check would find that file instead of showing
  // that the main thread left none.
  fs::remove(log());
  EXPECT_DEATH(
      {
        backend_log::install_panic_recorder();
        std::abort();
      },
      "thread 'main' crashed at .*\nstack backtrace:\n");
  EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
