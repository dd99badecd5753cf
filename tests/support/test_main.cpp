// The main of every test program: the tests, then the threads they left behind (a turn's
// bookkeeping, a stream reader) are joined before static objects are destroyed.
// Each test program gets a private temporary folder (TMPDIR, inherited by every process it
// starts) that is removed at the end, so the files the tests and their children leave in
// the temporary folder (the event capture's shadow file among them) never pile up in /tmp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/background.hpp"
#include "core/tempfile.hpp"

namespace {

std::filesystem::path make_private_tmpdir() {
  std::string templ = (core::temp_root() / "tolvane-test-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  std::filesystem::path dir(buf.data());
  ::setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::filesystem::path tmpdir = make_private_tmpdir();
  const int status = RUN_ALL_TESTS();
  const size_t left = core::background::running();
  if (left > 0 && !core::background::join_all(std::chrono::seconds(30)))
    std::fprintf(stderr, "test program: %zu background threads still running at exit\n", core::background::running());
  if (!tmpdir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpdir, ec);
  }
  return core::background::finish_process(status, std::chrono::seconds(30));
}
