// The headless manager, web mode and stop command of the built executable, each test on
// its own data directory and free port; everything started is killed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "binary_util.hpp"
#include "core/json.hpp"
#include "stores/json_files.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::write_file;

// Fixture for tests that drive the built executable as separate processes and judge it by its exit
// status, printed text and lock file. A typical test starts a manager, waits until it answers,
// then runs a second command against the same port and checks what became of both. Launching does
// not wait for readiness, so wait_manager_up has to come before a test reads the lock or sends a
// signal.
class ManagerBinaryTest : public BinaryTest {
 protected:
  core::process::Child start_manager(Env env = {}, const std::string& host = "127.0.0.1") {
    auto m = start({"manager", "--port", port_text(), "--hostname", host}, std::move(env));
    return m;
  }

  // A parse failure is recorded without ending the test, and the caller then gets a default Json.
  // The file text goes into the failure message.
  core::json::Json lock_json() {
    auto j = core::json::parse(read_file(lock()));
    EXPECT_TRUE(j.ok()) << read_file(lock());
    return j.ok() ? *j : core::json::Json();
  }

  // Polls every 10 ms, so the default of 15 seconds means 1500 tries and 2 seconds means 200. An
  // empty result means the process was still running at the deadline; nothing here kills it.
  static std::optional<core::process::ExitStatus> wait_exit(core::process::Child& c, int seconds = 15) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (auto st = c.try_wait()) return st;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // The marker holds control bytes that the expected messages do not contain, so the search should
  // not stop on a match and the rest of the output is collected.
  static std::string drain(int fd) { return read_until(fd, "\x01never\x01", 1); }
};

TEST_F(ManagerBinaryTest, LockRecordsTheOwnerAndASecondManagerIsRefused) {
  // A host other than the default of start_manager, so the hostname check below shows that the
  // lock records the argument given.
  auto m = start_manager({}, "0.0.0.0");
  ASSERT_TRUE(wait_manager_up());
  auto j = lock_json();
  std::vector<std::string> keys;
  // The keys are gathered in iteration order and compared as a list, so this checks their order as
  // well as their names. The expected order is not alphabetical, so a Json type that sorted its
  // keys would fail.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "hostname", "started_at", "bin_len", "bin_mtime"}));
  EXPECT_EQ(j["pid"].get<pid_t>(), m.pid());
  EXPECT_EQ(j["port"].get<int>(), port_);
  EXPECT_EQ(j["hostname"], "0.0.0.0");
  struct stat st {};
  // The lock identifies the build by the size and modification time of the executable, the time in
  // whole seconds, so both are compared with the file on disk.
  ASSERT_EQ(::stat(TOLVANE_BINARY, &st), 0);
  EXPECT_EQ(j["bin_len"].get<uint64_t>(), static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(j["bin_mtime"].get<int64_t>(), static_cast<int64_t>(st.st_mtim.tv_sec));
  // Kept to show that a refused launch leaves the owner's lock unchanged to the byte.
  std::string before = read_file(lock());

  // The refusal must not depend on the host asked for: one pass differs from the running manager's
  // host and the other equals it.
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    auto second = run({"manager", "--port", port_text(), "--hostname", host});
    EXPECT_EQ(second.status.code, 1);
    EXPECT_EQ(second.err, "tolvane manager is already running on :" + port_text() + " — refusing a second owner.\n");
    EXPECT_EQ(read_file(lock()), before);
  }
  EXPECT_FALSE(m.try_wait().has_value());
}

TEST_F(ManagerBinaryTest, ALiveLockOwnerRefusesTheClaim) {
  // The owner is a plain sleep process that serves nothing, so only the live pid in the lock can
  // cause this refusal. That is why the message differs from the one for a manager that answers on
  // the port.
  core::process::Options o;
  o.argv = {"sleep", "60"};
  auto owner = core::process::spawn(o);
  ASSERT_TRUE(owner.ok());
  // The recorded port 1 is not the port asked for, and the build fields are left out: a live pid
  // is enough to refuse the claim.
  std::string held = R"({"pid":)" + std::to_string(owner->pid()) + R"(,"port":1,"hostname":"127.0.0.1","started_at":")" +
                     stores::now_iso() + R"("})";
  write_file(lock(), held);
  auto out = run({"manager", "--port", port_text()});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "tolvane manager lock is held by a live pid — refusing a second owner.\n");
  EXPECT_EQ(read_file(lock()), held);
}

