/*
 * Tests writing a tree into the work tree: tracked files make way, the target's files appear and
 * untracked files stay. The second test builds tree objects byte by byte with names git would
 * normally refuse, such as ".." and ".git", and checks that a refused checkout changes nothing on
 * disk. It goes on to removals and to a symbolic link standing where a folder belongs, watching
 * files outside the repository to see that they are untouched.
 */
#include "agent_core/snapshot.hpp"
#include "agent_core/workspace.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;

namespace {

// Tree objects store an id as raw bytes, so each pair of hex digits becomes one byte: "ff" gives
// the byte 255, and 40 digits give 20 bytes. The input must be hex of even length.
std::string raw_oid(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

TEST(Checkout, RemovesTrackedWritesTargetKeepsUntracked) {
  Repo r;
  write(r.path / "keep.txt", "v1\n");
  write(r.path / "old/only.txt", "old\n");
  // A file in the first commit and a folder in the second, so the file has to go before
  // becomes_dir/inner can be written.
  write(r.path / "becomes_dir", "file\n");
  git_ok(r.path, {"add", "-A"});
  git_ok(r.path, {"commit", "-q", "-m", "one"});
  git_ok(r.path, {"checkout", "-q", "-b", "two"});
  git_ok(r.path, {"rm", "-q", "-r", "old", "becomes_dir"});
  write(r.path / "keep.txt", "v2\n");
  write(r.path / "becomes_dir/inner", "in\n");
  git_ok(r.path, {"add", "-A"});
  git_ok(r.path, {"commit", "-q", "-m", "two"});
  std::string tree_two = trimmed(git_ok(r.path, {"rev-parse", "HEAD^{tree}"}));
  git_ok(r.path, {"checkout", "-q", "main"});
  write(r.path / "untracked.txt", "mine\n");
  // A local edit to a tracked file is overwritten by the checkout, unlike the untracked file
  // above.
  write(r.path / "keep.txt", "edited locally\n");
  auto h = r.open();

  { auto st = workspace::checkout_tree(h, oid(tree_two)); ASSERT_TRUE(st.ok()) << st.error().message; }
  EXPECT_EQ(read(r.path / "keep.txt"), "v2\n");
  EXPECT_EQ(read(r.path / "becomes_dir/inner"), "in\n");
  EXPECT_FALSE(fs::exists(r.path / "old/only.txt"));
  EXPECT_EQ(read(r.path / "untracked.txt"), "mine\n");

  // A commit id is refused, not followed to the tree it points to.
  auto commit = snapshot::checkout_tree(h, oid(trimmed(git_ok(r.path, {"rev-parse", "two"}))));
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().message.rfind("not a tree: ", 0), 0u);
  // The empty tree removes every tracked file and keeps the rest.
  ASSERT_TRUE(snapshot::checkout_tree(h, git::empty_tree_oid()).ok());
  EXPECT_FALSE(fs::exists(r.path / "keep.txt"));
  EXPECT_FALSE(fs::exists(r.path / "becomes_dir/inner"));
  EXPECT_EQ(read(r.path / "untracked.txt"), "mine\n");
}

TEST(Checkout, RefusesCraftedNamesAndNeverLeavesTheWorkTree) {
  auto outer = core::TempDir::create("agent-core-outer-").value();
  fs::path base = fs::canonical(outer.path());
  fs::create_directories(base / "repo");
  git_ok(base / "repo", {"init", "-q", "-b", "main"});
  fs::path repo = base / "repo";
  auto mk_blob = [&](const std::string& c) { return trimmed(git_ok(repo, {"hash-object", "-w", "--stdin"}, c)); };
  auto mk_tree = [&](const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
    std::string body;
    // An entry is mode, space, name, a zero byte and the raw id. The zero byte needs the counted
    // constructor, because the literal "\0" would append nothing.
    for (const auto& [mode, name, id] : entries) body += mode + " " + name + std::string(1, '\0') + raw_oid(id);
    // --literally skips git's format check, without which these trees could not be stored.
    return trimmed(git_ok(repo, {"hash-object", "-t", "tree", "--literally", "-w", "--stdin"}, body));
  };
  write(repo / "tracked.txt", "t\n");
  git_ok(repo, {"add", "-A"});
  git_ok(repo, {"commit", "-q", "-m", "base"});
  std::string evil_blob = mk_blob("evil\n");
  // Placed under a folder named "..", this would write victim.txt next to the repository.
  std::string up = mk_tree({{"100644", "victim.txt", evil_blob}});
  std::string hooks = mk_tree({{"100755", "pre-commit", evil_blob}});
  // Under ".git" this would install an executable hook. The ".GIT" spelling reaches the same
  // folder on a file system that ignores case.
  std::string dotgit = mk_tree({{"40000", "hooks", hooks}});
  write(base / "victim.txt", "outside\n");

  auto h = agent_core::repo::AgentRepo::discover(repo).value();
  for (const auto& crafted : {mk_tree({{"40000", "..", up}, {"100644", "tracked.txt", evil_blob}}),
                              mk_tree({{"40000", ".GIT", dotgit}}), mk_tree({{"40000", ".git", dotgit}})}) {
    EXPECT_NE(git_in(repo, {"fsck", "--strict"}).code, 0);
    auto st = snapshot::checkout_tree(h, oid(crafted));
    EXPECT_FALSE(st.ok()) << crafted;
    EXPECT_EQ(read(base / "victim.txt"), "outside\n");
    EXPECT_FALSE(fs::exists(repo / ".git/hooks/pre-commit"));
    EXPECT_EQ(read(repo / "tracked.txt"), "t\n");  // refused before removing anything
  }

  // A branch whose tree names "../victim.txt" does not steer a removal outside the work tree.
  std::string crafted = mk_tree({{"40000", "..", up}});
  std::string c = trimmed(git_ok(repo, {"commit-tree", crafted, "-m", "evil"}));
  git_ok(repo, {"update-ref", "refs/heads/evil", c});
  EXPECT_TRUE(snapshot::all_tracked_paths(h).count("tracked.txt"));
  EXPECT_FALSE(snapshot::all_tracked_paths(h).count("../victim.txt"));
  ASSERT_TRUE(snapshot::checkout_tree(h, git::empty_tree_oid()).ok());
  EXPECT_EQ(read(base / "victim.txt"), "outside\n");
  EXPECT_FALSE(fs::exists(repo / "tracked.txt"));

  // A symbolic link on disk where the tree has a folder is replaced, not written through.
  fs::create_directories(base / "elsewhere");
  std::string sub = mk_tree({{"100644", "f.txt", evil_blob}});
  std::string with_sub = mk_tree({{"40000", "sub", sub}});
  // Followed as a path, sub/f.txt would now end up in base/elsewhere, which is why that folder
  // must still be empty after the checkout.
  fs::create_directory_symlink(base / "elsewhere", repo / "sub");
  ASSERT_TRUE(snapshot::checkout_tree(h, oid(with_sub)).ok());
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  EXPECT_EQ(read(repo / "sub/f.txt"), "evil\n");
  EXPECT_FALSE(fs::is_symlink(repo / "sub"));
}
