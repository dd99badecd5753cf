// Requests per second through an embedded plugin's __tvDispatch echo (tests/plugins/echo), with
// 8 clients on keep-alive connections, against the same echo as a node http server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <sys/wait.h>
#include "plugins/quickjs/runtime.hpp"

namespace fs = std::filesystem;

namespace {

// Puts the same load on two echo servers, a plugin run by the embedded runtime and a node child
// process, and reports requests per second for each. Both benchmarks take a free loopback port,
// start their server on it and call drive once per iteration. drive counts only replies with
// status 200, so failed requests lower the rate.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at zero, which makes bind choose an unused port; getsockname then
  // writes that choice back into this struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// 8 clients, each sending `per_client` POSTs over one connection; answers the total.
int64_t drive(uint16_t port, int per_client) {
  // Eight threads add to this counter at once, hence the atomic.
  std::atomic<int64_t> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      // Made inside the thread, so each client has a connection of its own and none waits for
      // another's.
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      for (int i = 0; i < per_client; ++i)
        if (auto r = cli.Post("/tools/echo", R"({"x":1})", "application/json"); r && r->status == 200) ++ok;
    });
  // The threads hold references to ok, port and per_client, so they must all end before this
  // function returns.
  for (auto& t : clients) t.join();
  return ok.load();
}

void BM_EmbeddedEcho(benchmark::State& state) {
  const fs::path folder = fs::path(TOLVANE_SOURCE_DIR) / "tests" / "plugins" / "echo";
  const fs::path data = fs::temp_directory_path() / ("bench-plugin-" + std::to_string(::getpid()));
  const fs::path copy = data / "echo";
  fs::create_directories(copy);
  // The plugin runs from a copy in a folder named after the process id, so two runs at once do not
  // share it. overwrite_existing keeps files left there from failing the copy.
  fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const uint16_t port = free_port();
  plugins::quickjs::StartArgs a{"bench-echo", copy, "index.js", port, "t", "http://127.0.0.1:1", data};
  if (auto r = plugins::quickjs::start(a); !r.ok()) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  int64_t n = 0;
  // Each iteration adds at most 8 × 250 = 2,000 replies.
  for (auto _ : state) n += drive(port, 250);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  plugins::quickjs::stop("bench-echo");
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing.
  fs::remove_all(data, ec);
}
// The benchmark's thread mostly waits in join, so its CPU time says little; UseRealTime makes the
// rate count per second of wall time.
BENCHMARK(BM_EmbeddedEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_NodeEcho(benchmark::State& state) {
  const uint16_t port = free_port();
  const std::string script =
      "require('http').createServer((q,s)=>{let b='';q.on('data',d=>b+=d);q.on('end',()=>{"
      "s.setHeader('content-type','application/json');s.end(JSON.stringify({ok:true,result:{method:q.method,"
      "path:q.url,query:'',body:b}}));});}).listen(" + std::to_string(port) + ",'127.0.0.1');";
  pid_t pid = ::fork();
  // The child either becomes node or leaves through _exit, which skips the exit handlers and
  // buffered output copied from the parent.
  if (pid == 0) {
    ::execlp("node", "node", "-e", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  httplib::Client probe("127.0.0.1", port);
  // Any HTTP reply ends the wait, whatever its status; the pauses add up to 4 seconds at most, all
  // before timing starts.
  for (int i = 0; i < 200 && !probe.Get("/"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t n = 0;
  for (auto _ : state) n += drive(port, 250);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_NodeEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