TEST_F(ManagerBinaryTest, SignalsEndTheManagerAndRemoveItsLock) {
  // Both passes share one port and data directory, so the second also needs the first manager to
  // have released them.
  for (int sig : {SIGTERM, SIGINT}) {
    auto m = start_manager();
    ASSERT_TRUE(wait_manager_up()) << sig;
    ::kill(m.pid(), sig);
    // The exit is awaited before the output is read, so the drain below also sees the last lines
    // written during shutdown.
    auto st = wait_exit(m);
    ASSERT_TRUE(st.has_value()) << sig;
    EXPECT_EQ(st->code, 0) << st->describe();
    EXPECT_NE(drain(m.stdout_fd()).find("Shutting down the manager — closing the Zaderurud's background browsers...\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(lock()));
  }
}

TEST_F(ManagerBinaryTest, StopEndsTheManager) {
  for (const std::string& password : {std::string(), std::string("s3cret pass")}) {
    // The same environment goes to the manager, the second launch and stop, so they all agree on
    // the password.
    Env env;
    if (!password.empty()) env.push_back({"TOLVANE_SERVER_PASSWORD", password});
    auto m = start_manager(env);
    ASSERT_TRUE(wait_manager_up(15, password));
    if (!password.empty()) {
      // A second manager with the password finds the first one.
      auto second = run({"manager", "--port", port_text()}, env);
      EXPECT_EQ(second.status.code, 1);
      EXPECT_EQ(second.err, "tolvane manager is already running on :" + port_text() + " — refusing a second owner.\n");
    }
    auto out = run({"stop", "--port", port_text()}, env);
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "TolVane manager stopped — nothing left running on :" + port_text() + ".\n");
    // Stop has already reported success, so the wait is short: a manager that lingers past two
    // seconds means the report came too early.
    auto st = wait_exit(m, 2);
    ASSERT_TRUE(st.has_value()) << "the manager still runs after stop reported success";
    // Success here means the manager ended by itself with a good status, which a kill by signal
    // would not give.
    EXPECT_TRUE(st->success()) << "ended by the shutdown request: " << st->describe();
    EXPECT_FALSE(fs::exists(lock()));
  }
}

// Without --port, stop ends the manager that the data folder's lock records, on its own port.
TEST_F(ManagerBinaryTest, StopWithoutAPortEndsTheDataFoldersManager) {
  auto m = start_manager({});
  ASSERT_TRUE(wait_manager_up(15, ""));
  // With no port on the command line, the port in the expected message shows that the right
  // manager was found.
  auto out = run({"stop"}, {});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "TolVane manager stopped — nothing left running on :" + port_text() + ".\n");
  auto st = wait_exit(m, 2);
  ASSERT_TRUE(st.has_value()) << "the manager still runs after stop reported success";
  EXPECT_FALSE(fs::exists(lock()));
}

// Same setup as the password pass of StopEndsTheManager, except that the second launch lacks the
// variable. The refusal therefore changes from "already running" to "lock is held", while the exit
// status stays 1.
TEST_F(ManagerBinaryTest, PasswordProtectedManagerRefusesASecondOwnerWithoutThePassword) {
  Env env{{"TOLVANE_SERVER_PASSWORD", "pw"}};
  auto m = start_manager(env);
  ASSERT_TRUE(wait_manager_up(15, "pw"));
  // Without the password the health probe sees 401; the live lock owner refuses instead.
  auto second = run({"manager", "--port", port_text()});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_EQ(second.err, "tolvane manager lock is held by a live pid — refusing a second owner.\n");
  EXPECT_FALSE(m.try_wait().has_value());
}

