#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "mcp/transport.hpp"

namespace mcp::transport {

namespace {

// Writes all of `data`; a reader that is gone gives EPIPE, not a signal.
bool write_all(int fd, const std::string& data, std::string& err) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = std::strerror(errno);
      ok = false;
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (!ok && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(core::process::Child child) : child_(std::move(child)), out_fd_(child_.stdout_fd()) {}
  ~StdioTransport() override { close(); }

  core::Status send(const std::string& message) override {
    std::lock_guard g(write_mu_);
    if (closed_) return core::fail("the stdio pipe is closed");
    std::string err;
    if (!write_all(child_.stdin_fd(), message + "\n", err)) return core::fail(err);
    return {};
  }

  // Only the connection's service thread receives, so the buffer needs no lock.
  core::Result<std::optional<std::string>> receive() override {
    while (true) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxMessageBytes) return core::fail(kTooLarge);
      char chunk[65536];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string why = std::strerror(errno);
        if (closed_by_us()) return std::optional<std::string>();
        return core::fail("reading from the server failed: " + why);
      }
      if (n == 0) {
        // The server ended its side: say why, unless this end closed the connection.
        std::string why = end_reason();
        if (why.empty()) return std::optional<std::string>();
        return core::fail(why);
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closes the child's input, gives it a moment to leave on its own, then ends its process
  // group and reaps it; the reader then sees the end of its output.
  void close() override {
    {
      std::lock_guard g(write_mu_);
      if (closed_) return;
      closed_ = true;
      child_.close_stdin();
    }
    for (int i = 0; i < 20; ++i) {
      if (reaped()) return;
      ::poll(nullptr, 0, 5);
    }
    std::lock_guard g(child_mu_);
    if (exit_) return;
    child_.kill_group(SIGKILL);
    exit_ = child_.wait();
  }

 private:
  bool closed_by_us() {
    std::lock_guard g(write_mu_);
    return closed_;
  }

  // Whether the child has ended (reaping it when it has).
  bool reaped() {
    std::lock_guard g(child_mu_);
    if (!exit_) exit_ = child_.try_wait();
    return exit_.has_value();
  }

  // Why the server's output ended: how its process ended, given a second to do so; empty
  // when this end closed the connection.
  std::string end_reason() {
    for (int i = 0; i < 200 && !reaped(); ++i) {
      if (closed_by_us()) return {};
      ::poll(nullptr, 0, 5);
    }
    if (closed_by_us()) return {};
    std::lock_guard g(child_mu_);
    if (!exit_) return "the server closed its output";
    if (exit_->signal != 0) return "the server process was killed by signal " + std::to_string(exit_->signal);
    return "the server process exited with code " + std::to_string(exit_->code);
  }

  core::process::Child child_;
  int out_fd_;
  std::mutex write_mu_;
  bool closed_ = false;
  std::mutex child_mu_;  // guards the child's reaping and exit_
  std::optional<core::process::ExitStatus> exit_;
  std::string buf_;
  size_t scanned_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<Transport>> spawn_stdio(const std::string& command, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env) {
  core::process::Options o;
  o.argv.push_back(command);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) o.env_set.emplace_back(k, v);
  o.in = core::process::Stdio::Pipe;
  o.out = core::process::Stdio::Pipe;
  o.err = core::process::Stdio::Inherit;
  if (command.empty()) return core::fail("No such file or directory (os error 2)");
  auto child = core::process::spawn(o);
  if (!child.ok()) {
    // The operating system's reason is the part after the program's name.
    std::string msg = child.error().message;
    const std::string lead = "could not start " + command + ": ";
    if (msg.starts_with(lead)) msg = msg.substr(lead.size());
    return core::fail(msg);
  }
  return std::unique_ptr<Transport>(new StdioTransport(std::move(child).value()));
}

}  // namespace mcp::transport
