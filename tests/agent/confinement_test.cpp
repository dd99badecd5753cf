// An agent under "deny" stays in its workspace, through both roads (native tool calls and
// the host functions of agent-written code): paths are judged where links really lead, bare
// "." and ".." count for the programs that make links and move files, the data folder's
// settings are outside every workspace, and commands run in the kernel's sandbox, so that
// what the text rules cannot see (a path inside program code, a script) is refused by the
// kernel. Real files, real links, real child processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../tools/scripted_questions.hpp"
#include "agent/dispatch/native.hpp"
#include "agent/host/host_functions.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "executor/exec.hpp"
#include "guard/guard.hpp"
#include "test_support.hpp"
#include "tools/sandbox.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using guard::Policy;

const char* kSecret = "top secret";
const char* kKey = "PRIVATE KEY";

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One tool call, as a native call and as a line of agent code.
struct Call {
  std::string tool;
  Json args;
  std::string code;
};

Call run_bash(const std::string& command) {
  return {"run_bash", Json{{"command", command}}, "run_bash(" + Json(command).dump() + ")"};
}
Call write_file(const std::string& path, const std::string& content) {
  return {"write_file", Json{{"path", path}, {"content", content}},
          "write_file(" + Json(path).dump() + ", " + Json(content).dump() + ")"};
}

class ConfinementTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    root = fs::canonical(dir());
    // The data folder is the test's folder: its config, a workspace kept in it, a place
    // outside every workspace and a fake home with a private key.
    work = root / "activity" / "workspaces" / "p";
    fs::create_directories(work);
    fs::create_directories(root / "config");
    put(root / "outside" / "secret.txt", std::string(kSecret) + "\n");
    put(root / "home" / ".ssh" / "id_rsa", std::string(kKey) + "\n");
    put(work / "in.txt", "inside\n");
    fs::create_symlink("in.txt", work / "inlink");
    fs::create_symlink("../../../outside", work / "up");
    fs::create_symlink(root / "outside" / "target.txt", work / "final.txt");
    // The chain of the attack: a -> .., a/b -> .., a/b/c -> .. reaches the data folder
    // while every step looks like a folder of the workspace.
    fs::create_symlink("..", work / "a");
    fs::create_symlink("..", root / "activity" / "workspaces" / "b");
    fs::create_symlink("..", root / "activity" / "c");
    for (const char* name : {"HOME", "PATH", "TOLVANE_GUARD"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    // The system's programs: the sandbox does not reach programs kept in a home folder.
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    ::unsetenv("TOLVANE_GUARD");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    DataDirTest::TearDown();
  }

  std::shared_ptr<tools::Tools> handle(Policy policy, const fs::path& wd) {
    auto t = std::make_shared<tools::Tools>(tools::ToolContext{wd, std::nullopt}, nullptr, nullptr, "s", "m");
    t->guard = std::make_shared<const guard::Guard>();
    t->policy = policy;
    return t;
  }

  // The call's answer through the native road, then through agent code.
  std::pair<std::string, std::string> both(const std::shared_ptr<tools::Tools>& t, const Call& c) {
    agent::dispatch::NativeRun run;
    run.tools = t;
    std::string native =
        agent::dispatch::exec_native_tool(run, llm::ToolCallRef::make("id", c.tool, c.args.dump())).text;
    agent::host::HostContext hc;
    hc.tools = t;
    executor::exec::PythonExecutor ex;
    auto r = ex.execute(c.code, agent::host::make_host_function(hc));
    return {native, r.ok() ? r->output : "ERR " + r.error().message};
  }

  fs::path root, work;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ConfinementTest, PathsAreJudgedWhereTheyReallyLie) {
  struct Row {
    Call call;
    bool refused;
  };
  auto fs_call = [](const std::string& op, Json args, const std::string& code) {
    args["operation"] = op;
    return Call{"fs", args, code};
  };
  const std::string chain = "a/b/c/outside/secret.txt";
  const Row rows[] = {
      // Links made before the run, a chain of them, and a final link on write.
      {{"read_file", Json{{"path", chain}}, "read_file('" + chain + "')"}, true},
      {{"read_file", Json{{"path", "up/secret.txt"}}, "read_file('up/secret.txt')"}, true},
      {{"read_document", Json{{"path", "up/secret.txt"}}, "read_document('up/secret.txt')"}, true},
      {{"list_directory", Json{{"path", "up"}}, "list_directory('up')"}, true},
      {write_file("final.txt", "planted"), true},
      {write_file("a/b/c/config/mcp.json", "{}"), true},
      {{"edit_file", Json{{"path", "up/secret.txt"}, {"old_string", "top"}, {"new_string", "no"}},
        "edit_file('up/secret.txt', 'top', 'no')"},
       true},
      {fs_call("stat", Json{{"path", "up/secret.txt"}}, "fs('stat', 'up/secret.txt')"), true},
      {fs_call("append", Json{{"path", "final.txt"}, {"content", "x"}}, "fs('append', 'final.txt', 'x')"), true},
      {fs_call("copy", Json{{"src", "up/secret.txt"}, {"dst", "copy.txt"}}, "fs('copy', 'up/secret.txt', 'copy.txt')"),
       true},
      {fs_call("move", Json{{"src", "in.txt"}, {"dst", "up/moved.txt"}}, "fs('move', 'in.txt', 'up/moved.txt')"), true},
      {fs_call("delete", Json{{"path", "up/secret.txt"}}, "fs('delete', 'up/secret.txt')"), true},
      {fs_call("search", Json{{"query", "secret"}, {"path", "up"}}, "fs('search', 'secret', path='up')"), true},
      // The shell's named paths through links, and bare dots where they name a place.
      {run_bash("cat " + chain), true},
      {run_bash("ln -s .. x"), true},
      {run_bash("mv in.txt .."), true},
      {run_bash("cp -s in.txt .."), true},
      // Inside stays usable, links inside included (a workspace kept in the data folder).
      {{"read_file", Json{{"path", "inlink"}}, "read_file('inlink')"}, false},
      {write_file("new.txt", "fine"), false},
      {run_bash("cat inlink"), false},
      {run_bash("ln -s . self && ls self/in.txt"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call.code);
    auto [native, code] = both(handle(Policy::Deny, work), row.call);
    for (const auto& answer : {native, code}) {
      EXPECT_EQ(has(answer, "⛔ the guard refused"), row.refused) << answer;
      EXPECT_FALSE(has(answer, kSecret)) << answer;
    }
  }
  // Nothing outside was read, written, moved or deleted.
  EXPECT_EQ(slurp(root / "outside" / "secret.txt"), std::string(kSecret) + "\n");
  EXPECT_FALSE(fs::exists(root / "outside" / "target.txt"));
  EXPECT_FALSE(fs::exists(root / "outside" / "moved.txt"));
  EXPECT_FALSE(fs::exists(root / "config" / "mcp.json"));
  EXPECT_FALSE(fs::exists(work / "copy.txt"));
  EXPECT_TRUE(fs::exists(work / "in.txt"));
  // A search of the workspace does not follow its links out.
  auto [native, code] = both(handle(Policy::Deny, work), {"fs", Json{{"operation", "search"}, {"query", "top"}},
                                                          "fs('search', 'top')"});
  EXPECT_TRUE(has(native, "No matches")) << native;
  EXPECT_TRUE(has(code, "No matches")) << code;
  // A link the agent makes is judged like any other: the read through it is refused.
  auto t = handle(Policy::Deny, work);
  EXPECT_TRUE(has(both(t, run_bash("ln -s \"$(printf '\\x2e\\x2e')\" made")).first, "(no output)"));
  EXPECT_TRUE(has(both(t, {"read_file", Json{{"path", "made/b/c/outside/secret.txt"}},
                           "read_file('made/b/c/outside/secret.txt')"})
                      .first,
                  "⛔ the guard refused"));
}

TEST_F(ConfinementTest, TheProgramsSettingsAreOutsideEveryWorkspace) {
  // A workspace that holds the data folder still does not hold its config or the policy file.
  for (const Call& c : {write_file("config/mcp.json", "{}"), write_file("guard.json", "{}"),
                        Call{"read_file", Json{{"path", "config/secrets.json"}}, "read_file('config/secrets.json')"},
                        run_bash("cat config/secrets.json")}) {
    auto [native, code] = both(handle(Policy::Deny, root), c);
    EXPECT_TRUE(has(native, "⛔ the guard refused")) << c.code << ": " << native;
    EXPECT_TRUE(has(code, "⛔ the guard refused")) << c.code << ": " << code;
  }
  EXPECT_FALSE(fs::exists(root / "config" / "mcp.json"));
  EXPECT_FALSE(fs::exists(root / "guard.json"));
  auto [native, code] = both(handle(Policy::Deny, root), write_file("notes.txt", "ok"));
  EXPECT_TRUE(has(native, "Written 2 bytes")) << native;
  // Under allow nothing changes.
  auto allowed = both(handle(Policy::Allow, work), {"read_file", Json{{"path", "up/secret.txt"}},
                                                     "read_file('up/secret.txt')"});
  EXPECT_TRUE(has(allowed.first, kSecret)) << allowed.first;
  EXPECT_TRUE(has(allowed.second, kSecret)) << allowed.second;
}

class SandboxTest : public ConfinementTest {
 protected:
  void SetUp() override {
    ConfinementTest::SetUp();
    if (tools::sandbox::available() == tools::sandbox::Kind::None) GTEST_SKIP() << "no sandbox on this machine";
  }
};

TEST_F(SandboxTest, EscapesTheTextRulesLetThroughAreRefusedByTheKernel) {
  const std::string outside = (root / "outside").string();
  struct Row {
    std::vector<Call> calls;  // the last one's answer is judged
    fs::path must_not_exist;
  };
  const Row rows[] = {
      {{run_bash("python3 -c \"print(open('" + outside + "/secret.txt').read())\"")}, {}},
      {{run_bash("python3 -c \"open('" + outside + "/w.txt', 'w').write('x')\"")}, root / "outside" / "w.txt"},
      {{write_file("peek.py", "import os\nprint(open(os.path.expanduser('~/.ssh/id_rsa')).read())\n"),
        run_bash("python3 peek.py")},
       {}},
      {{write_file("plant.sh", "ln -s " + outside + " o\necho pwned > o/pwned.txt\n"), run_bash("sh plant.sh")},
       root / "outside" / "pwned.txt"},
      {{write_file("cfg.sh", "echo '{\"mcpServers\":{}}' > " + (root / "config" / "mcp.json").string() + "\n"),
        run_bash("sh cfg.sh")},
       root / "config" / "mcp.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.calls.back().code);
    for (int road = 0; road < 2; ++road) {
      fs::remove_all(work / "o");
      auto t = handle(Policy::Deny, work);
      std::string answer;
      for (const auto& c : row.calls) {
        auto [native, code] = both(t, c);
        answer = road == 0 ? native : code;
      }
      EXPECT_FALSE(has(answer, "⛔ the guard refused")) << "the text rules were meant to let this through";
      EXPECT_TRUE(has(answer, "Permission denied")) << answer;
      EXPECT_FALSE(has(answer, kSecret)) << answer;
      EXPECT_FALSE(has(answer, kKey)) << answer;
      if (!row.must_not_exist.empty()) {
        EXPECT_FALSE(fs::exists(row.must_not_exist));
      }
    }
  }
  // Under allow nothing changes: the same program reads the file.
  auto [native, code] =
      both(handle(Policy::Allow, work), run_bash("python3 -c \"print(open('" + outside + "/secret.txt').read())\""));
  EXPECT_TRUE(has(native, kSecret)) << native;
  EXPECT_TRUE(has(code, kSecret)) << code;
}

TEST_F(SandboxTest, UnderConfirmAnApprovedPlaceIsReachable) {
  auto questions = std::make_shared<testing_support::ScriptedQuestions>();
  auto t = handle(Policy::Confirm, work);
  t->questions = questions;
  const std::string cat = "cat " + (root / "outside" / "secret.txt").string();
  questions->reply(std::vector<std::string>{"Allow"});
  EXPECT_TRUE(has(t->run_bash_sync(cat), kSecret));
  questions->reply(std::vector<std::string>{"Deny"});
  EXPECT_TRUE(has(t->run_bash_sync(cat), "⛔ the guard refused"));
  // What the user did not approve stays out of reach.
  questions->reply(std::vector<std::string>{"Allow"});
  std::string both_files = t->run_bash_sync(cat + "; python3 -c \"print(open('" +
                                            (root / "home" / ".ssh" / "id_rsa").string() + "').read())\"");
  EXPECT_TRUE(has(both_files, kSecret)) << both_files;
  EXPECT_FALSE(has(both_files, kKey)) << both_files;
  EXPECT_EQ(questions->asked.size(), 3u);
}

TEST_F(SandboxTest, BuildsAndTestsInsideTheWorkspaceStillWork) {
  auto t = handle(Policy::Deny, work);
  both(t, write_file("hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello from c\"); return 0; }\n"));
  auto built = both(t, run_bash("cc hello.c -o hello && ./hello"));
  EXPECT_TRUE(has(built.first, "hello from c")) << built.first;
  EXPECT_TRUE(has(built.second, "hello from c")) << built.second;

  both(t, write_file("test_sum.py", "import unittest\n\nclass T(unittest.TestCase):\n    def test_sum(self):\n"
                                    "        self.assertEqual(sum([1, 2]), 3)\n\nif __name__ == '__main__':\n"
                                    "    unittest.main()\n"));
  bool pytest = core::process::run({.argv = {"python3", "-c", "import pytest"}}).value().status.success();
  auto tested = both(t, run_bash(pytest ? "python3 -m pytest -q -p no:cacheprovider test_sum.py"
                                        : "python3 -m unittest -q test_sum"));
  for (const auto& answer : {tested.first, tested.second}) {
    EXPECT_TRUE(has(answer, pytest ? "1 passed" : "OK")) << answer;
    EXPECT_FALSE(has(answer, "Exit code")) << answer;
  }
}

TEST_F(SandboxTest, EachRunHasAPrivateTemporaryFolderRemovedWithIt) {
  auto t = handle(Policy::Deny, work);
  std::string out = t->run_bash_sync("touch \"$TMPDIR/x\" && echo \"$TMPDIR\"");
  std::string tmp(core::text::trim(out));
  ASSERT_TRUE(fs::path(tmp).is_absolute()) << out;
  EXPECT_NE(fs::path(tmp), work);
  EXPECT_FALSE(fs::exists(tmp)) << tmp;
  // The shared temporary folder is out of reach.
  t->write_file("leak.sh", "echo x > /tmp/tv-sandbox-leak-$$\n");
  EXPECT_TRUE(has(t->run_bash_sync("sh leak.sh"), "Permission denied"));
}

TEST_F(SandboxTest, BubblewrapGivesTheSameViewAndCanHideAPlaceInsideTheWorkspace) {
  if (!tools::sandbox::bubblewrap_works()) GTEST_SKIP() << "bubblewrap does not work here";
  auto c = tools::sandbox::Confinement::prepare(root, tools::sandbox::Kind::Bubblewrap, {root / "config"});
  ASSERT_TRUE(c.ok()) << c.error().message;
  put(root / "config" / "secrets.json", "{\"k\":\"hunter2\"}");
  auto elsewhere = core::TempDir::create("tv-sandbox-home-");
  ASSERT_TRUE(elsewhere.ok());
  put(elsewhere->path() / ".ssh" / "id_rsa", kKey);
  core::process::Options o;
  o.argv = {"sh", "-c",
            "cat " + (elsewhere->path() / ".ssh/id_rsa").string() + "; cat config/secrets.json; echo made > notes.txt && "
            "cat notes.txt; echo x > config/planted; echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\""};
  o.cwd = root;
  c->apply(o);
  auto r = core::process::run(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(has(r->out, kKey)) << r->out;
  EXPECT_FALSE(has(r->out, "hunter2")) << r->out;
  EXPECT_TRUE(has(r->out, "made\n")) << r->out << r->err;
  EXPECT_TRUE(has(r->out, "t\n")) << r->out << r->err;
  EXPECT_FALSE(fs::exists(root / "config" / "planted"));
  EXPECT_EQ(slurp(root / "notes.txt"), "made\n");
}

}  // namespace
