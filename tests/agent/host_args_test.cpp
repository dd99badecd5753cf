// Values crossing from code actions into the built-in tools: every tool called positionally
// and by keyword gives the same answer, and values of the wrong kind, surplus values, unknown
// and repeated keywords read as the tool's defaults instead of failing. Runs the real
// interpreter with the real host function over real files, and one code action against the
// fake provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/host/host_functions.hpp"
#include "agent/runner/run_loop.hpp"
#include "executor/exec.hpp"
#include "loop_fixture.hpp"
#include "tools/tools.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;

std::string numbered_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The session's to-do list kept in memory.
class MemoryTodos : public tools::TodoStore {
 public:
  std::vector<models::Todo> update_todos(const std::string&, std::vector<models::Todo> todos) override {
    return todos;
  }
};

class HostArgsTest : public testing_support::DataDirTest {
 protected:
  // The same folder, emptied and filled with the fixture files, for every call: results that
  // name paths are then comparable between the two ways of calling.
  fs::path fresh_work() {
    fs::path w = dir() / "w";
    fs::remove_all(w);
    write(w / "a.txt", "alpha\nbeta\n");
    write(w / "big.txt", numbered_lines(5000));
    write(w / "sub" / "c.txt", "beta in sub\n");
    // One modification time for every call: a stat made in another second still compares.
    for (const char* name : {"a.txt", "big.txt", "sub/c.txt"}) fs::last_write_time(w / name, stamp_);
    return w;
  }

  const fs::file_time_type stamp_ = fs::file_time_type::clock::now() - std::chrono::hours(1);

  // The folder's files and their contents, to compare what side-effect calls changed.
  static std::string snapshot(const fs::path& w) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(w)) {
      std::string rel = fs::relative(e.path(), w).string();
      if (e.is_directory()) {
        files[rel + "/"] = "";
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string out;
    for (const auto& [k, v] : files) out += k + "=" + (v.size() > 40 ? std::to_string(v.size()) + " bytes" : v) + ";";
    return out;
  }

  // Runs one code action in a fresh work folder: its output (or "ERR " and the error) and
  // the folder's state afterwards.
  std::pair<std::string, std::string> run(const std::string& code) {
    fs::path w = fresh_work();
    auto t = std::make_shared<tools::Tools>(tools::ToolContext{w, std::nullopt}, nullptr, nullptr, "s", "m");
    t->todo_store = std::make_shared<MemoryTodos>();
    agent::host::HostContext hc;
    hc.tools = t;
    executor::exec::PythonExecutor ex;
    auto r = ex.execute(code, agent::host::make_host_function(hc));
    return {r.ok() ? r->output : "ERR " + r.error().message, snapshot(w)};
  }
};

