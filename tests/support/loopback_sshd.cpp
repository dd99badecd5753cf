#include "loopback_sshd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/random.hpp"
#include "test_support.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// Runs a command for at most 60 s and returns its output. Throws both when it cannot be run and
// when it exits with a failure, then with its error output in the message.
core::process::Output must_run(std::vector<std::string> argv, const std::string& input = "") {
  core::process::Options o;
  o.argv = std::move(argv);
  if (!input.empty()) o.in = core::process::Stdio::Pipe;
  core::process::RunLimits l;
  l.input = input;
  l.timeout = std::chrono::seconds(60);
  auto r = core::process::run(o, l);
  if (!r.ok()) throw std::runtime_error(o.argv[0] + ": " + r.error().message);
  if (!r->status.success()) throw std::runtime_error(o.argv[0] + " failed: " + r->err);
  return std::move(r).value();
}

// The mode is set after writing, so the result does not depend on the umask.
void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

}  // namespace

uint16_t free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The system has picked the port at the bind; `getsockname` writes it into `a`.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

namespace {

// A connection that succeeds proves that something listens on the port; `start` uses this to see
// when sshd is ready.
bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The stand-in for systemd's `systemctl`: the unit of the scope asked for (--user: the
// account's user unit folder, else /etc/systemd/system), started detached with the
// Environment lines of the unit ("%%" read as "%", as systemd does), its pid and environment
// kept in the home folder.
constexpr const char* kSystemctl = R"PY(#!/usr/bin/python3
import json, os, signal, subprocess, sys, time
stubs = os.path.dirname(os.path.abspath(__file__))
home = os.environ.get("HOME", "/")
args = [a for a in sys.argv[1:] if a != "--user"]
user = "--user" in sys.argv[1:]
unit = os.path.join(home, ".config/systemd/user/zelm-bridge.service") if user else "/etc/systemd/system/zelm-bridge.service"
pidfile = os.path.join(home, ".stub-relay.pid")
with open(os.path.join(home, ".stub-systemctl.log"), "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
def stop():
    try:
        pid = int(open(pidfile).read())
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            try:
                os.kill(pid, 0)
            except OSError:
                break
            time.sleep(0.01)
        os.remove(pidfile)
    except (OSError, ValueError):
        pass
action = args[0] if args else ""
if action == "stop":
    stop()
elif action in ("start", "restart"):
    if action == "restart" and os.path.exists(os.path.join(stubs, "hold-restart")):
        open(os.path.join(stubs, "..", "restart-waiting"), "w").close()
        for _ in range(2000):
            if not os.path.exists(os.path.join(stubs, "hold-restart")):
                break
            time.sleep(0.01)
    stop()
    if os.path.exists(os.path.join(stubs, "start-nothing")):
        sys.exit(0)
    exe, env = None, {}
    for line in open(unit):
        line = line.rstrip("\n")
        if line.startswith("ExecStart="):
            exe = line[len("ExecStart="):]
        elif line.startswith("Environment="):
            k, _, v = line[len("Environment="):].partition("=")
            env[k] = v.replace("%%", "%")
    if not exe:
        sys.exit(1)
    with open(os.path.join(home, ".stub-relay.env"), "w") as f:
        json.dump(env, f)
    full = dict(os.environ)
    full.update(env)
    p = subprocess.Popen([exe], env=full, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    open(pidfile, "w").write(str(p.pid))
)PY";

// Adds its arguments to a log in the home folder, one line a call, and succeeds.
constexpr const char* kLoginctl = R"SH(#!/bin/sh
echo "$*" >> "$HOME/.stub-loginctl.log"
)SH";

// With a code in `base64-exit` beside the script it reads its input to the end first, so the
// writer does not hit a broken pipe, and then exits with that code. Otherwise it runs the real
// program by full path, since the bare name would find this script again.
constexpr const char* kBase64 = R"SH(#!/bin/sh
code=$(cat "$(dirname "$0")/base64-exit" 2>/dev/null)
if [ -n "$code" ]; then cat >/dev/null; exit "$code"; fi
exec /usr/bin/base64 "$@"
)SH";

}  // namespace

// Reports the first thing that is missing; an empty result means the checks passed.
std::optional<std::string> LoopbackSshd::unavailable() {
  if (::geteuid() != 0) return "the loopback SSH server needs root (a test account and sshd)";
  if (::access(kSshd, X_OK) != 0) return "openssh-server is not installed";
  if (core::process::find_program("ssh-keygen").empty()) return "ssh-keygen is not installed";
  if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is missing (the systemctl stand-in)";
  return std::nullopt;
}

fs::path LoopbackSshd::user_home() const { return fs::path("/home") / kUser; }

