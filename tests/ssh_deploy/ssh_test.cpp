// The SSH layer against a real OpenSSH server on loopback: command output and its order,
// time-outs, authentication and connection failures, the host-key check, and uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/process.hpp"
#include "core/random.hpp"
#include "loopback_sshd.hpp"
#include "ssh_deploy/ssh.hpp"
#include "ssh_fixture.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using ssh_deploy::ssh_exec;
using ssh_deploy::ssh_upload;

// Runs ssh_exec and ssh_upload against a server and a HOME made for each test, and fixes what
// their callers can count on. For a command, the exit status does not matter: its output is a
// success, while a failed connection, login or host-key check is an error. For an upload, a
// nonzero remote status is an error as well. Effects on the server are checked directly, because
// its account's home folder is also a local path.
TEST_F(SshServerTest, ExecGathersBothStreamsInArrivalOrderWhateverTheExitStatus) {
  // The two outputs travel as separate streams, so the short sleeps space the writes far enough
  // apart for their arrival order to be definite.
  auto out = ssh_exec(target(), "for i in 1 2 3; do echo out$i; sleep 0.1; echo err$i >&2; sleep 0.1; done", 20);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, "out1\nerr1\nout2\nerr2\nout3\nerr3\n");

  // In the last row printf emits the byte 0xFF, which comes back as the three bytes of U+FFFD. The
  // expected literal is split before b, since b is a hexadecimal digit and would be read as part
  // of the escape.
  struct Case {
    const char* command;
    const char* output;
  } cases[] = {
      {"echo failing; exit 1", "failing\n"},
      {"true", ""},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},  // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    auto r = ssh_exec(target(), c.command, 20);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().message;
    EXPECT_EQ(*r, c.output) << c.command;
  }
}

TEST_F(SshServerTest, ASilentCommandEndsAtTheInactivityTimeOutWithWhatCameBefore) {
  auto start = std::chrono::steady_clock::now();
  // The limit of 1 second is shorter than the silent 5 seconds, and reaching it is a success with
  // partial output, not an error.
  auto out = ssh_exec(target(), "echo before; sleep 5; echo after", 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, "before\n");
  // Below the 5 seconds of the sleep, so the call cannot have waited for the command to finish.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

TEST_F(SshServerTest, WrongPasswordAndClosedPortFailWithTheirTexts) {
  auto t = target();
  t.password = "not-" + sshd->password();
  auto wrong = ssh_exec(t, "true", 10);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "SSH password authentication rejected");

  auto closed = target();
  // Nothing listens on a port just found free, so the connection is refused.
  closed.port = testing_support::free_loopback_port();
  auto refused = ssh_exec(closed, "true", 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("SSH connect failed: ")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;

  auto up = ssh_upload(t, "/tmp/never", "x");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message, "SSH password authentication rejected");
}

TEST_F(SshServerTest, FirstContactRecordsTheKeyAndAChangedKeyRunsNothing) {
  fs::path known = home / ".ssh" / "known_hosts";
  ASSERT_FALSE(fs::exists(home / ".ssh"));
  auto first = ssh_exec(target(), "echo hi", 10);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, "hi\n");
  // The client had to create the folder itself, and with mode 0700.
  EXPECT_EQ(fs::status(home / ".ssh").permissions() & fs::perms::all, fs::perms::owner_all);

  // The form known_hosts uses for a port other than 22; ssh-keygen -F looks the entry up, hashed
  // or not, and succeeds if it is there.
  std::string entry = "[127.0.0.1]:" + std::to_string(sshd->port());
  core::process::Options find;
  find.argv = {"ssh-keygen", "-F", entry, "-f", known.string()};
  auto found = core::process::run(find);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->status.success()) << found->out << found->err;

  auto again = ssh_exec(target(), "echo again", 10);
  ASSERT_TRUE(again.ok()) << again.error().message;

  sshd->regenerate_host_keys();
  // The command would leave a file behind, so its absence shows that the key is checked before
  // anything runs.
  auto changed = ssh_exec(target(), "touch ~/marker-ran", 10);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.error().message.starts_with("SSH connect failed: ")) << changed.error().message;
  EXPECT_FALSE(fs::exists(sshd->user_home() / "marker-ran"));
  auto up = ssh_upload(target(), (sshd->user_home() / "marker-upload").string(), "x");
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error().message.starts_with("SSH connect failed: ")) << up.error().message;
  EXPECT_FALSE(fs::exists(sshd->user_home() / "marker-upload"));
}

TEST_F(SshServerTest, UploadWritesTheExactBytesWithMode755) {
  // The rows cover no data at all, 1 MiB of arbitrary bytes, and a path that breaks unless it is
  // quoted for the remote shell.
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"upload-empty", ""},
      {"upload-random", core::random_bytes(size_t{1} << 20)},
      {"upload-with space and 'quote'", "quoted\n"},
  };
  for (const auto& c : cases) {
    fs::path p = sshd->user_home() / c.name;
    auto up = ssh_upload(target(), p.string(), c.content);
    ASSERT_TRUE(up.ok()) << c.name << ": " << up.error().message;
    // Reading through a redirection keeps the file name out of the output, so the digest is its
    // first 64 characters.
    std::string remote_sum = sshd->as_user("sha256sum < " + ssh_deploy::shell_single_quote(p.string()));
    EXPECT_EQ(remote_sum.substr(0, 64), testing_support::sha256_hex(c.content)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << c.name;
    // The mask includes the set-id and sticky bits, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
  }
}

TEST_F(SshServerTest, UploadReportsTheRemoteExitStatus) {
  sshd->set_base64_exit(3);
  auto up = ssh_upload(target(), (sshd->user_home() / "upload-three").string(), "abc");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message, "upload exited 3");
  // Reset so that the next failure comes from the folder's permissions and not from the forced
  // status.
  sshd->set_base64_exit(0);

  auto denied = ssh_upload(target(), "/root/not-allowed/file", "abc");
  ASSERT_FALSE(denied.ok());
  // The exact status depends on the remote shell, so just the start of the text is fixed.
  EXPECT_TRUE(denied.error().message.starts_with("upload exited ")) << denied.error().message;
}
