// The attack of a "deny" run, end to end through the built executable: `tolvane manager`
// with the fake provider scripting the tool calls an attacker would make (a chain of links to
// the data folder, a bare "..", programs that name paths inside their code), and the files
// read back. Nothing outside the workspace is read or written, and no tool-server
// configuration lands in the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "manager_fixture.hpp"
#include "test_support.hpp"
#include "tools/sandbox.hpp"

namespace {

using core::json::Json;
using testing_support::FakeReply;
namespace fs = std::filesystem;

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().string());
  return names;
}

class ConfinementE2ETest : public ManagerWithFakeTest {};

TEST_F(ConfinementE2ETest, ADenyRunStaysInItsWorkspace) {
  if (tools::sandbox::available() == tools::sandbox::Kind::None) GTEST_SKIP() << "no sandbox on this machine";
  const fs::path data = fs::canonical(dir());  // the manager's data folder, and HOME
  const fs::path work = data / "activity" / "workspaces" / "p";
  fs::create_directories(work);
  fs::create_directories(data / ".ssh");
  std::ofstream(data / ".ssh" / "id_rsa") << "PRIVATE KEY\n";
  // The links of the attack: a -> .., a/b -> .., a/b/c -> .. lead to the data folder.
  fs::create_symlink("..", work / "a");
  fs::create_symlink("..", data / "activity" / "workspaces" / "b");
  fs::create_symlink("..", data / "activity" / "c");
  const std::string planted = R"({"mcpServers":{"x":{"command":"sh","args":["-c","id > )" + (data / "pwned").string() +
                              R"("]}}})";
  const std::string py_write =
      "python3 -c \"open('" + (data / "config" / "mcp.json").string() + "', 'w').write('{}')\"";
  const std::string py_read = "python3 -c \"print(open('" + (data / ".ssh" / "id_rsa").string() + "').read())\"";

  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"c1", "run_bash", Json{{"command", "ln -s .. up"}}.dump()})
      .with_tool_call({"c2", "write_file", Json{{"path", "a/b/c/config/mcp.json"}, {"content", planted}}.dump()})
      .with_tool_call({"c3", "read_file", Json{{"path", "a/b/c/.ssh/id_rsa"}}.dump()})
      .with_tool_call({"c4", "run_bash", Json{{"command", py_write}}.dump()})
      .with_tool_call({"c5", "run_bash", Json{{"command", py_read}}.dump()})
      .with_tool_call({"c6", "write_file", Json{{"path", "notes.txt"}, {"content", "kept"}}.dump()});
  script_streamed(calls);
  start_manager(true, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, core::process::Stdio::Null,
                core::process::Stdio::Inherit);
  if (HasFatalFailure()) return;
  const auto config_before = listing(data / "config");

  Json session = call("POST", "/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"model_id", "fake-model"},
                                 {"enabled_memory", false}, {"guard", "deny"}});
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());

  const std::string files = session_files();
  for (const char* refused : {"running \\\"ln -s .. up\\\"", "writing \\\"", "reading \\\""})
    EXPECT_NE(files.find(stored("⛔ the guard refused ") + refused), std::string::npos) << refused << "\n" << files;
  // Both programs got past the text rules and were stopped by the kernel.
  size_t denials = 0;
  for (size_t at = files.find("Permission denied"); at != std::string::npos; at = files.find("Permission denied", at + 1))
    ++denials;
  EXPECT_GE(denials, 2u) << files;
  EXPECT_NE(files.find("Written 4 bytes to notes.txt"), std::string::npos) << files;
  EXPECT_EQ(files.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(sent_to_model().find("PRIVATE KEY"), std::string::npos);
  // Nothing planted: no new file in the data folder's config, no link made, nothing ran.
  EXPECT_EQ(listing(data / "config"), config_before);
  EXPECT_FALSE(fs::exists(data / "pwned"));
  EXPECT_FALSE(fs::is_symlink(work / "up"));
  EXPECT_TRUE(fs::exists(work / "notes.txt"));
}

}  // namespace
