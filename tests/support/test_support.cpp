/*
 * Reads and writes whole files as raw bytes, compares text with golden files and points
 * TOLVANE_DATA_DIR at a fresh folder for each test. SetUp remembers the variable's old value and
 * TearDown puts it back before the folder goes. A derived fixture therefore calls the base SetUp
 * before it uses dir() or anything that reads the variable.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

// A file that cannot be opened reads as "", just like an empty one, which is why matches_golden
// tests for existence first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

::testing::AssertionResult matches_golden(const std::string& name, const std::string& actual) {
  fs::path golden = fixture_dir() / "golden" / name;
  fs::path out = fs::current_path() / ("actual-" + name);
  if (!fs::exists(golden)) {
    write_file(out, actual);
    return ::testing::AssertionFailure() << "golden file missing: " << golden << " (actual written to " << out << ")";
  }
  std::string expected = read_file(golden);
  if (expected == actual) return ::testing::AssertionSuccess();
  write_file(out, actual);
  return ::testing::AssertionFailure() << "differs from " << golden << " (actual written to " << out
                                       << ")\n--- expected\n" << expected << "\n--- actual\n" << actual;
}

void DataDirTest::SetUp() {
  auto d = core::TempDir::create("tolvane-test-");
  ASSERT_TRUE(d.ok()) << d.error().message;
  tmp_.emplace(std::move(*d));
  if (const char* o = std::getenv("TOLVANE_DATA_DIR")) old_ = o;
  ::setenv("TOLVANE_DATA_DIR", tmp_->path().c_str(), 1);
}

void DataDirTest::TearDown() {
  if (old_) {
    ::setenv("TOLVANE_DATA_DIR", old_->c_str(), 1);
  } else {
    ::unsetenv("TOLVANE_DATA_DIR");
  }
  tmp_.reset();
}

}  // namespace testing_support
