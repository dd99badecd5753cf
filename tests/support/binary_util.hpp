// Running the built `tolvane` executable from tests, with a temporary data directory and
// a free port; everything started is killed when the fixture goes, even after a failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "process_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

class BinaryTest : public testing_support::DataDirTest {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Runs the executable this test program was built with (defined below, where the
  // program's path is known).
  BinaryTest();

  void SetUp() override;
  void TearDown() override;

  core::process::Options options(std::vector<std::string> args, Env env = {}) const;
  // Runs to the end (at most 60 s).
  core::process::Output run(std::vector<std::string> args, Env env = {});
  // Starts a long-running mode (output piped unless told otherwise); killed at the end of
  // the test.
  core::process::Child start(std::vector<std::string> args, Env env = {},
                             core::process::Stdio out = core::process::Stdio::Pipe,
                             core::process::Stdio err = core::process::Stdio::Pipe);

  // Reads a child's pipe until `needle` shows up or `seconds` pass; the text read so far.
  static std::string read_until(int fd, const std::string& needle, int seconds = 15);

  // Until a manager answers the health probe on the port (false after `seconds`).
  bool wait_manager_up(int seconds = 15, const std::string& password = "");
  bool wait_manager_down(int seconds = 15, const std::string& password = "");

  fs::path lock() const { return dir() / "manager.lock"; }
  std::string port_text() const { return std::to_string(port_); }

  uint16_t port_ = 0;
  std::string binary_;  // the executable the helpers run
  testing_support::Reaper reaper_;
};

// Each test program is compiled with the path of the executable (TOLVANE_BINARY); this
// support library is not, and never constructs the fixture itself.
#ifdef TOLVANE_BINARY
inline BinaryTest::BinaryTest() : binary_(TOLVANE_BINARY) {}
#endif
