// Small messages per second through the legacy event-stream transport: a loopback server in
// this process announces the endpoint and then streams 100,000 short notifications; each round
// opens the stream and receives them all. The TypeScript SDK's own event-stream client reads
// the same server in node (timed by itself, reported here under manual time) for comparison.
#include <httplib.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "../tests/mcp/node_servers.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "mcp/transport.hpp"

namespace {

constexpr int kMessages = 100000;
// Written in batches, as a busy server's socket would carry them.
constexpr int kBatch = 64;

class StreamingServer {
 public:
  StreamingServer() {
    std::string event = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\",\"data\":\"tick\"}}\n\n";
    for (int i = 0; i < kBatch; ++i) batch_ += event;
    srv_.Get("/sse", [this](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<int>(-1);
      res.set_chunked_content_provider("text/event-stream", [this, sent](size_t, httplib::DataSink& sink) {
        if (*sent < 0) {
          const std::string endpoint = "event: endpoint\ndata: /messages?session=1\n\n";
          sink.write(endpoint.data(), endpoint.size());
          *sent = 0;
        } else if (*sent < kMessages) {
          sink.write(batch_.data(), batch_.size());
          *sent += kBatch;
        } else {
          sink.done();
        }
        return true;
      });
    });
    srv_.Post("/messages", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~StreamingServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sse"; }
  // Messages per round: whole batches.
  static int per_round() { return (kMessages + kBatch - 1) / kBatch * kBatch; }

 private:
  std::string batch_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

void BM_LegacySseMessages(benchmark::State& state) {
  StreamingServer server;
  for (auto _ : state) {
    auto t = mcp::transport::legacy_sse("bench", server.url(), std::nullopt).value();
    for (int i = 0; i < StreamingServer::per_round(); ++i) {
      auto m = t->receive();
      if (!m.ok() || !*m) {
        state.SkipWithError("the stream ended early");
        return;
      }
      benchmark::DoNotOptimize(*m);
    }
    t->close();
  }
  state.SetItemsProcessed(state.iterations() * StreamingServer::per_round());
}

void BM_LegacySseMessages_SdkClient(benchmark::State& state) {
  StreamingServer server;
  core::process::Options o;
  o.argv = {"node", std::string(TOLVANE_TEST_DATA) + "/servers/sdk_bench_client.mjs", "messages", "--url", server.url(),
            "--count", std::to_string(StreamingServer::per_round()), "--rounds", std::to_string(state.max_iterations)};
  o.env_set = {{"MCP_NODE_MODULES", mcp_test::node_modules()}};
  auto out = core::process::run(o).value();
  auto ms = core::json::parse(out.out);
  if (!ms.ok()) {
    state.SkipWithError(("the SDK client failed: " + out.err).c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime((*ms)["ms"].at(i++).get<double>() / 1000.0);
  state.SetItemsProcessed(state.iterations() * StreamingServer::per_round());
}

}  // namespace

BENCHMARK(BM_LegacySseMessages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LegacySseMessages_SdkClient)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
