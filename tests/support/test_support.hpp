// Shared helpers for the test programs: a temporary data directory per test, file helpers
// and byte-exact golden comparison.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// How many times slower than a plain build the code under test runs: time bounds that a
// test asserts are multiplied by it (AddressSanitizer and ThreadSanitizer builds).
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif

// How many times more memory the code under test holds: AddressSanitizer keeps freed blocks in
// quarantine (up to 256 MiB) and pads every allocation, ThreadSanitizer maps shadow memory for
// every byte touched, so memory bounds that a test asserts on its own process are multiplied by it.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kMemoryScale = 4;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kMemoryScale = 3;
#else
inline constexpr int kMemoryScale = 1;
#endif

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view text);

// The folder of a test program's own fixtures (tests/<area>/).
fs::path fixture_dir();

// Compares `actual` with the file tests/<area>/golden/<name> byte for byte; on a mismatch
// the failure shows both and writes the actual text beside the build for inspection.
::testing::AssertionResult matches_golden(const std::string& name, const std::string& actual);

// A fresh temporary folder set as TOLVANE_DATA_DIR for the duration of a test.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path dir() const { return tmp_->path(); }

 private:
  std::optional<core::TempDir> tmp_;
  std::optional<std::string> old_;
};

// Runs a test in the time zone `tz` (unset for nullptr), for the C library as for everything
// that reads TZ, and puts the old value back afterwards.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* v = std::getenv("TZ")) old_ = v;
    if (tz) ::setenv("TZ", tz, 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ~InZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace testing_support
