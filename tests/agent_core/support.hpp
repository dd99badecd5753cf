// Real git repositories in temp folders, with the git command line as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_core/repo.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace agent_core_test {

namespace fs = std::filesystem;

// `code` is git's exit code, or -1 when the process could not be run; `err` then holds the reason.
struct GitResult {
  int code;
  std::string out;
  std::string err;
};

// Runs git in `dir` with a fixed identity and no user or system configuration.
inline GitResult git_in(const fs::path& dir, std::vector<std::string> args, std::string input = "") {
  core::process::Options o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  // With names and dates fixed, equal trees, parents and messages give equal commit ids. These
  // variables also take precedence over the identity in a repository's own configuration.
  o.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"},        {"GIT_CONFIG_GLOBAL", "/dev/null"},
               {"GIT_AUTHOR_NAME", "Tester"},       {"GIT_AUTHOR_EMAIL", "tester@example.invalid"},
               {"GIT_COMMITTER_NAME", "Tester"},    {"GIT_COMMITTER_EMAIL", "tester@example.invalid"},
               {"GIT_AUTHOR_DATE", "1700000000 +0000"}, {"GIT_COMMITTER_DATE", "1700000000 +0000"}};
  core::process::RunLimits lim;
  // Standard input becomes a pipe only for non-empty input, so an empty string means the same as
  // passing none.
  if (!input.empty()) {
    o.in = core::process::Stdio::Pipe;
    lim.input = std::move(input);
  }
  auto r = core::process::run(o, lim);
  if (!r.ok()) return {-1, "", r.error().message};
  return {r->status.code, r->out, r->err};
}

// Records a failure and still returns the output, so the calling test runs on. A fatal ASSERT
// cannot be used here, as it needs a function returning void.
inline std::string git_ok(const fs::path& dir, std::vector<std::string> args, std::string input = "") {
  auto r = git_in(dir, args, std::move(input));
  EXPECT_EQ(r.code, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << r.err;
  return r.out;
}

// Git ends its output with a newline, which must go before an id is compared or passed on as an
// argument.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before a
  // following git command reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh repository (branch main) in a temp folder; libgit2 sees no user configuration.
struct Repo {
  // Has to stay declared before `path`: members are initialised in this order, and `path` is
  // worked out from `dir`.
  core::TempDir dir;
  fs::path path;
  explicit Repo(bool bare = false, std::vector<std::string> extra = {})
      : dir(std::move(core::TempDir::create("agent-core-").value())),
        path(fs::canonical(dir.path())) {
    std::vector<std::string> args{"init", "-q", "-b", "main"};
    if (bare) args.push_back("--bare");
    args.insert(args.end(), extra.begin(), extra.end());
    git_ok(path, args);
    // The identity set in git_in reaches only the git process it starts; the library finds this
    // one in the repository's configuration.
    git_ok(path, {"config", "user.name", "Tester"});
    git_ok(path, {"config", "user.email", "tester@example.invalid"});
  }
  agent_core::repo::AgentRepo open() const { return agent_core::repo::AgentRepo::discover(path).value(); }
  // Stages the whole work tree, not just `file`, so changes left lying about go into the commit
  // too. Content equal to what is committed makes git commit fail, as there is nothing to record.
  std::string commit_file(const std::string& file, const std::string& content, const std::string& msg) {
    write(path / file, content);
    git_ok(path, {"add", "-A"});
    git_ok(path, {"commit", "-q", "-m", msg});
    return trimmed(git_ok(path, {"rev-parse", "HEAD"}));
  }
  void fsck() const {
    // Tests leave unreferenced objects behind, and --no-dangling keeps those out of the report.
    auto r = git_in(path, {"fsck", "--strict", "--no-dangling"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
};

// Expects a full 40-digit id, since git_oid_fromstr does not expand short ones.
inline git_oid oid(const std::string& hex) {
  git_oid o;
  git_oid_fromstr(&o, hex.c_str());
  return o;
}

// Keeps libgit2 away from the user's global configuration for the whole test program.
struct NoGlobalConfig : ::testing::Environment {
  void SetUp() override;
};

}  // namespace agent_core_test
