// download_file of 1 GiB from a loopback server, beside `curl -s -o` fetching the same
// resource from the same server. The server streams a repeated 1 MiB block, so neither side
// pays for building the resource.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "file_download/download.hpp"

namespace {

// Streams a fixed-size body from a thread inside the benchmark process and times two clients
// saving it to disk: file_download and curl as a child process. Both use the one server(), started
// on first use. Its thread accepts a connection, reads the request head, sends block_ repeatedly
// until kSize bytes have gone out, and closes. Connections are handled one at a time, and the
// request's path and headers are not looked at.
constexpr uint64_t kSize = 1ull << 30;

class BlockServer {
 public:
  BlockServer() : block_(1 << 20, 'z') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so bind picks a free one and getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since run() needs the listening socket. A client connecting before the thread
    // reaches accept4 waits in the listen queue.
    loop_ = std::thread([this] { run(); });
  }
  ~BlockServer() {
    // The order matters: the thread must have ended before fd_ is closed, or it could poll a
    // closed descriptor. stop_ is checked only between connections, so join also waits for a
    // transfer in progress.
    stop_ = true;
    loop_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets an idle loop notice stop_ soon after it is set.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      std::string head;
      // The blank line may arrive split over two reads, so the search covers everything received
      // so far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a client hanging up into an error return; otherwise SIGPIPE would by
      // default end the whole process.
      bool ok = ::send(c, h.data(), h.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(h.size());
      // kSize is exactly 1024 blocks, so whole blocks add up to it without a shorter last one.
      for (uint64_t sent = 0; ok && sent < kSize;) {
        ssize_t n = ::send(c, block_.data(), block_.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < block_.size()) {
          // The rest of a short send, so the body stays exactly kSize bytes.
          size_t off = static_cast<size_t>(n);
          while (off < block_.size()) {
            ssize_t m = ::send(c, block_.data() + off, block_.size() - off, MSG_NOSIGNAL);
            if (m <= 0) {
              // The break leaves only the inner loop; clearing ok stops the outer one too.
              ok = false;
              break;
            }
            off += static_cast<size_t>(m);
            sent += static_cast<uint64_t>(m);
          }
        }
      }
      ::close(c);
    }
  }
  std::string block_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

BlockServer& server() {
  static BlockServer s;
  return s;
}

void BM_download_file(benchmark::State& state) {
  auto dir = core::TempDir::create("bench-download-");
  auto dest = (dir->path() / "big.bin").string();
  file_download::DownloadOptions o;
  // Every iteration writes to the same path, where the previous one left a file. With resuming
  // off, each pass is meant to fetch the full size that the byte count below assumes.
  o.resume = false;
  o.retries = 0;
  file_download::Context ctx;
  ctx.attempt_limit = std::chrono::minutes(10);
  for (auto _ : state) {
    auto r = file_download::download_with_options(server().url(), dest, std::nullopt, o, ctx);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
  // Three iterations make 3,221,225,472 bytes, more than a signed 32-bit integer holds, so the
  // product is formed in 64 bits.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_download_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_curl_o(benchmark::State& state) {
  auto dir = core::TempDir::create("bench-download-");
  auto dest = (dir->path() / "big.bin").string();
  for (auto _ : state) {
    core::process::Options o;
    o.argv = {"curl", "-s", "-o", dest, server().url()};
    auto r = core::process::run(o);
    if (!r.ok() || !r->status.success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// curl's work is done in a child process, so wall-clock time is the measure that compares fairly
// with the in-process download.
BENCHMARK(BM_curl_o)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
