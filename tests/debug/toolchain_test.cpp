/*
 * Lays out small project folders from marker files, runs detect on each and compares the language
 * and the test, diagnostic and coverage commands it picks. The table covers which marker wins when
 * several are present and which config file names count. The second test covers symbolic links and
 * a root that does not exist. Each layout gets its own temporary folder, so cases cannot affect
 * one another.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "debug/toolchain.hpp"

namespace {

namespace fs = std::filesystem;
using debug::toolchain::CommandSpec;
using debug::toolchain::Language;
using debug::toolchain::TestRunner;

using Argv = std::vector<std::string>;

struct Case {
  std::vector<std::string> files;  // "x/" makes a folder
  Language language;
  Argv test;  // empty: absent
  TestRunner runner;
  Argv diag;
  Argv coverage;
};

TEST(DebugToolchain, DetectionTable) {
  const Argv cargo_diag{"cargo", "check", "--message-format=short", "--quiet"};
  const Argv py_diag{"ruff", "check", "--output-format=concise", "."};
  const Argv py_cov{"pytest", "--cov", "--cov-report=term-missing", "-q"};
  const Argv eslint{"eslint", "--format", "unix", "."};
  // Rows with markers of two languages pin the order of precedence: Rust, Python, Go, Node, Java.
  // The "go.mod/" row shows that a folder of that name counts as the marker too. Among Node
  // projects jest comes before vitest, and jest.config.cjs is not recognised, so that row falls
  // back to npm test. A marker in a subfolder is not found.
  const Case cases[] = {
      {{"Cargo.toml", "package.json"}, Language::Rust, {"cargo", "test"}, TestRunner::Cargo, cargo_diag,
       {"cargo", "llvm-cov"}},
      {{"setup.cfg"}, Language::Python, {"pytest", "-q"}, TestRunner::Pytest, py_diag, py_cov},
      {{"tox.ini", "go.mod"}, Language::Python, {"pytest", "-q"}, TestRunner::Pytest, py_diag, py_cov},
      {{"go.mod/", "package.json"}, Language::Go, {"go", "test", "./..."}, TestRunner::GoTest,
       {"go", "vet", "./..."}, {"go", "test", "-cover", "./..."}},
      {{"package.json", "pom.xml"}, Language::Node, {"npm", "test"}, TestRunner::Generic, eslint, {}},
      {{"package.json", "jest.config.ts", "vitest.config.ts"}, Language::Node, {"npx", "jest", "--ci"},
       TestRunner::Jest, eslint, {}},
      {{"package.json", "vitest.config.mjs"}, Language::Node, {"npx", "vitest", "run"}, TestRunner::Vitest, eslint,
       {}},
      {{"package.json", "jest.config.cjs"}, Language::Node, {"npm", "test"}, TestRunner::Generic, eslint, {}},
      {{"pom.xml", "build.gradle"}, Language::Java, {"mvn", "test"}, TestRunner::Maven, {}, {}},
      {{"build.gradle.kts"}, Language::Java, {"gradle", "test"}, TestRunner::Gradle, {}, {}},
      {{"sub/", "sub/Cargo.toml"}, Language::Unrecognized, {}, TestRunner::Generic, {}, {}},
      {{}, Language::Unrecognized, {}, TestRunner::Generic, {}, {}},
  };
  for (const auto& c : cases) {
    auto dir = core::TempDir::create("tv-toolchain");
    ASSERT_TRUE(dir.ok());
    std::string label;
    for (const auto& f : c.files) {
      label += f + " ";
      // Opening an output file does not create its folder, so a row must list "sub/" before
      // "sub/Cargo.toml". The files are left empty, so the expected results rest on names alone.
      if (f.back() == '/')
        fs::create_directories(dir->path() / f);
      else
        std::ofstream(dir->path() / f) << "";
    }
    auto t = debug::toolchain::detect(dir->path());
    EXPECT_EQ(t.language, c.language) << label;
    if (c.test.empty()) {
      EXPECT_FALSE(t.test) << label;
    } else {
      // The runner belongs to the test command, so the runner column has no effect in rows where
      // that command is absent.
      EXPECT_EQ(t.test, (CommandSpec{c.test, c.runner})) << label;
    }
    // An absent command is compared as an empty argument list, which is what {} in the table
    // stands for.
    EXPECT_EQ(t.diag ? t.diag->argv : Argv{}, c.diag) << label;
    EXPECT_EQ(t.coverage ? t.coverage->argv : Argv{}, c.coverage) << label;
  }
}

TEST(DebugToolchain, LinksAreFollowedAndMissingRootIsUnrecognised) {
  auto dir = core::TempDir::create("tv-toolchain");
  ASSERT_TRUE(dir.ok());
  fs::create_directories(dir->path() / "real");
  std::ofstream(dir->path() / "real" / "Cargo.toml") << "";
  fs::create_symlink(dir->path() / "real" / "Cargo.toml", dir->path() / "Cargo.toml");
  fs::create_symlink(dir->path() / "nowhere", dir->path() / "go.mod");  // dangling: absent
  EXPECT_EQ(debug::toolchain::detect(dir->path()).language, Language::Rust);
  // Leaves the dangling go.mod link and the folder "real", whose own Cargo.toml does not count
  // because it is one level down.
  fs::remove(dir->path() / "Cargo.toml");
  EXPECT_EQ(debug::toolchain::detect(dir->path()).language, Language::Unrecognized);
  EXPECT_EQ(debug::toolchain::detect(dir->path() / "missing").language, Language::Unrecognized);
}

}  // namespace
