/*
 * Builds a throwaway package by writing a control file and running dpkg-deb on it, then queries
 * and purges it through dpkg under the same generated name. A failed build does not throw: file()
 * stays empty and error() holds the reason, so check file() before installing.
 */
#include "test_deb.hpp"

#include "core/process.hpp"
#include "core/random.hpp"
#include "test_support.hpp"

namespace testing_support {

TestDeb::TestDeb(const std::filesystem::path& work, const std::string& version)
    : name_("tolvane-test-pkg-" + core::random_hex(4)) {
  auto root = work / (name_ + "-root");
  std::filesystem::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN/control", "Package: " + name_ + "\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                                          "Description: installation test package\n");
  auto out = work / (name_ + ".deb");
  core::process::Options o;
  o.argv = {"dpkg-deb", "--build", root.string(), out.string()};
  auto r = core::process::run(o);
  // A command that could not be run leaves the launcher's message, one that exited with failure
  // leaves its own error output.
  if (r.ok() && r->status.success()) file_ = out;
  else error_ = r.ok() ? r->err : r.error().message;
}

TestDeb::~TestDeb() {
  core::process::Options o;
  o.argv = {"dpkg", "--purge", name_};
  (void)core::process::run(o);
}

std::string TestDeb::installed_version() const {
  core::process::Options o;
  o.argv = {"dpkg-query", "-W", "-f=${Version}", name_};
  auto r = core::process::run(o);
  return r.ok() && r->status.success() ? r->out : "";
}

}  // namespace testing_support