// A password-protected manager of another data folder holds the port: this folder's lock
// says nothing about it and its health answer is a 401. It is still running, so `stop`
// without its password fails, and `web`, which cannot bind, fails too.
TEST_F(ManagerBinaryTest, AProtectedManagerOfAnotherDataFolderIsNotTakenForGone) {
  fs::path other = dir() / "other";
  fs::create_directories(other);
  auto o = options({"manager", "--port", port_text()}, {{"TOLVANE_SERVER_PASSWORD", "pw"}});
  // The next line overwrites the first variable by position. This check stops the test if the data
  // directory is no longer there, since the manager would otherwise start in this test's own
  // folder.
  ASSERT_EQ(o.env_set[0].first, "TOLVANE_DATA_DIR");
  o.env_set[0].second = other.string();
  // Nothing reads this manager's output, so it is discarded instead of filling a pipe.
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto spawned = core::process::spawn(o);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  core::process::Child m = std::move(*spawned);
  // This process is spawned directly and not through start, so its pid is registered for cleanup
  // by hand.
  reaper_.add_pid(m.pid());
  ASSERT_TRUE(wait_manager_up(15, "pw"));
  // Confirms the premise of the test: the manager answers on the port, yet this folder has no lock
  // for it.
  ASSERT_FALSE(fs::exists(lock()));

  // A missing and a wrong password both fail with status 1 and nothing on standard output; only
  // the advice on standard error differs.
  for (const Env& env : {Env{}, Env{{"TOLVANE_SERVER_PASSWORD", "wrong"}}}) {
    auto refused = run({"stop", "--port", port_text()}, env);
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.out, "");
    const std::string want = env.empty()
                                 ? "tolvane: the server on :" + port_text() +
                                       " needs a password and is still running — set TOLVANE_SERVER_PASSWORD to "
                                       "that manager's password and run `tolvane stop` again.\n"
                                 : "tolvane: the server on :" + port_text() +
                                       " refused the password in TOLVANE_SERVER_PASSWORD and is still running — set "
                                       "it to that manager's password and run `tolvane stop` again.\n";
    EXPECT_EQ(refused.err, want);
    EXPECT_FALSE(m.try_wait().has_value());
    // The check above shows that the process exists; this one shows that it still answers with its
    // own password after the refused stop.
    EXPECT_TRUE(wait_manager_up(1, "pw"));
  }

  // The web mode tries a detached manager of its own (which cannot bind either), then
  // serving itself; it ends with the bind failure and a failing status.
  auto web = run({"web", "--no-browser", "--port", port_text()});
  EXPECT_EQ(web.status.code, 1) << web.out << web.err;
  EXPECT_NE(web.err.find("FAILED to bind 127.0.0.1:" + port_text()), std::string::npos) << web.err;
  // The failed attempts to start a manager must not leave a lock in this folder.
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(wait_manager_up(1, "pw"));

  // With the right password stop succeeds by port alone, though this folder has no lock to
  // consult.
  auto stopped = run({"stop", "--port", port_text()}, {{"TOLVANE_SERVER_PASSWORD", "pw"}});
  EXPECT_EQ(stopped.status.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "TolVane manager stopped — nothing left running on :" + port_text() + ".\n");
  auto st = wait_exit(m, 2);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->describe();
}

