// A tiny Debian package made with dpkg-deb at test time, under a name that cannot collide
// with a real package; the object purges it from the system when it goes.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TestDeb {
 public:
  // Builds tolvane-test-pkg-<random> at `version` in `work` (a folder of the test's own).
  TestDeb(const std::filesystem::path& work, const std::string& version);
  ~TestDeb();  // dpkg --purge, whether or not it was installed
  TestDeb(const TestDeb&) = delete;
  TestDeb& operator=(const TestDeb&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }  // empty when the build failed
  const std::string& error() const { return error_; }
  // The installed version as `dpkg -s` reports it ("" when not installed).
  std::string installed_version() const;

 private:
  std::string name_;
  std::filesystem::path file_;
  std::string error_;
};

}  // namespace testing_support
