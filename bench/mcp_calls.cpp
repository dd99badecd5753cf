// Echo calls through a tool-server client: 1,000 one after the other and 100 at once, over
// stdio and streamable HTTP. First against light servers (the Python stdio test server, a
// loopback HTTP server in this process), which show the client's own cost; then against the
// SDK-written test server, where the TypeScript SDK's own client makes the same calls to the
// same server (run by node, timed by itself, reported here under manual time) for comparison.
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

#include <benchmark/benchmark.h>

#include "../tests/mcp/node_servers.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "mcp/client.hpp"

namespace {

using core::json::Json;

class EchoHttp {
 public:
  EchoHttp() {
    srv_.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
      auto msg = core::json::parse(req.body).value();
      if (!msg.contains("id")) {
        res.status = 202;
        return;
      }
      const std::string m = msg.value("method", "");
      Json result;
      if (m == "initialize")
        result = {{"protocolVersion", msg["params"]["protocolVersion"]}, {"capabilities", {{"tools", Json::object()}}}};
      else if (m == "tools/list")
        result = {{"tools", Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
      else
        result = {{"content", Json::array({{{"type", "text"}, {"text", "echo"}}})}};
      res.set_content(core::json::dump_compact(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}),
                      "application/json");
    });
    // The library listens with a backlog of 5, which drops most of 100 connections opened at
    // once (each then waits a second for its SYN to be sent again): listen again with room.
    int fd = -1;
    srv_.set_socket_options([&fd](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      fd = sock;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ::listen(fd, 1024);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~EchoHttp() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Threads that each make one call per round, all at once: started before the timing, as the
// callers of a real connection are threads that already run.
class Callers {
 public:
  Callers(int n, std::function<void()> call)
      : start_(n + 1), done_(n + 1), call_(std::move(call)) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        while (true) {
          start_.arrive_and_wait();
          if (stop_) return;
          call_();
          done_.arrive_and_wait();
        }
      });
  }
  ~Callers() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  void round() {
    start_.arrive_and_wait();
    done_.arrive_and_wait();
  }

 private:
  std::barrier<> start_, done_;
  std::function<void()> call_;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

std::shared_ptr<mcp::client::McpClient> connect(bool http, EchoHttp* server) {
  mcp::types::McpServerConfig c;
  c.name = "bench";
  if (http) {
    c.type = "http";
    c.url = server->url();
  } else {
    c.command = "python3";
    c.args = {MCP_TEST_SERVER};
  }
  return mcp::client::McpClient::connect(c, std::nullopt).value();
}

// Each iteration: 1,000 echo calls in a row, or one round of `concurrent` callers; then the
// client is closed.
void measure_echo(benchmark::State& state, mcp::client::McpClient& client, int concurrent) {
  const Json args = {{"text", "x"}};
  std::optional<Callers> callers;
  if (concurrent > 1) callers.emplace(concurrent, [&] { benchmark::DoNotOptimize(client.call_tool("echo", args)); });
  for (auto _ : state) {
    if (concurrent == 1) {
      for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(client.call_tool("echo", args));
    } else {
      callers->round();
    }
  }
  client.backend->close();
}

void run(benchmark::State& state, bool http, int concurrent) {
  std::optional<EchoHttp> server;
  if (http) server.emplace();
  auto client = connect(http, server ? &*server : nullptr);
  measure_echo(state, *client, concurrent);
}

// Our client against the SDK test server.
void run_sdk_server(benchmark::State& state, bool http, int concurrent) {
  std::optional<mcp_test::NodeHttpServer> server;
  mcp::types::McpServerConfig c;
  if (http) {
    server.emplace(mcp_test::NodeHttpServer::sdk("http"));
    c.name = "bench";
    c.type = "http";
    c.url = server->url("/mcp");
  } else {
    c = mcp_test::sdk_stdio_config("bench");
  }
  auto client = mcp::client::McpClient::connect(c, std::nullopt).value();
  benchmark::DoNotOptimize(client->call_tool("echo", Json{{"text", "x"}}));
  measure_echo(state, *client, concurrent);
}

// The SDK's client against the same server: one node run makes every round and reports each
// round's time.
void run_sdk_client(benchmark::State& state, bool http, int concurrent) {
  std::optional<mcp_test::NodeHttpServer> server;
  core::process::Options o;
  o.argv = {"node", std::string(TOLVANE_TEST_DATA) + "/servers/sdk_bench_client.mjs", "calls"};
  if (http) {
    server.emplace(mcp_test::NodeHttpServer::sdk("http"));
    o.argv.insert(o.argv.end(), {"--transport", "http", "--url", server->url("/mcp")});
  } else {
    o.argv.insert(o.argv.end(), {"--transport", "stdio", "--server-args",
                                 Json::array({"node", mcp_test::sdk_server_script(), "--transport", "stdio"}).dump()});
  }
  o.argv.insert(o.argv.end(), {"--calls", "1000", "--concurrent", std::to_string(concurrent), "--rounds",
                               std::to_string(state.max_iterations)});
  o.env_set = {{"MCP_NODE_MODULES", mcp_test::node_modules()}};
  auto out = core::process::run(o).value();
  auto ms = core::json::parse(out.out).value()["ms"];
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(ms.at(i++).get<double>() / 1000.0);
}

void BM_StdioSequential1000(benchmark::State& s) { run(s, false, 1); }
void BM_StdioConcurrent100(benchmark::State& s) { run(s, false, 100); }
void BM_HttpSequential1000(benchmark::State& s) { run(s, true, 1); }
void BM_HttpConcurrent100(benchmark::State& s) { run(s, true, 100); }

void BM_SdkServer_Ours_StdioSequential1000(benchmark::State& s) { run_sdk_server(s, false, 1); }
void BM_SdkServer_Ours_StdioConcurrent100(benchmark::State& s) { run_sdk_server(s, false, 100); }
void BM_SdkServer_Ours_HttpSequential1000(benchmark::State& s) { run_sdk_server(s, true, 1); }
void BM_SdkServer_Ours_HttpConcurrent100(benchmark::State& s) { run_sdk_server(s, true, 100); }
void BM_SdkServer_SdkClient_StdioSequential1000(benchmark::State& s) { run_sdk_client(s, false, 1); }
void BM_SdkServer_SdkClient_StdioConcurrent100(benchmark::State& s) { run_sdk_client(s, false, 100); }
void BM_SdkServer_SdkClient_HttpSequential1000(benchmark::State& s) { run_sdk_client(s, true, 1); }
void BM_SdkServer_SdkClient_HttpConcurrent100(benchmark::State& s) { run_sdk_client(s, true, 100); }

}  // namespace

BENCHMARK(BM_StdioSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdioConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HttpSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HttpConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SdkServer_Ours_StdioSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SdkServer_SdkClient_StdioSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_SdkServer_Ours_StdioConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SdkServer_SdkClient_StdioConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_SdkServer_Ours_HttpSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SdkServer_SdkClient_HttpSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_SdkServer_Ours_HttpConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SdkServer_SdkClient_HttpConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