LoopbackSshd::LoopbackSshd() {
  // Blocks while another fixture holds the lock. The lock lasts as long as the descriptor is open,
  // and O_CLOEXEC keeps programs started from here from holding on to it.
  lock_fd_ = ::open("/tmp/tolvane-sshtest.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test account");
  // `mkdtemp` writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/tolvane-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(stub_dir());
  auto exe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec;
  fs::permissions(stub_dir(), exe);
  write_file(stub_dir() / "systemctl", kSystemctl, exe);
  write_file(stub_dir() / "loginctl", kLoginctl, exe);
  write_file(stub_dir() / "base64", kBase64, exe);

  // The account, made once; a fresh password and a clean home every run.
  core::process::Options id;
  id.argv = {"id", "-u", kUser};
  auto known = core::process::run(id);
  // `id` fails for an unknown account. The result of `useradd` is not looked at: if there is still
  // no account, `chpasswd` throws.
  if (!known.ok() || !known->status.success()) {
    core::process::Options add;
    add.argv = {"useradd", "-m", "-s", "/bin/sh", kUser};
    (void)core::process::run(add);
  }
  password_ = "pw-" + core::random_hex(16);
  // `chpasswd` reads "user:password" lines from its input, which keeps the password off the
  // command line.
  must_run({"chpasswd"}, std::string(kUser) + ":" + password_ + "\n");
  as_user("rm -rf ~/.zelm-bridge ~/.config/systemd ~/.stub-* ~/upload-* ~/marker-*; mkdir -p ~");

  // sshd will not start without its privilege separation folder, which is this one on Debian.
  fs::create_directories("/run/sshd");
  write_keys();
  port_ = free_loopback_port();
  std::ofstream(dir_ / "sshd_config")
      << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << (dir_ / "host_ed25519").string() << "\n"
      << "HostKey " << (dir_ / "host_rsa").string() << "\n"
      << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
      << "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication yes\nPermitRootLogin no\nStrictModes no\n"
      << "AllowUsers " << kUser << "\n"
      << "SetEnv PATH=" << stub_dir().string() << ":/usr/bin:/bin\n"
      << "Subsystem sftp internal-sftp\n"
      << "MaxStartups 100\nMaxSessions 50\nLogLevel ERROR\n";
  start();
}

// The relay was started detached in a session of its own, so ending sshd would not end it. The
// lock goes last, when nothing uses the account any more.
LoopbackSshd::~LoopbackSshd() {
  stop_relay();
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Old files go first because `ssh-keygen` asks before it overwrites a key. The empty passphrase
// lets sshd load the keys unattended.
void LoopbackSshd::write_keys() {
  for (const char* name : {"host_ed25519", "host_rsa"}) {
    std::error_code ec;
    fs::remove(dir_ / name, ec);
    fs::remove(dir_ / (std::string(name) + ".pub"), ec);
  }
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_ed25519").string()});
  must_run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", (dir_ / "host_rsa").string()});
}

void LoopbackSshd::start() {
  core::process::Options o;
  // -D keeps sshd in the foreground, so the child held here is the server itself and can be
  // signalled and waited for.
  o.argv = {kSshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()};
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  o.parent_death_signal = SIGTERM;  // a test that crashes takes its server with it
  auto c = core::process::spawn(o);
  if (!c.ok()) throw std::runtime_error("sshd: " + c.error().message);
  sshd_.emplace(std::move(c).value());
  // 500 tries 10 ms apart make about 5 s, stretched by `kTimeScale`.
  for (int i = 0; i < 500 * kTimeScale; ++i) {
    if (accepts(port_)) return;
    // A server that has already ended will never listen, so this fails at once instead of using up
    // the tries.
    if (sshd_->try_wait()) throw std::runtime_error("sshd ended at start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("sshd did not start listening");
}

// Does nothing when no server is running. It waits after the signal because `regenerate_host_keys`
// starts the next server on the same port.
void LoopbackSshd::stop() {
  if (!sshd_) return;
  sshd_->kill_group(SIGTERM);
  sshd_->wait();
  sshd_.reset();
}

// sshd reads its host keys when it starts, hence the restart. The configuration stays as it is,
// since the key files keep their names.
void LoopbackSshd::regenerate_host_keys() {
  stop();
  write_keys();
  start();
}

// Root needs no password for `su`. Only standard output is returned; a command that fails throws.
std::string LoopbackSshd::as_user(const std::string& command) const {
  return must_run({"su", "-s", "/bin/sh", "-c", command, kUser}).out;
}

// The script looks for the marker after it has stopped the old relay, so a restart still ends that
// one, then reports success with nothing running.
void LoopbackSshd::set_start_nothing(bool on) {
  if (on)
    write_file(stub_dir() / "start-nothing", "", fs::perms::owner_read | fs::perms::owner_write);
  else
    fs::remove(stub_dir() / "start-nothing");
}

// The script reads this file as the test account, so others need read permission.
void LoopbackSshd::set_base64_exit(int code) {
  if (code)
    write_file(stub_dir() / "base64-exit", std::to_string(code), fs::perms::owner_read | fs::perms::others_read);
  else
    fs::remove(stub_dir() / "base64-exit");
}

// The script writes `restart-waiting` and then looks for the marker 2000 times, 10 ms apart, which
// gives the 20 s limit. Passing false is the same as `release_restart`.
void LoopbackSshd::hold_restart(bool on) {
  auto all = fs::perms::all;
  if (on) {
    write_file(stub_dir() / "hold-restart", "", fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(dir_, all);  // the stand-in, run as the account, writes restart-waiting here
  } else {
    release_restart();
  }
}

// The error code takes the case of a marker that is already gone, so a repeated call is harmless.
void LoopbackSshd::release_restart() {
  std::error_code ec;
  fs::remove(stub_dir() / "hold-restart", ec);
}

void LoopbackSshd::stop_relay() {
  std::ifstream in(user_home() / ".stub-relay.pid");
  pid_t pid = 0;
  // Without a readable pid nothing is signalled. Values up to 1 are refused because `kill` takes 0
  // and negative numbers as process groups, and 1 is init.
  if (in >> pid && pid > 1) {
    ::kill(pid, SIGTERM);
    // Signal 0 only tests whether the process exists. The relay is not a child of this process and
    // cannot be waited for, so this polls for up to 200 × 10 ms = 2 s.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ec;
  fs::remove(user_home() / ".stub-relay.pid", ec);
}

}  // namespace testing_support