// A manager that crashes leaves its stack where its standard error goes: manager.log for a
// detached one. A crash on one of its other threads also lands in backend-error.log.
TEST_F(ManagerBinaryTest, ACrashedManagerLeavesItsStackInItsLog) {
  fs::path log = dir() / "manager.log";
  // Append mode makes every write land at the end of the file, since standard output and standard
  // error share this descriptor.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Under a sanitizer its own SIGSEGV handler would end the process with its report and
  // exit code instead of the signal: the crashed child leaves SIGSEGV to us.
  auto without_segv_handler = [](const char* name) {
    // Appends to options already set, so they are kept: "a=1" becomes "a=1:handle_segv=0", and an
    // unset variable becomes "handle_segv=0".
    const char* set = std::getenv(name);
    return std::pair<std::string, std::string>(name, std::string(set ? set : "") + (set && *set ? ":" : "") + "handle_segv=0");
  };
  auto o = options({"manager", "--port", port_text()},
                   {without_segv_handler("ASAN_OPTIONS"), without_segv_handler("TSAN_OPTIONS")});
  o.out_fd = fd;
  o.err_fd = fd;
  auto spawned = core::process::spawn(o);
  ::close(fd);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  core::process::Child m = std::move(*spawned);
  reaper_.add_pid(m.pid());
  ASSERT_TRUE(wait_manager_up());
  ASSERT_EQ(::kill(m.pid(), SIGSEGV), 0);
  auto st = wait_exit(m);
  ASSERT_TRUE(st.has_value());
  // The process must still die by the signal after writing its stack, so whoever waits for it sees
  // a crash and not an ordinary exit code.
  EXPECT_EQ(st->signal, SIGSEGV) << st->describe();
  std::string text = read_file(log);
  // The later searches start from this position, so the signal line and the stack have to follow
  // the crash header and cannot match earlier log text.
  size_t at = text.find(" crashed at address ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(": fatal signal 11 (Segmentation fault)\nstack backtrace:\n", at), std::string::npos) << text;
  // A backtrace frame is printed as the module path followed by an opening parenthesis, so this
  // requires at least one frame from the executable itself.
  EXPECT_NE(text.find(std::string(TOLVANE_BINARY) + "(", at), std::string::npos) << text;
  // The signal may land on any thread; a thread other than the main one is recorded too.
  if (text.find("thread 'main' crashed") == std::string::npos) {
    std::string record = read_file(dir() / "backend-error.log");
    EXPECT_NE(record.find("fatal signal 11 (Segmentation fault)\nstack backtrace:\n"), std::string::npos) << record;
  }
}

TEST_F(ManagerBinaryTest, WebAttachesToTheRunningManager) {
  auto m = start_manager();
  ASSERT_TRUE(wait_manager_up());
  std::string before = read_file(lock());
  auto web = start({"web", "--no-browser", "--port", port_text()});
  std::string url = "http://127.0.0.1:" + port_text();
  std::string out = read_until(web.stdout_fd(), "after this session closes.\n");
  // The whole text is compared, not searched: a line about starting or restarting a manager would
  // fail the test, which shows that web attached to the existing one.
  EXPECT_EQ(out, "Backend listening on " + url +
                     "\nThe background manager keeps TolVane running after this session closes.\n");
  ::kill(web.pid(), SIGINT);
  auto st = wait_exit(web);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  // Only the text printed after the earlier read is left, so the detach message must be all that
  // the interrupt produces.
  EXPECT_EQ(drain(web.stdout_fd()), "Interface detached — the background manager keeps running on " + url + ".\n");
  // The interrupt went to the web process alone. The manager has to keep answering, keep its
  // process and keep its lock unchanged.
  EXPECT_TRUE(wait_manager_up(1));
  EXPECT_FALSE(m.try_wait().has_value());
  EXPECT_EQ(read_file(lock()), before);
}

TEST_F(ManagerBinaryTest, WebStartsADetachedManagerAndReplacesOneOfAnotherBuild) {
  // No manager runs yet, so web has to start one, and the password given to web must also protect
  // that manager.
  auto web = start({"web", "--no-browser", "--port", port_text()}, {{"TOLVANE_SERVER_PASSWORD", "pw"}});
  std::string out = read_until(web.stdout_fd(), "after this session closes.\n");
  EXPECT_NE(out.find("Password protection enabled (TOLVANE_SERVER_PASSWORD is set)\n"
                     "TolVane manager running in the background on :" + port_text() + ".\n"),
            std::string::npos)
      << out;
  ::kill(web.pid(), SIGINT);
  ASSERT_TRUE(wait_exit(web).has_value());
  ASSERT_TRUE(wait_manager_up(5, "pw"));
  // The detached manager outlives the web process and the test has no handle on it, so its pid is
  // taken from the lock.
  auto first = lock_json();
  pid_t old_pid = first["pid"].get<pid_t>();
  EXPECT_NE(read_file(dir() / "manager.log").find("TolVane API listening on http://127.0.0.1:" + port_text()),
            std::string::npos);

  // The lock now says another build runs: the next web start replaces it.
  first["bin_len"] = first["bin_len"].get<uint64_t>() + 1;
  write_file(lock(), core::json::dump_compact(first));
  auto again = start({"web", "--no-browser", "--port", port_text()}, {{"TOLVANE_SERVER_PASSWORD", "pw"}});
  out = read_until(again.stdout_fd(), "after this session closes.\n");
  EXPECT_NE(out.find("TolVane manager on :" + port_text() +
                     " is an older build — restarting it so the fresh binary takes over.\n"
                     "TolVane manager running in the background on :" + port_text() + ".\n"),
            std::string::npos)
      << out;
  auto second = lock_json();
  // A new pid in the lock and a dead old one together show a replacement, not a second manager
  // beside the first.
  EXPECT_NE(second["pid"].get<pid_t>(), old_pid);
  EXPECT_FALSE(testing_support::process_alive(old_pid));
  struct stat st {};
  ASSERT_EQ(::stat(TOLVANE_BINARY, &st), 0);
  // The new manager wrote the true size again, so the altered value is gone from the lock.
  EXPECT_EQ(second["bin_len"].get<uint64_t>(), static_cast<uint64_t>(st.st_size));
  ::kill(again.pid(), SIGINT);
  ASSERT_TRUE(wait_exit(again).has_value());
  // Interrupting web leaves the second manager running, so the test ends it through stop and then
  // checks its pid.
  auto stop = run({"stop", "--port", port_text()}, {{"TOLVANE_SERVER_PASSWORD", "pw"}});
  EXPECT_EQ(stop.status.code, 0);
  EXPECT_FALSE(testing_support::process_alive(second["pid"].get<pid_t>()));
}

TEST_F(ManagerBinaryTest, ServingWebModeOpensTheBrowserThroughXdgOpen) {
  // A stand-in xdg-open first on PATH records the address it is given.
  fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  // The script writes each argument on its own line to a file beside itself, then exits with
  // XDG_FAKE_EXIT, or 0 if that is not set.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\nexit \"${XDG_FAKE_EXIT:-0}\"\n");
  // The PATH lookup only runs files with execute permission.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string path = bin.string() + ":" + std::getenv("PATH");
  std::string url = "http://127.0.0.1:" + port_text();

  auto web = start({"web", "--port", port_text(), "--hostname", "0.0.0.0"}, {{"PATH", path}, {"TOLVANE_NO_DAEMON", ""}});
  // Reading stops at the listening line, and the recorded address is read below without waiting,
  // so the browser has to be opened before that line is printed.
  std::string out = read_until(web.stdout_fd(), "TolVane API listening on");
  EXPECT_NE(out.find("TolVane web listens on every interface (port " + port_text() + "):\n  " + url + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Opening " + url + " in your browser...\n"), std::string::npos) << out;
  // Exact equality means one launch with one argument. The address is the loopback one, although
  // the server was asked to listen on 0.0.0.0.
  EXPECT_EQ(read_file(bin / "opened"), url + "\n");
  // This process serves, in the "app" role, without the lock.
  EXPECT_FALSE(wait_manager_up(1));
  EXPECT_FALSE(fs::exists(lock()));
  ::kill(web.pid(), SIGINT);
  auto st = wait_exit(web);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_NE(drain(web.stdout_fd()).find("Shutting down...\n"), std::string::npos);

  auto failing = start({"web", "--port", port_text()}, {{"PATH", path}, {"TOLVANE_NO_DAEMON", "1"}, {"XDG_FAKE_EXIT", "3"}});
  out = read_until(failing.stdout_fd(), "manually\n");
  EXPECT_NE(out.find("Visit " + url + " manually\n"), std::string::npos) << out;
  EXPECT_NE(read_until(failing.stderr_fd(), "\n").find("Failed to open browser: "), std::string::npos);
}

TEST_F(ManagerBinaryTest, APortHeldByAnotherProgramEndsTheManagerCleanly) {
  // This socket listens but never accepts or answers, so a client can connect and still get no
  // reply that would mark it as a manager.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The socket stays open until run returns, so the port is taken for the manager's whole life.
  auto out = run({"manager", "--port", port_text()});
  ::close(fd);
  // A manager that could not serve has failed, after its orderly shutdown.
  EXPECT_EQ(out.status.code, 1);
  // The bind failure goes to standard error and the shutdown message to standard output; both are
  // needed to show that the failure still went through the normal shutdown.
  EXPECT_NE(out.err.find("FAILED to bind"), std::string::npos) << out.err;
  EXPECT_NE(out.out.find("Shutting down the manager"), std::string::npos) << out.out;
  // A lock left behind would name a manager that never served.
  EXPECT_FALSE(fs::exists(lock()));
}

}  // namespace
