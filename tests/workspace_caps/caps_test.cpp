/*
 * Runs the workspace interface calls for reading, listing, writing, updating, deleting and
 * searching files on a real temporary folder, and compares the text or error they return. The
 * fixture creates an AppState with two workspaces, one bound to a folder and one with an empty
 * path, and a helper that folds success and failure into one string so that a table can expect
 * either. The rows of the main table share one folder and run in order, so later rows see what
 * earlier ones wrote. The last test reaches the same calls through the service registry.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app_state/app_state.hpp"
#include "test_support.hpp"
#include "tools/channel_seams.hpp"
#include "workspace_caps/caps.hpp"

namespace workspace_caps {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  // An ofstream does not create folders, so the parents are made first. The stream is a temporary
  // and closes at the end of its statement, so the next call sees the whole file.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct CapsTest : testing_support::DataDirTest {
  std::shared_ptr<app_state::AppState> app;
  std::string ws, empty_ws;
  fs::path folder() const { return dir() / "proj"; }
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir() / "data");
    fs::create_directories(folder());
    // Plain auto deduction makes the lambda return the id by value, so the string outlives the
    // callback.
    ws = app->workspaces.with([&](auto& s) { return s.create_workspace_for("Proj", folder().string(), "default").id; });
    empty_ws = app->workspaces.with([&](auto& s) { return s.create_workspace_for("Blank", "", "default").id; });
  }
  std::string call(const std::string& iface, const Json& args) {
    auto r = call_interface(*app, ws, iface, args);
    return r ? *r : "ERR " + r.error().message;
  }
};

TEST_F(CapsTest, CatalogueGolden) {
  Json known = capabilities(*app, ws);
  EXPECT_EQ(known["title"], "Proj");
  EXPECT_EQ(known["path"], folder().string());
  // An id that matches no workspace is no error: the title falls back to the id and the path is
  // empty. The golden file uses this result because it contains no temporary path that would
  // differ between runs.
  Json unknown = capabilities(*app, "nope");
  EXPECT_EQ(unknown["title"], "nope");
  EXPECT_EQ(unknown["path"], "");
  EXPECT_TRUE(testing_support::matches_golden("capabilities.json", core::json::dump_pretty(unknown)));
}

TEST_F(CapsTest, InterfaceCalls) {
  write(folder() / "b.txt", "bee");
  write(folder() / "a.txt", "one two two");
  fs::create_directories(folder() / "a");
  // The workspace check comes first, whatever the name.
  for (const char* name : {"read_file", "bogus"}) {
    EXPECT_EQ(call_interface(*app, "nope", name, Json::object()).error().message, "workspace has no path");
    EXPECT_EQ(call_interface(*app, empty_ws, name, Json::object()).error().message, "workspace has no path");
  }
  // Order matters here. Replacing "two" in "one two two" changes the first match only, giving "one
  // 2 two"; the update without old_string then puts its text in front, giving ">one 2 two".
  // "héllo" counts as 6 bytes because é takes two in UTF-8.
  struct Case {
    const char* iface;
    Json args;
    std::string expect;
  } cases[] = {
      {"Read_File", {{"path", "a.txt"}}, "ERR unknown workspace interface 'Read_File'"},
      {"read_file", {{"path", "a.txt"}}, "one two two"},
      {"list_folder", Json::object(), "a.txt\na/\nb.txt"},
      {"list_folder", {{"path", "a"}}, "(empty)"},
      {"list_folder", {{"path", "b.txt"}}, "ERR not a folder: " + (folder() / "b.txt").string()},
      {"write_file", {{"path", "  "}}, "ERR write_file needs a non-empty `path`"},
      {"write_file", Json::object(), "ERR write_file needs a non-empty `path`"},
      {"write_file", {{"path", "a"}}, "ERR write_file " + (folder() / "a").string() +
                                          " is a directory, not a file — remove it or target a file inside it"},
      {"write_file", {{"path", "notes/today.md"}, {"content", "héllo"}}, "wrote 6 bytes to notes/today.md"},
      {"write_file", {{"path", "empty.txt"}}, "wrote 0 bytes to empty.txt"},
      {"update_file", {{"path", "a.txt"}, {"old_string", "two"}, {"new_string", "2"}}, "updated a.txt"},
      {"read_file", {{"path", "a.txt"}}, "one 2 two"},
      {"update_file", {{"path", "a.txt"}, {"new_string", ">"}}, "updated a.txt"},
      {"read_file", {{"path", (folder() / "a.txt").string()}}, ">one 2 two"},
      {"update_file", {{"path", "a.txt"}, {"old_string", "zzz"}}, "ERR old_string not found in a.txt"},
      {"delete_file", {{"path", "b.txt"}}, "deleted b.txt"},
      {"search_folder", {{"query", "nothing"}}, "no matches for 'nothing'"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.iface, c.args), c.expect) << c.iface << " " << c.args.dump();
  EXPECT_EQ(slurp(folder() / "notes" / "today.md"), "héllo");
  EXPECT_FALSE(fs::exists(folder() / "b.txt"));
  // rfind with position 0 tests for a prefix, so the reason after the colon is left open. The
  // folder is empty and still must not be deleted.
  EXPECT_EQ(call("delete_file", {{"path", "a"}}).rfind("ERR delete_file " + (folder() / "a").string() + ": ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(folder() / "a"));
  EXPECT_EQ(call("read_file", {}).rfind("ERR read_file " + folder().string() + "/: ", 0), 0u);
}

TEST_F(CapsTest, SearchFolderAndSizeBound) {
  write(folder() / "readme.md", "");
  write(folder() / "reader" / "ReadMe.txt", "");
  write(folder() / "reader" / "other.txt", "");
  // The upper-case query must find both readme.md and ReadMe.txt, so case is ignored. other.txt
  // lies in a folder whose name matches, yet only two lines come back: the file's own name
  // decides.
  auto found = call("search_folder", {{"query", "READ"}});
  EXPECT_NE(found.find((folder() / "readme.md").string()), std::string::npos);
  EXPECT_NE(found.find((folder() / "reader" / "ReadMe.txt").string()), std::string::npos);
  // The added line feed tells a line for the folder itself from the same text at the start of
  // ReadMe.txt's path.
  EXPECT_EQ(found.find((folder() / "reader") .string() + "\n"), std::string::npos);
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 1);
  for (int i = 0; i < 60; ++i) write(folder() / "many" / ("log" + std::to_string(i) + ".txt"), "");
  auto sixty = call("search_folder", {{"query", "log"}, {"path", "many"}});
  // Line feeds only separate the results, so 49 of them mean 50 lines: the list is cut at 50 of
  // the 60 matches.
  EXPECT_EQ(std::count(sixty.begin(), sixty.end(), '\n'), 49);
  // A 65 MiB file is refused by read_file and update_file, as the file tools refuse it.
  {
    std::ofstream big(folder() / "big.txt", std::ios::binary);
    // Seeking to the last byte and writing it gives the file its full size without writing 65 MiB
    // of data.
    big.seekp((65ll << 20) - 1);
    big.put('x');
  }
  const std::string big = (folder() / "big.txt").string();
  EXPECT_EQ(call("read_file", {{"path", "big.txt"}}), "ERR read_file " + big + ": file larger than 64 MiB");
  EXPECT_EQ(call("update_file", {{"path", "big.txt"}, {"old_string", "x"}}),
            "ERR update_file " + big + ": file larger than 64 MiB");
}

TEST_F(CapsTest, TheChannelToolsSeamIsRegistered) {
  auto seam = app->services.get<tools::WorkspaceInterfaces>(tools::seam_name::workspace_interfaces);
  ASSERT_TRUE(seam);
  write(folder() / "x.txt", "seam");
  EXPECT_EQ(seam->call_interface(ws, "read_file", {{"path", "x.txt"}}).value(), "seam");
}

}  // namespace
}  // namespace workspace_caps
