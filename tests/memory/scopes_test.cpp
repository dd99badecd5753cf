// Workspace ids (checked against an independent SipHash-1-3: Python's hash of bytes with a
// zero key), workspace roots and the folder lists of a company.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "core/process.hpp"
#include "memory/scopes.hpp"
#include "test_support.hpp"

namespace memory {
namespace {

namespace fs = std::filesystem;

// Computes the expected hashes in one Python process, which prints a line of 16 hex digits per
// path. The first test joins the hash ends of the derived ids in the same order, compares the two
// texts and then checks the readable names against a table. The second creates real folders and a
// file of workspace records, and checks which memory folders come out and in what order.
std::string python_hashes(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) {
    list += "bytes([";
    // Bytes go over as numbers, so quotes and non-ASCII letters in a path need no escaping. A
    // plain char could be negative, which Python's bytes refuses.
    for (unsigned char c : p) list += std::to_string(c) + ",";
    list += "255]),";
  }
  core::process::Options opts;
  // Python's hash is signed. The mask turns it into the unsigned 64-bit value, and %016x keeps
  // leading zeros.
  opts.argv = {"python3", "-c",
               "import sys\nfor b in [" + list + "]: print('%016x' % (hash(b) & 0xFFFFFFFFFFFFFFFF))"};
  opts.env_set = {{"PYTHONHASHSEED", "0"}};
  auto out = core::process::run(opts);
  // A failed run returns its reason in place of the hashes, so the comparison fails and shows it.
  return out.ok() ? out->out + out->err : "python3 failed: " + out.error().message;
}

TEST(MemoryScopes, DeriveIdMatchesSipHash13) {
  std::mt19937 rng(29);
  std::vector<std::string> paths = {"/home/u/My Project!", "/p", "/p/", "/", "", "/home/u/پروژه",
                                    std::string(200, 'a')};
  for (int i = 0; i < 40; ++i) {
    std::string p = "/";
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) p += "abcdefXYZ019 -_/."[rng() % 17];
    paths.push_back(p);
  }
  std::string expected = python_hashes(paths);
  std::string got;
  for (const auto& p : paths) {
    std::string id = derive_id(p);
    ASSERT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]([A-Za-z0-9-]{0,22}[A-Za-z0-9])?-[0-9a-f]{16}"))) << id;
    got += id.substr(id.size() - 16) + "\n";
  }
  EXPECT_EQ(got, expected);

  struct Case {
    const char* path;
    const char* name;
  };
  // 23 letters followed by !! give the 23 letters with no dash at the end. A last component
  // without an ASCII letter or digit becomes root.
  const Case cases[] = {
      {"/home/u/My Project!", "My-Project"},
      {"/home/u/abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwx"},
      {"/x/--x--", "x"},
      {"/x/پروژه", "root"},
      {"/", "root"},
      {"/a/..", "root"},
      {"/a/proj/", "proj"},
      {"/a/abcdefghijklmnopqrstuvw!!", "abcdefghijklmnopqrstuvw"},
  };
  for (const auto& c : cases) {
    std::string id = derive_id(c.path);
    EXPECT_EQ(id.substr(0, id.size() - 17), c.name) << c.path;
  }
  EXPECT_EQ(derive_id("/home/u/My Project!").rfind("My-Project-", 0), 0u);
  EXPECT_NE(derive_id("/p"), derive_id("/p/"));
  EXPECT_EQ(derive_id("/p"), derive_id("/p"));
}

class MemoryScopeDirs : public testing_support::DataDirTest {};

TEST_F(MemoryScopeDirs, RootsAndFolderLists) {
  const fs::path proj = dir() / "proj";
  fs::create_directories(proj / "src" / "lib");
  EXPECT_EQ(resolve_root(proj / "src" / "lib"), proj / "src" / "lib");
  testing_support::write_file(proj / ".git", "gitdir: elsewhere\n");  // a linked worktree
  EXPECT_EQ(resolve_root(proj / "src" / "lib"), proj);

  EXPECT_EQ(channel_memory_dir(dir(), "tg:42/ü"), dir() / "ai" / "channels" / "tg-42--" / "memory");

  // Two workspace records on one folder of company c, one of the default company, and one
  // of c whose memory folder does not exist yet.
  const fs::path other = dir() / "other";
  fs::create_directories(other);
  testing_support::write_file(dir() / "activity" / "workspaces.json",
                              R"({"w1": {"path": ")" + proj.string() + R"(", "company_id": "c"},
                                  "w2": {"path": ")" + (proj / "src").string() + R"(", "company_id": "c"},
                                  "w3": {"path": ")" + other.string() + R"(", "company_id": ""},
                                  "w4": {"path": "/nowhere", "company_id": "c"}})");
  // Because of .git, proj and proj/src have the same root, so w1 and w2 share this memory folder.
  const fs::path ws_mem = workspace_memory_dir(dir(), proj);
  fs::create_directories(ws_mem);
  fs::create_directories(workspace_memory_dir(dir(), other));
  fs::create_directories(dir() / "ai" / "memory-c");
  // The company's own folder comes first, and the spaces around its name are ignored. w4 is left
  // out because its memory folder is not on disk, while a company's own folder is listed even when
  // it is missing, as the next check shows.
  EXPECT_EQ(memory_roots_for(dir(), " c "), (std::vector<fs::path>{dir() / "ai" / "memory-c", ws_mem}));
  EXPECT_EQ(memory_roots_for(dir(), "nobody"), (std::vector<fs::path>{dir() / "ai" / "memory-nobody"}));
  auto all = memory_roots(dir());
  EXPECT_EQ(all.size(), 4u);  // ai/memory always, memory-c and the two workspace folders
  EXPECT_EQ(all[0], dir() / "ai" / "memory");
}

}  // namespace
}  // namespace memory