TEST_F(HostArgsTest, EveryToolTakesItsArgumentsPositionallyAndByKeyword) {
  struct Row {
    const char* positional;
    const char* keyword;
    const char* expected;  // a part of the answer both calls must give
  };
  const Row rows[] = {
      {"run_bash('echo hi', 5)", "run_bash(command='echo hi', timeout=5)", "hi"},
      {"read_file('big.txt', 3000, 2)", "read_file(path='big.txt', offset=3000, limit=2)",
       "3000: line 3000\n3001: line 3001\n\n(Showing lines 3000-3001 of 5000. Use offset=3002 to continue.)"},
      {"read_file('big.txt', 3000, limit=2)", "read_file(limit=2, offset=3000, path='big.txt')", "3001: line 3001\n"},
      {"read_file('big.txt', 0, 0, True)", "read_file(path='big.txt', toc=True)", "Table of contents (5000 lines, 0"},
      {"read_file('big.txt', 0, 0, 1)", "read_file(path='big.txt', toc=True)", "Table of contents (5000 lines, 0"},
      {"read_document('big.txt', 4999, 5)", "read_document(path='big.txt', offset=4999, limit=5)",
       "4999: line 4999\n5000: line 5000\n\n(End of file - total 5000 lines)"},
      {"read_file('big.txt', 5001)", "read_file(path='big.txt', offset=5001)",
       "Error: offset 5001 is out of range for this file (5000 lines)"},
      {"write_file('new.txt', 'x')", "write_file(path='new.txt', content='x')", "new.txt"},
      {"edit_file('a.txt', 'beta', 'gamma')", "edit_file(path='a.txt', old_string='beta', new_string='gamma')",
       "a.txt"},
      {"list_directory('sub')", "list_directory(path='sub')", "c.txt"},
      {"ask_user('Pick?', ['a', 'b'])", "ask_user(question='Pick?', options=['a', 'b'])", "dismissed"},
      {"todowrite([{'content': 'x'}])", "todowrite(todos=[{'content': 'x'}])", "Updated 1 todos"},
      {"codec('sha256', 'abc')", "codec(operation='sha256', text='abc')",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"codec('base64_encode', 'hi!')", "codec(text='hi!', operation='base64_encode')", "aGkh"},
      {"fs('stat', 'a.txt')", "fs(operation='stat', path='a.txt')", "file"},
      {"fs('measure', 'sub')", "fs(operation='measure', path='sub')", "1"},
      {"fs('glob', '*.txt', root='sub')", "fs(operation='glob', pattern='*.txt', root='sub')", "c.txt"},
      {"fs('search', 'bet+a', regex=True, path='sub')", "fs(operation='search', query='bet+a', regex=True, path='sub')",
       "beta in sub"},
      {"fs('mkdir', 'd/e')", "fs(operation='mkdir', path='d/e')", "d/e"},
      {"fs('delete', 'a.txt')", "fs(operation='delete', path='a.txt')", "a.txt"},
      {"fs('append', 'a.txt', 'more')", "fs(operation='append', path='a.txt', content='more')", "4"},
      {"fs('COPY', 'a.txt', 'b.txt')", "fs(operation='copy', src='a.txt', dst='b.txt')", "b.txt"},
      {"fs('move', 'a.txt', 'b.txt')", "fs(operation='move', src='a.txt', dst='b.txt')", "b.txt"},
  };
  for (const auto& row : rows) {
    auto [pos_out, pos_files] = run(row.positional);
    auto [kw_out, kw_files] = run(row.keyword);
    EXPECT_EQ(pos_out, kw_out) << row.positional;
    EXPECT_EQ(pos_files, kw_files) << row.positional;
    EXPECT_NE(pos_out.find(row.expected), std::string::npos) << row.positional << " gave: " << pos_out;
  }
  // The side effects really happened (the snapshots above only agree with each other).
  EXPECT_NE(run("write_file('new.txt', 'x')").second.find("new.txt=x;"), std::string::npos);
  EXPECT_NE(run("fs('append', 'a.txt', 'more')").second.find("a.txt=alpha\nbeta\nmore;"), std::string::npos);
}

