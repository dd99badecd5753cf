// Echo calls through a tool-server client: sequential and 100 at once, over stdio (the
// Python test server) and streamable HTTP (a loopback server in this process).
#include <httplib.h>

#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/json.hpp"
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
    port_ = srv_.bind_to_any_port("127.0.0.1");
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

void run(benchmark::State& state, bool http, int concurrent) {
  std::optional<EchoHttp> server;
  if (http) server.emplace();
  auto client = connect(http, server ? &*server : nullptr);
  const Json args = {{"text", "x"}};
  for (auto _ : state) {
    if (concurrent == 1) {
      for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(client->call_tool("echo", args));
    } else {
      std::vector<std::future<void>> calls;
      for (int i = 0; i < concurrent; ++i)
        calls.push_back(std::async(std::launch::async, [&] { benchmark::DoNotOptimize(client->call_tool("echo", args)); }));
      for (auto& f : calls) f.get();
    }
  }
  client->backend->close();
}

void BM_StdioSequential1000(benchmark::State& s) { run(s, false, 1); }
void BM_StdioConcurrent100(benchmark::State& s) { run(s, false, 100); }
void BM_HttpSequential1000(benchmark::State& s) { run(s, true, 1); }
void BM_HttpConcurrent100(benchmark::State& s) { run(s, true, 100); }

}  // namespace

BENCHMARK(BM_StdioSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdioConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HttpSequential1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HttpConcurrent100)->Unit(benchmark::kMillisecond)->Iterations(5);
