// The executable without its desktop module: no GTK or WebKit library is linked, and every
// mode but the desktop runs from a folder that holds the executable alone.
#include <sys/stat.h>

#include <sstream>

#include "app/desktop_module.hpp"
#include "binary_util.hpp"
#include "core/tempfile.hpp"

namespace {

// ldd also lists the libraries that other libraries pull in, so an indirect dependency on a banned
// one fails the test as well.
TEST(ExecutableLibraries, NoDesktopGLibOrCurlLibraryIsLinked) {
  core::process::Options o;
  o.argv = {"ldd", TOLVANE_BINARY};
  auto out = core::process::run(o, {});
  // The first check covers ldd not running at all, the second ldd running and reporting an error.
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->status.success()) << out->err;
  // The desktop's libraries come with its module; libcurl is opened at the first transfer,
  // since its dependencies alone would double the start-up time of every mode.
  const char* banned[] = {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup", "libgio",
                          "libglib", "libgobject", "libgmodule", "libcurl"};
  std::istringstream lines(out->out);
  int listed = 0;
  for (std::string line; std::getline(lines, line); ++listed) {
    for (const char* b : banned) EXPECT_EQ(line.find(b), std::string::npos) << "the executable links " << line;
  }
  // Without any output the loop above would check nothing and the test would pass.
  EXPECT_GT(listed, 0);
}

// Copies the executable alone into a fresh temporary folder and points the base fixture at that
// copy, so run() and start() use it.
class StandaloneBinaryTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    auto bin = core::TempDir::create("tolvane-alone");
    ASSERT_TRUE(bin);
    bin_.emplace(std::move(*bin));
    // Replaces the path the base class set, so it has to come after BinaryTest::SetUp().
    binary_ = (bin_->path() / "tolvane").string();
    fs::copy_file(TOLVANE_BINARY, binary_);
    // Confirms the condition the test rests on: no module lies beside the copy.
    ASSERT_FALSE(fs::exists(bin_->path() / desktop::kModuleFile));
  }
  // Empty until SetUp has created the folder, then held as long as the fixture so the copy stays
  // in place during the test.
  std::optional<core::TempDir> bin_;
};

TEST_F(StandaloneBinaryTest, DesktopNamesTheMissingModuleAndTheOtherModesRun) {
  // No arguments means desktop mode. It exits with 1, names the full path where it looked for the
  // module, and leaves no lock file behind.
  auto desk = run({});
  EXPECT_EQ(desk.status.code, 1) << desk.status.describe();
  EXPECT_EQ(desk.err, "tolvane: cannot start the desktop app: its module " + (bin_->path() / desktop::kModuleFile).string() +
                          " is missing (it belongs beside the tolvane executable).\n");
  EXPECT_FALSE(fs::exists(lock()));

  auto version = run({"cli", "version"});
  EXPECT_EQ(version.status.code, 0) << version.err;
  // rfind from position 0 is a prefix test; the version number after the name is left open.
  EXPECT_EQ(version.out.rfind("tolvane ", 0), 0u) << version.out;

  // The manager keeps running, so it is started in the background and the variable holds it while
  // the test waits for it to answer.
  auto manager = start({"manager", "--port", port_text()});
  EXPECT_TRUE(wait_manager_up());
}

// The file named at the start of the loader's message decides the sentence: the module itself, or
// a library it needs.
TEST(DesktopModuleLoad, LoaderFailuresBecomeOneSentence) {
  const std::string mod = "/opt/tv/libtolvane-desktop.so";
  const std::string prefix = "tolvane: cannot start the desktop app: ";
  struct Case {
    std::string dl_error;
    std::string sentence;
  };
  // Known libraries get their Debian package, and a leading folder is dropped:
  // "/usr/lib/x86_64-linux-gnu/libsoup-3.0.so.0" is reported as "libsoup-3.0.so.0". An unknown
  // library is named without a package. "Permission denied" does not count as missing, so the
  // loader's own text is kept in brackets, as it is for an invalid ELF header.
  const Case cases[] = {
      {mod + ": cannot open shared object file: No such file or directory",
       "its module " + mod + " is missing (it belongs beside the tolvane executable)."},
      {"libwebkit2gtk-4.1.so.0: cannot open shared object file: No such file or directory",
       "the library libwebkit2gtk-4.1.so.0 is missing (install the Debian package libwebkit2gtk-4.1-0)."},
      {"libgdk-3.so.0: cannot open shared object file: No such file or directory",
       "the library libgdk-3.so.0 is missing (install the Debian package libgtk-3-0)."},
      {"/usr/lib/x86_64-linux-gnu/libsoup-3.0.so.0: cannot open shared object file: No such file or directory",
       "the library libsoup-3.0.so.0 is missing (install the Debian package libsoup-3.0-0)."},
      {"libsoup-3.0.so.0: cannot open shared object file: Permission denied",
       "its module " + mod + " cannot be loaded (libsoup-3.0.so.0: cannot open shared object file: Permission denied)."},
      {"libexotic.so.7: cannot open shared object file: No such file or directory",
       "the library libexotic.so.7 that its module needs is missing."},
      {mod + ": undefined symbol: _ZN4core7processE",
       "its module " + mod + " comes from another build than this executable (install the two together)."},
      {mod + ": invalid ELF header", "its module " + mod + " cannot be loaded (" + mod + ": invalid ELF header)."},
  };
  for (const auto& c : cases) EXPECT_EQ(app::explain_load_failure(mod, c.dl_error), prefix + c.sentence) << c.dl_error;
}

TEST(DesktopModuleLoad, TheExecutableKnowsItsBuildId) {
  // The test program is linked like the executable; its id is what `readelf -n` shows.
  std::string id = app::own_build_id();
  core::process::Options o;
  // The link is resolved here because readelf, given "/proc/self/exe", would open its own
  // executable.
  o.argv = {"readelf", "-n", fs::read_symlink("/proc/self/exe").string()};
  auto notes = core::process::run(o, {});
  ASSERT_TRUE(notes.ok());
  if (notes->out.find("Build ID") == std::string::npos) GTEST_SKIP() << "this test program has no build id";
  EXPECT_FALSE(id.empty());
  // The newline at the end makes the whole id match; a shortened one would otherwise pass as a
  // prefix.
  EXPECT_NE(notes->out.find("Build ID: " + id + "\n"), std::string::npos) << notes->out;
}

}  // namespace