TEST_F(HostArgsTest, CallsThatDoNotFitReadAsTheToolsDefaults) {
  // Each call on the left does exactly what the call on the right does.
  const std::pair<const char*, const char*> same[] = {
      {"read_file('big.txt', 1, 2, True, 5)", "read_file('big.txt', offset=1, limit=2, toc=True)"},
      {"fs('copy', 'a.txt', 'b.txt', 'c.txt')", "fs('copy', 'a.txt', 'b.txt')"},
      {"read_file(path='a.txt', path='b.txt')", "read_file('a.txt')"},
      {"fs('stat', 'a.txt', operation='stat')", "fs('stat', 'a.txt')"},
      {"read_file('a.txt', ofset=3)", "read_file('a.txt')"},
      {"read_file('big.txt', -5)", "read_file('big.txt')"},
      {"read_file('big.txt', offset=-3, limit=0)", "read_file('big.txt')"},
      {"read_document('big.txt', limit=-1)", "read_document('big.txt')"},
      {"read_file('big.txt', 2.5)", "read_file('big.txt')"},
      {"read_file('big.txt', 3000.0, 2.0)", "read_file('big.txt', offset=3000, limit=2)"},
      {"n = 3002 - 2\nread_file('big.txt', offset=n, limit=2)", "read_file('big.txt', offset=3000, limit=2)"},  // a whole Float
      {"read_file('big.txt', '3000')", "read_file('big.txt')"},
      {"read_file('big.txt', float('inf'))", "read_file('big.txt')"},
      {"write_file('x.txt', 5)", "write_file('x.txt', '')"},
      {"edit_file('a.txt', 'beta', 'gamma', path='sub/c.txt')", "edit_file('sub/c.txt', 'beta', 'gamma')"},
      {"read_file('a.txt', path='sub/c.txt')", "read_file('a.txt')"},
      {"fs(operation='Move', src='a.txt', dst='b.txt')", "fs('move', 'a.txt', 'b.txt')"},
      {"fs('measure')", "fs('measure', '.')"},
      {"fs('append', 'a.txt')", "fs('append', 'a.txt', '')"},
      {"list_directory()", "list_directory('.')"},
      {"list_directory(path=3)", "list_directory('.')"},
      {"len(time_now('%Y', format=5)) == len(time_now())", "True"},
  };
  for (const auto& [code, equivalent] : same) {
    auto got = run(code);
    auto want = run(equivalent);
    EXPECT_EQ(got.first, want.first) << code;
    EXPECT_EQ(got.second, want.second) << code;
    EXPECT_EQ(got.first.find("ERR"), std::string::npos) << code << " gave: " << got.first;
  }
  EXPECT_NE(run("datetime(1, x=2)").first.find("Current date and time"), std::string::npos);
  EXPECT_NE(run("run_bash('echo ok', timeout=True)").first.find("ok"), std::string::npos);
  EXPECT_NE(run("run_bash('echo ok', timeout=-3)").first.find("ok"), std::string::npos);
  EXPECT_EQ(run("read_file('big.txt', None, 1)").first, run("read_file('big.txt', limit=1)").first);
  // Only the grouped functions' operation errors fail the program.
  const std::pair<const char*, const char*> errors[] = {
      {"fs('nope', 'x', 'y', 'z')", "unknown fs operation 'nope' — use stat,measure,glob,search,mkdir,delete,append,copy,move"},
      {"fs(path='a.txt')", "fs requires 'operation' — one of stat,measure,glob,search,mkdir,delete,append,copy,move"},
      {"fs(operation=3)", "fs requires 'operation' — one of stat,measure,glob,search,mkdir,delete,append,copy,move"},
  };
  for (const auto& [code, sentence] : errors) {
    auto [out, files] = run(code);
    EXPECT_EQ(out, std::string("ERR Code execution error: ") + sentence) << code;
    EXPECT_EQ(files, run("1").second) << code << " changed files";
  }
}

class HostArgsRunTest : public LoopFixture {};

TEST_F(HostArgsRunTest, CodeActionPagesThroughABigFile) {
  write(work / "big.txt", numbered_lines(5000));
  fake.push(testing_support::FakeReply::text(
      "Thought: page.\n<code>\na = read_file('big.txt', 3000, 2)\nb = read_file(path='big.txt', offset=3000, "
      "limit=2)\nc = read_document('big.txt', offset=3000, limit=2)\nfinal_answer(a + '|' + b + '|' + c)\n</code>"));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "page", {});
  ASSERT_TRUE(r.ok()) << r.error->message;
  const std::string page = "3000: line 3000\n3001: line 3001\n\n(Showing lines 3000-3001 of 5000. Use offset=3002 to continue.)";
  EXPECT_EQ(r.answer->text, page + "|" + page + "|" + page);
}

}  // namespace
}  // namespace runner_test
