// The relay program lookup with a temporary working folder and a temporary folder beside the
// running executable.
#include <cstdlib>

#include "ssh_deploy/bridge_binary.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The lookup depends on state the whole process shares: the working folder, ZELM_BRIDGE_BIN and a
// file beside the test program. The fixture resets all three, so no test sees what another left.
class BridgeBinaryTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    old_cwd_ = fs::current_path();
    ::unsetenv("ZELM_BRIDGE_BIN");
  }
  void TearDown() override {
    // Leaves the temporary folder, which a test may have made current, before the base class tears
    // down.
    fs::current_path(old_cwd_);
    ::unsetenv("ZELM_BRIDGE_BIN");
    std::error_code ec;
    // The error_code form does not throw, and most tests never create this file.
    fs::remove(exe_dir() / "zelm-bridge", ec);
    DataDirTest::TearDown();
  }
  static fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
  // Existence is what the lookup tests, so a small text file can stand for a built program.
  fs::path build(const fs::path& root, const char* triple) {
    fs::path p = root / "bridge" / "target" / triple / "release" / "zelm-bridge";
    fs::create_directories(p.parent_path());
    testing_support::write_file(p, "elf");
    return p;
  }
  fs::path old_cwd_;
};

TEST_F(BridgeBinaryTest, TheVariableDecidesWithoutASearch) {
  // A build that a search would find is in place, so falling through to the search would show up
  // as a success.
  build(dir(), "x86_64-unknown-linux-musl");
  fs::current_path(dir());
  ::setenv("ZELM_BRIDGE_BIN", "", 1);
  auto r = ssh_deploy::resolve_bridge_binary();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ZELM_BRIDGE_BIN set but not found: ");
  ::setenv("ZELM_BRIDGE_BIN", (dir() / "nope").c_str(), 1);
  EXPECT_EQ(ssh_deploy::resolve_bridge_binary().error().message, "ZELM_BRIDGE_BIN set but not found: " + (dir() / "nope").string());
  ::setenv("ZELM_BRIDGE_BIN", dir().c_str(), 1);
  EXPECT_EQ(*ssh_deploy::resolve_bridge_binary(), dir()) << "a folder counts: only existence is tested";
}

TEST_F(BridgeBinaryTest, BuildFoldersAreFoundFromTheWorkingFolderUpwards) {
  // The working folder starts two levels below the build folders, so a hit proves the upward walk.
  fs::path deep = dir() / "one" / "two";
  fs::create_directories(deep);
  fs::current_path(deep);
  auto none = ssh_deploy::resolve_bridge_binary();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message.rfind("zelm-bridge binary not found. ", 0), 0u);
  EXPECT_TRUE(none.error().message.ends_with("or set ZELM_BRIDGE_BIN to the built binary."));

  // The gnu build is found while alone; adding the musl one then changes the answer.
  fs::path gnu = build(dir(), "x86_64-unknown-linux-gnu");
  EXPECT_EQ(*ssh_deploy::resolve_bridge_binary(), gnu);
  fs::path musl = build(dir(), "x86_64-unknown-linux-musl");
  EXPECT_EQ(*ssh_deploy::resolve_bridge_binary(), musl) << "musl first";
  fs::current_path(dir());
  EXPECT_EQ(*ssh_deploy::resolve_bridge_binary(), musl);

  // A program beside the running executable wins over every build folder.
  testing_support::write_file(exe_dir() / "zelm-bridge", "elf");
  EXPECT_EQ(*ssh_deploy::resolve_bridge_binary(), exe_dir() / "zelm-bridge");
}

}  // namespace
