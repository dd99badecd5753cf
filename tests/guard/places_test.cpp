// Where a path really lies: links followed for the part that exists (a final one too), the
// rest joined lexically, and the places outside every workspace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/tempfile.hpp"
#include "guard/places.hpp"
#include "guard/text.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RealLocation, FollowsLinksWhereTheFileSystemWould) {
  auto tmp = core::TempDir::create("tv-places-");
  ASSERT_TRUE(tmp.ok());
  const fs::path r = fs::canonical(tmp->path());
  fs::create_directories(r / "w" / "sub");
  fs::create_directories(r / "out");
  fs::create_symlink("..", r / "w" / "up");                  // relative, leaving
  fs::create_symlink(r / "out" / "new.txt", r / "w" / "dangling");  // final link to a missing file
  fs::create_symlink("sub", r / "w" / "in");                 // stays inside
  fs::create_symlink("loop", r / "w" / "loop");              // a link to itself
  fs::create_symlink("up/out", r / "w" / "via");             // a link through a link
  struct Row {
    fs::path path;
    fs::path real;
  };
  const Row rows[] = {
      {"up/out/x", r / "out" / "x"},
      {"in/../up", r},                     // ".." after a link counts from where the link leads
      {"sub/../in/f", r / "w" / "sub" / "f"},
      {"dangling", r / "out" / "new.txt"},  // a write through it lands outside
      {"via/deeper/../y", r / "out" / "y"},  // missing from "deeper" on: the rest is lexical
      {"loop/x", r / "w" / "loop" / "x"},  // given up after 40 links
      {r / "w" / "./sub//f", r / "w" / "sub" / "f"},
  };
  for (const auto& row : rows) EXPECT_EQ(guard::real_location(row.path, r / "w"), row.real) << row.path;
}

TEST(ReservedPlaces, TheDataFoldersConfigAndThePolicyFile) {
  auto tmp = core::TempDir::create("tv-places-");
  ASSERT_TRUE(tmp.ok());
  const fs::path data = fs::canonical(tmp->path());
  const char* old = std::getenv("TOLVANE_GUARD");
  std::string saved = old ? old : "";
  ::unsetenv("TOLVANE_GUARD");
  auto reserved = guard::reserved_places(data);
  if (old) ::setenv("TOLVANE_GUARD", saved.c_str(), 1);
  EXPECT_TRUE(reserved.holds(data / "config" / "mcp.json"));
  EXPECT_TRUE(reserved.holds(data / "guard.json"));
  EXPECT_FALSE(reserved.holds(data / "configs"));
  EXPECT_FALSE(reserved.holds(data / "activity" / "workspaces" / "p" / "config"));
  EXPECT_EQ(reserved.inside(data).size(), 2u);
  EXPECT_TRUE(reserved.inside(data / "activity").empty());
  EXPECT_TRUE(guard::really_within("notes.txt", data / "activity", data / "activity", reserved));
  EXPECT_FALSE(guard::really_within("config/x", data, data, reserved));
}

}  // namespace

namespace {

TEST(BareDotPaths, CountForProgramsThatMakeLinksOrMoveFiles) {
  using V = std::vector<std::string>;
  struct Row {
    const char* command;
    V dots;
  };
  const Row rows[] = {
      {"ln -s .. a", {".."}},
      {"FOO=1 /usr/bin/ln -sf . .. ", {".", ".."}},
      {"mv x ..", {".."}},
      {"cp -rs src ..", {".."}},
      {"cp --symbolic-link a .", {"."}},
      {"cp a ..", {}},  // a plain copy's bare dots are left to the other rules
      {"echo .. && cd ..", {}},
      {"sh -c 'ln -s .. a'", {".."}},  // code handed to a shell counts as well
  };
  for (const auto& row : rows) EXPECT_EQ(guard::bare_dot_paths(row.command), row.dots) << row.command;
}

}  // namespace
