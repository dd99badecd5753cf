// A loopback OpenSSH server per test and this process's HOME in the test's data folder, so
// the known_hosts file the client reads and extends is the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "loopback_sshd.hpp"
#include "ssh_deploy/ssh.hpp"
#include "test_support.hpp"

namespace testing_support {
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
}  // namespace testing_support

class SshServerTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    if (auto why = testing_support::LoopbackSshd::unavailable()) GTEST_SKIP() << *why;
    DataDirTest::SetUp();
    home = dir() / "home";
    std::filesystem::create_directories(home);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home.c_str(), 1);
    sshd = std::make_unique<testing_support::LoopbackSshd>();
  }
  void TearDown() override {
    sshd.reset();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    if (!home.empty()) DataDirTest::TearDown();
  }
  ssh_deploy::SshTarget target() const {
    ssh_deploy::SshTarget t;
    t.host = "127.0.0.1";
    t.port = sshd->port();
    t.user = testing_support::LoopbackSshd::kUser;
    t.password = sshd->password();
    return t;
  }

  std::filesystem::path home;
  std::unique_ptr<testing_support::LoopbackSshd> sshd;

 private:
  std::optional<std::string> old_home_;
};
