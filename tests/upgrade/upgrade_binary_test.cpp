/*
 * Runs the built program's upgrade command as a child process against a fake HTTPS maker and
 * judges it by exit code, exact output and the files it leaves. Settings travel in the environment
 * given to each run, with stub tools placed ahead of the real ones on PATH. A test usually writes
 * its stubs, publishes an offer, runs the command and then inspects the temporary folder. The last
 * test calls the helper functions for addresses and versions directly, without a child process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "binary_util.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "fake_maker.hpp"
#include "test_deb.hpp"
#include "test_support.hpp"
#include "upgrade/upgrade.hpp"

namespace {

using testing_support::FakeMaker;

class UpgradeTest : public BinaryTest {
 protected:
  FakeMaker maker{FakeMaker::Tls::On};
  fs::path stubs() { return dir() / "stubs"; }
  fs::path tmp() { return dir() / "tmp"; }

  void SetUp() override {
    BinaryTest::SetUp();
    fs::create_directories(stubs());
    fs::create_directories(tmp());
  }

  void stub(const std::string& name, const std::string& body) {
    fs::path p = stubs() / name;
    testing_support::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms(0755));
  }

  // The stub folder comes first, so a stub hides the real tool of that name while other tools are
  // still found. The order of the entries matters: one test drops the CA file by its index, 1.
  Env env() {
    const char* path = std::getenv("PATH");
    return {{"TOLVANE_MAKER_API_URL", maker.base_url()},
            {"TOLVANE_CA_FILE", FakeMaker::ca_file()},
            {"TMPDIR", tmp().string()},
            {"PATH", stubs().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  // The version is separate from the file name because the program builds the local file name from
  // the version; a test can thus pair a harmless address with a strange version.
  void offer(const std::string& file, const std::string& content, const std::string& version = "1.21.0") {
    maker.serve_file("/files/" + file, content);
    maker.set_feed({200, core::json::Json{{"update_available", true}, {"version", version},
                                          {"url", maker.base_url() + "/files/" + file}}
                             .dump()});
  }

  size_t leftovers() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp())) ++n;
    return n;
  }
};

TEST_F(UpgradeTest, FeedAnswers) {
  struct Case {
    testing_support::MakerAnswer feed;
    int code;
    std::string out, err;
  };
  // An update flag that is a string counts as no update, and an empty address counts as none. In
  // the last case the download line is already printed when the plain-http address is refused, so
  // both streams have text.
  const std::vector<Case> cases = {
      {{204, ""}, 0, "TolVane 1.20.0 is already up to date.\n", ""},
      {{200, R"({"update_available":"true","url":"https://x/y.deb"})"}, 0, "TolVane 1.20.0 is already up to date.\n", ""},
      {{500, "{}"}, 1, "", "tolvane upgrade: update check failed: HTTP 500 Internal Server Error\n"},
      {{200, "<html>"}, 1, "", "tolvane upgrade: bad update json: "},
      {{200, R"({"update_available":true,"url":""})"}, 1, "",
       "tolvane upgrade: the server reported an update but no download URL\n"},
      {{200, R"({"update_available":true,"version":"1.21.0","url":"http://127.0.0.1:1/p.deb"})"}, 1,
       "Downloading TolVane 1.21.0 (deb) \u2026\n", "tolvane upgrade: download failed: only https addresses are allowed, not http\n"},
  };
  for (const auto& c : cases) {
    maker.set_feed(c.feed);
    auto out = run({"upgrade"}, env());
    EXPECT_EQ(out.status.code, c.code) << c.feed.body;
    EXPECT_EQ(out.out, c.out);
    // Compared as a prefix, because the JSON parser's own words follow "bad update json: " and are
    // not fixed here.
    EXPECT_EQ(out.err.substr(0, c.err.size()), c.err) << out.err;
  }
  auto last = maker.requests().front();
  EXPECT_EQ(last.path, "/api/desktop/update/latest");
  EXPECT_EQ(last.query, "os=linux&arch=x86_64&channel=stable&version=1.20.0");
  EXPECT_EQ(last.accept, "application/json");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(UpgradeTest, FeedWithoutTheTestCaIsRefused) {
  maker.set_feed({204, ""});
  Env e = env();
  // Removes the CA file entry, the second in env(). The maker's certificate is then unknown to the
  // program, so the check must fail before any feed answer is read.
  e.erase(e.begin() + 1);
  auto out = run({"upgrade"}, e);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err.rfind("tolvane upgrade: update check failed: ", 0), 0u) << out.err;
}

TEST_F(UpgradeTest, DebianPackageInstalledThroughSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  testing_support::TestDeb pkg(dir(), "1.21.0");
  ASSERT_FALSE(pkg.file().empty()) << pkg.error();
  // The stub logs its arguments and then becomes the command it was given, so dpkg really installs
  // the package and the log shows how it was called.
  stub("sudo", "echo \"$@\" >> '" + (dir() / "sudo.log").string() + "'\nexec \"$@\"");
  offer("tolvane-1.21.0.deb", testing_support::read_file(pkg.file()));

  auto out = run({"upgrade"}, env());
  EXPECT_EQ(out.status.code, 0) << out.err;
  // dpkg speaks on the terminal between the two lines.
  EXPECT_EQ(out.out.rfind("Downloading TolVane 1.21.0 (deb) \u2026\n", 0), 0u) << out.out;
  EXPECT_TRUE(out.out.ends_with("\nTolVane 1.21.0 installed.\n")) << out.out;
  std::string log = testing_support::read_file(dir() / "sudo.log");
  // The path must lead through a folder whose name starts with tolvane-update- and goes on with a
  // varying part, so it is checked in two pieces around that part.
  EXPECT_EQ(log.rfind("dpkg -i " + tmp().string() + "/tolvane-update-", 0), 0u) << log;
  EXPECT_NE(log.find("/tolvane-1.21.0.deb\n"), std::string::npos) << log;
  EXPECT_EQ(pkg.installed_version(), "1.21.0");
  EXPECT_EQ(leftovers(), 0u);  // the private folder went with the file
}

TEST_F(UpgradeTest, FailedInstallLeavesAPlantedLinkAlone) {
  // Another user's link under the old fixed name: never followed.
  testing_support::write_file(dir() / "victim", "precious");
  fs::create_symlink(dir() / "victim", tmp() / "tolvane-1.21.0.deb");
  // Both tools fail, so the command takes its failure road, on which the package is kept.
  stub("dpkg", "exit 1");
  stub("apt-get", "exit 100");
  offer("tolvane-1.21.0.deb", "not really a package");
  auto out = run({"upgrade"}, env());
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "tolvane upgrade: install failed: dpkg and apt-get both failed\n");
  EXPECT_EQ(testing_support::read_file(dir() / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(tmp() / "tolvane-1.21.0.deb"));
  // The package stays for the user, in its private folder.
  bool kept = false;
  // The planted link has the same file name as the package. symlink_status looks at the entry
  // itself and not at its target, so the link is not mistaken for the kept file.
  for (const auto& e : fs::recursive_directory_iterator(tmp()))
    kept = kept || (e.path().filename() == "tolvane-1.21.0.deb" && fs::is_regular_file(fs::symlink_status(e.path())) &&
                    testing_support::read_file(e.path()) == "not really a package");
  EXPECT_TRUE(kept);
}

// Used as a path, this version would climb two folders up. Both tools fail so that the package is
// kept and its name can be seen: the slashes have become underscores, giving
// tolvane-.._.._escape.deb.
TEST_F(UpgradeTest, HostileVersionStaysInsideThePrivateFolder) {
  stub("dpkg", "exit 1");
  stub("apt-get", "exit 1");
  offer("p.deb", "x", "../../escape");
  auto out = run({"upgrade"}, env());
  EXPECT_EQ(out.status.code, 1);
  EXPECT_FALSE(fs::exists(dir() / "escape.deb"));
  EXPECT_FALSE(fs::exists(tmp() / ".." / "escape.deb"));
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(tmp())) found = found || e.path().filename() == "tolvane-.._.._escape.deb";
  EXPECT_TRUE(found);
}

TEST_F(UpgradeTest, ApplicationImageReplacesTheExecutable) {
  fs::create_directories(dir() / "bin");
  fs::path copy = dir() / "bin" / "tolvane";
  // Works on a copy because the command replaces the executable it was started from; running the
  // built program itself would overwrite it for the other tests.
  fs::copy_file(TOLVANE_BINARY, copy);
  const std::string image = "#!/bin/sh\necho new build\n";
  offer("TolVane-1.21.0.AppImage", image);
  auto opts = options({"upgrade"}, env());
  // Starts the copy instead of the program that options() put first.
  opts.argv[0] = copy.string();
  auto out = core::process::run(opts);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_EQ(out->out, "Downloading TolVane 1.21.0 (appimage) \u2026\nTolVane 1.21.0 installed.\n");
  EXPECT_EQ(testing_support::read_file(copy), image);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::mask, fs::perms(0755));
  // No half-installed file may stay beside the executable.
  EXPECT_FALSE(fs::exists(dir() / "bin" / "tolvane.update"));
}

TEST_F(UpgradeTest, DiskImagesAndWindowsInstallersRunNothing) {
  // If either opener were started, it would create the file "ran", whose absence is checked after
  // all three kinds.
  stub("open", "touch '" + (dir() / "ran").string() + "'");
  stub("cmd", "touch '" + (dir() / "ran").string() + "'");
  for (const char* file : {"TolVane.dmg", "TolVane.msi", "TolVane.exe"}) {
    offer(file, "image");
    auto out = run({"upgrade"}, env());
    EXPECT_EQ(out.status.code, 1);
    // Both .msi and .exe are reported under the one kind "windows".
    std::string kind = std::string(file).ends_with(".dmg") ? "dmg" : "windows";
    EXPECT_EQ(out.err, "tolvane upgrade: install failed: unsupported package kind: " + kind + "\n");
  }
  EXPECT_FALSE(fs::exists(dir() / "ran"));
}

TEST(UpgradeUnits, KindsExtensionsAndVersions) {
  struct Case {
    const char* url;
    const char* kind;
    std::optional<std::string> ext;
  };
  // The two functions treat a query differently: for p.deb?x=1 the extension is still deb, but the
  // kind falls back to "bin". Upper case is accepted, and an address with no extension, even a
  // single letter, gives "bin" and no extension.
  for (const Case& c : {Case{"https://h/p.deb", "deb", "deb"}, Case{"https://h/p.deb?x=1", "bin", "deb"},
                        Case{"https://h/T.AppImage", "appimage", "appimage"}, Case{"https://h/p.RPM", "rpm", "rpm"},
                        Case{"https://h/setup.exe", "windows", "exe"}, Case{"https://h/pkg", "bin", std::nullopt},
                        Case{"a", "bin", std::nullopt}, Case{"https://h/p.tar.gz", "bin", "gz"}}) {
    EXPECT_EQ(upgrade::kind_from_url(c.url), c.kind) << c.url;
    EXPECT_EQ(upgrade::ext_from_url(c.url), c.ext) << c.url;
  }
  EXPECT_EQ(upgrade::file_safe_version("1.21.0-beta+7"), "1.21.0-beta+7");
  // Replacement works byte by byte: the accented letter is two bytes in UTF-8 and becomes two
  // underscores, which follow the one from the slash. The dots at the start may stay because other
  // characters follow them.
  EXPECT_EQ(upgrade::file_safe_version("../x y/\xC3\xA9"), ".._x_y___");
  // A name of dots alone would mean the parent folder, so here the dots are replaced too.
  EXPECT_EQ(upgrade::file_safe_version(".."), "__");
}

}  // namespace
