/*
 * Checks which folder resolve_dist picks as files appear around a temporary working directory.
 * Each step adds to what the steps before it left behind, so their order matters.
 */
#include <unistd.h>

#include "manager_process/dist.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

TEST(ResolveDist, CandidatesInOrder) {
  auto tmp = core::TempDir::create("tolvane-dist-");
  ASSERT_TRUE(tmp.ok());
  fs::path root = tmp->path();
  fs::path old = fs::current_path();
  fs::create_directories(root / "work");
  // The fallback candidates are relative to the working directory, so the expected results are
  // relative paths too.
  fs::current_path(root / "work");

  EXPECT_EQ(manager_process::resolve_dist(), std::nullopt);
  write_file(root / "frontend/dist/index.html", "<html>");  // ../frontend/dist from work/
  EXPECT_EQ(manager_process::resolve_dist(), fs::path("../frontend/dist"));
  // A second match in ./dist does not displace ../frontend/dist.
  write_file(root / "work/dist/index.html", "<html>");
  EXPECT_EQ(manager_process::resolve_dist(), fs::path("../frontend/dist"));
  fs::create_directories(root / "work/frontend/dist/index.html");  // a folder, not a file
  EXPECT_EQ(manager_process::resolve_dist(), fs::path("../frontend/dist"));

  ::setenv("TOLVANE_DIST", (root / "elsewhere").c_str(), 1);
  EXPECT_EQ(manager_process::resolve_dist(), fs::path("../frontend/dist"));  // no index.html there
  write_file(root / "elsewhere/index.html", "<html>");
  EXPECT_EQ(manager_process::resolve_dist(), root / "elsewhere");
  ::unsetenv("TOLVANE_DIST");

  // The working directory belongs to the whole process, so later tests need the old one back.
  fs::current_path(old);
}

}  // namespace
