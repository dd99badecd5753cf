// A real folder to run the file tools in, a tool handle working there, and a way to run git.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "guard/guard.hpp"
#include "test_support.hpp"
#include "tools/diff_box.hpp"
#include "tools/tools.hpp"

namespace file_tools_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class WorkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::TempDir::create("tv-filetools-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    root = fs::canonical(dir_->path());
  }
  tools::Tools handle(bool with_diff_box = true) const {
    tools::Tools t(tools::ToolContext{root, std::nullopt}, nullptr, nullptr, "s1", "m1");
    if (with_diff_box) t.diff_box = std::make_shared<tools::files::DiffBox>();
    return t;
  }
  static std::shared_ptr<const guard::Guard> guard_from(const std::string& json) {
    return std::make_shared<const guard::Guard>(guard::Guard::compile_from_json(json, "/nonexistent-home", std::nullopt));
  }
  fs::path root;

 private:
  std::optional<core::TempDir> dir_;
};

// Runs git with `args` in `cwd`; the output streams joined, and whether it succeeded.
inline std::pair<bool, std::string> git(const fs::path& cwd, std::vector<std::string> args) {
  core::process::Options o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  auto r = core::process::run(o);
  if (!r) return {false, r.error().message};
  return {r->status.success(), r->out + r->err};
}

}  // namespace file_tools_test
