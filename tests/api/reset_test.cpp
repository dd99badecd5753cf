// The reset's own pieces in process: which entries of the data directory survive, the port
// of the relaunch, and the refused requests that must not delete anything. The reset as a
// whole (it ends the process) runs against the built executable in tests/app.
#include <fstream>
#include <set>

#include "api/settings/reset.hpp"
#include "session_fixture.hpp"

namespace session_tests {
namespace {

namespace fs = std::filesystem;

// Every path under `root`, relative, with folders marked by a trailing "/"; links are listed
// and not entered.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A filled data directory: the kept files among look-alikes, folders to go whole, the
// manager's own files and a link that points outside.
void fill(const fs::path& d, const fs::path& outside) {
  for (const char* f : {"config/auth.json", "config/providers.json", "config/settings.json", "config/ai/rules.md",
                        "config/x/auth.json", "data/providers.json", "data/other.json", "activity/sessions/s1.json",
                        "stream_capture.jsonl", "manager.log", "manager.lock", "auth.json", "data2/providers.json"})
    write(d / f);
  write(outside / "precious.txt");
  fs::create_directory_symlink(outside, d / "linked");
  fs::create_symlink(outside / "precious.txt", d / "config" / "link.txt");
}

class ResetDirTest : public testing_support::DataDirTest {};

TEST_F(ResetDirTest, DefaultKeepsOnlyTheLoginAndProvidersBesideTheManagerFiles) {
  const fs::path d = dir() / "D", outside = dir() / "outside";
  fill(d, outside);
  api::settings::clear_data_dir(d, false);
  EXPECT_EQ(tree(d), (std::set<std::string>{"config/", "config/auth.json", "config/providers.json", "data/",
                                            "data/providers.json", "manager.log", "manager.lock"}));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST_F(ResetDirTest, RemovingTheAccountKeepsOnlyTheManagerFiles) {
  const fs::path d = dir() / "D", outside = dir() / "outside";
  fill(d, outside);
  api::settings::clear_data_dir(d, true);
  EXPECT_EQ(tree(d), (std::set<std::string>{"manager.log", "manager.lock"}));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST_F(ResetDirTest, AMissingDirectoryIsCreated) {
  api::settings::clear_data_dir(dir() / "a" / "b", false);
  EXPECT_TRUE(fs::is_directory(dir() / "a" / "b"));
}

TEST_F(ResetDirTest, ContentsExceptComparesDirectEntriesOnly) {
  write(dir() / "f" / "keep.json");
  write(dir() / "f" / "sub" / "keep.json");
  write(dir() / "f" / "gone.json");
  // Spelled with a doubled separator: still the same entry.
  api::remove_dir_contents_except(dir() / "f", {dir() / "f//keep.json", dir() / "f" / "sub" / "keep.json"});
  EXPECT_EQ(tree(dir() / "f"), (std::set<std::string>{"keep.json"}));
}

TEST_F(ResetDirTest, RelaunchPortComesFromTheLockOr8090) {
  const std::pair<const char*, uint16_t> cases[] = {
      {R"({"pid":1,"port":9123})", 9123}, {R"({"port":0})", 0},          {R"({"port":65537})", 1},
      {R"({"port":-1})", 8090},           {R"({"port":"9123"})", 8090},  {R"({"port":9.5})", 8090},
      {R"({"pid":1})", 8090},             {"not json", 8090},            {R"([9123])", 8090},
  };
  for (const auto& [text, port] : cases) {
    write(dir() / "manager.lock", text);
    EXPECT_EQ(api::settings::relaunch_port(dir()), port) << text;
  }
  fs::remove(dir() / "manager.lock");
  EXPECT_EQ(api::settings::relaunch_port(dir()), 8090);
}

// Refused requests end before anything is stopped or deleted (a reset that went through
// would end this test program, so only refusals are sent here).
TEST_F(SessionApiTest, RefusedResetRequestsDeleteNothing) {
  write(dir() / "config" / "settings.json", "{}");
  write(dir() / "activity" / "keep.txt");
  struct Case {
    std::optional<Json> body;
    std::string content_type;
    long status;
  };
  const Case cases[] = {
      {Json(""), "application/json", 400},  // a string body is sent as it is: empty here
      {Json{{"remove_account", "yes"}}, "application/json", 422},
      {Json{{"remove_account", 1}}, "application/json", 422},
      {Json{{"remove_account", true}}, "text/plain", 415},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/reset", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body->dump() << " " << c.content_type;
  }
  EXPECT_TRUE(fs::exists(dir() / "config" / "settings.json"));
  EXPECT_TRUE(fs::exists(dir() / "activity" / "keep.txt"));
}

}  // namespace
}  // namespace session_tests
