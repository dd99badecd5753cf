// The desktop module as the executable finds it: in the executable's own folder, and only
// when the two come from one build.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "desktop/module_entry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

core::process::Output run_desktop_from(const fs::path& exe, const fs::path& data_dir) {
  core::process::Options o;
  o.argv = {exe.string()};
  o.env_set = {{"TOLVANE_DATA_DIR", data_dir.string()}};
  // Without a display the module, once loaded, says so and ends: proof that it ran.
  o.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "TOLVANE_USE_DAEMON", "LD_LIBRARY_PATH"};
  core::process::RunLimits lim;
  lim.timeout = std::chrono::seconds(20);
  auto r = core::process::run(o, lim);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : core::process::Output{};
}

TEST(DesktopModule, LoadsFromTheExecutablesFolderAndRefusesAnotherBuild) {
  auto dir = core::TempDir::create("tolvane-module");
  ASSERT_TRUE(dir);
  fs::path exe = dir->path() / "tolvane";
  fs::path module = dir->path() / desktop::kModuleFile;
  fs::copy_file(TOLVANE_BINARY, exe);
  fs::copy_file(fs::path(TOLVANE_BINARY).parent_path() / desktop::kModuleFile, module);
  fs::path data = dir->path() / "data";

  auto same = run_desktop_from(exe, data);
  EXPECT_EQ(same.status.code, 101) << same.status.describe() << same.err;
  EXPECT_NE(same.err.find("no graphical display"), std::string::npos) << same.err;

  // The module records the executable's build id; change one digit of it.
  core::process::Options o;
  o.argv = {"readelf", "-n", exe.string()};
  auto notes = core::process::run(o, {});
  ASSERT_TRUE(notes.ok());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(notes->out, m, std::regex("Build ID: ([0-9a-f]+)"))) << notes->out;
  std::string id = m[1];
  std::string bytes = testing_support::read_file(module);
  size_t at = bytes.find(id);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = bytes[at] == '0' ? '1' : '0';
  testing_support::write_file(module, bytes);

  auto other = run_desktop_from(exe, data);
  EXPECT_EQ(other.status.code, 1) << other.status.describe();
  EXPECT_EQ(other.err, "tolvane: cannot start the desktop app: its module " + module.string() +
                           " comes from another build than this executable (install the two together).\n");
  EXPECT_FALSE(fs::exists(data / "manager.lock"));
}

}  // namespace
