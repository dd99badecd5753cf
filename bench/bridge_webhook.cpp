// Webhook requests through the relay: 1,000 frames for GET /api/health sent by a loopback fake
// relay, each answered by the relay session's proxy against the local API, set beside the same
// request made directly over HTTP. Each reports the median round trip in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "api/http/serve.hpp"
#include "api/state.hpp"
#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "bridge_entries/bridge_entries.hpp"
#include "core/tempfile.hpp"
#include "fake_websocket.hpp"
#include "net/http.hpp"

namespace {

using core::json::Json;

constexpr int kRequests = 1000;

// A relay that assigns the app-API entries and hands every reply's id to the waiting bench.
struct Relay {
  // Guards last_reply, which the server's script writes and the benchmark thread reads. The server
  // is declared last in this struct so that it is built after, and destroyed before, the mutex,
  // condition variable and string its script uses.
  std::mutex mu;
  std::condition_variable cv;
  std::string last_reply;
  fake_ws::FakeWebSocketServer server{fake_ws::Options{.script = [this](const std::string& text, size_t) {
    // Parsing without exceptions: malformed text yields a value that is not an object, so its type
    // is empty and it gets no reply.
    Json f = Json::parse(text, nullptr, false);
    std::string type = f.is_object() ? f.value("type", "") : "";
    if (type == "entry.request") {
      // The entry named "api" receives the id "E-api", which the benchmarks put in their inbound
      // frames; any other name receives "E-stream".
      Json a = {{"type", "entry.assigned"}, {"name", f["name"]}, {"entry_id", f["name"] == "api" ? "E-api" : "E-stream"}};
      return std::vector<fake_ws::Frame>{fake_ws::Frame::text(a.dump())};
    }
    if (type == "entry.outbound") {
      std::lock_guard g(mu);
      last_reply = f.value("request_id", "");
      cv.notify_all();
    }
    return std::vector<fake_ws::Frame>{};
  }}};
};

struct Setup {
  core::TempDir dir;
  std::shared_ptr<app_state::AppState> app;
  api::ApiState st;
  std::unique_ptr<api::HttpServer> server;
  std::thread serving;
  Relay relay;
  std::shared_ptr<bridge_entries::BridgeRegistry> reg;
  std::thread session;

  // The order matters: the local API is serving and the bridge configuration points at the fake
  // relay's port before the session starts. The constructor then polls until api_entry is set, so
  // no benchmark sends a frame before the relay has assigned the entry.
  Setup() : dir(*core::TempDir::create("bench-bridge")) {
    app = app_state::AppState::new_in_dir(dir.path());
    st = api::ApiState::make(app);
    api::ServeConfig cfg;
    cfg.port = 0;
    server = std::move(*api::start_server(st, cfg));
    serving = std::thread([this] { (void)server->serve(); });
    Json bridge = {{"local_port", relay.server.port()}, {"share", {{"enabled", true}}}};
    bridge_config::update(dir.path(), [&](bridge_config::BridgeConfig& c) {
      c = *bridge_config::BridgeConfig::from_json(bridge);
      return true;
    });
    reg = bridge_entries::registry(*app);
    session = std::thread([this] { (void)bridge_entries::run_session(st, *reg); });
    while (!reg->api_entry.get()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Ends the session before the API server it proxies to, joining each thread after its stop call.
  // This body runs before any member is destroyed, so the relay still exists while the session
  // winds down.
  ~Setup() {
    reg->stop_and_join();
    session.join();
    server->stop();
    serving.join();
  }
};

// Of 1,000 sorted samples this takes index 500, the upper of the two middle ones; an empty vector
// gives 0.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_RelayWebhookHealth(benchmark::State& state) {
  Setup s;
  int next = 0;
  for (auto _ : state) {
    std::vector<double> ms;
    ms.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      // Ids count up and do not repeat, so a reply left over from the previous request cannot
      // satisfy the wait below.
      std::string id = "b" + std::to_string(++next);
      Json frame = {{"type", "channel.inbound"}, {"transport", "webhook"}, {"entry_id", "E-api"},
                    {"request_id", id},          {"method", "GET"},         {"path", "/api/health"}};
      auto t0 = std::chrono::steady_clock::now();
      s.relay.server.send({fake_ws::Frame::text(frame.dump())});
      std::unique_lock l(s.relay.mu);
      // The predicate is tested before sleeping, so a reply that lands between the send and the
      // lock is not missed. One request is in flight at a time, which makes a single last_reply
      // enough.
      s.relay.cv.wait(l, [&] { return s.relay.last_reply == id; });
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_ms"] = median_ms(ms);
  }
}
BENCHMARK(BM_RelayWebhookHealth)->Iterations(1)->Unit(benchmark::kMillisecond);

// Uses the same Setup as the relay benchmark, relay session included, so both figures are taken
// with the same threads running.
void BM_DirectHealth(benchmark::State& state) {
  Setup s;
  net::Request req;
  req.url = s.app->server_base_url.get() + "/api/health";
  req.no_proxy = true;
  for (auto _ : state) {
    std::vector<double> ms;
    ms.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = net::perform(req);
      benchmark::DoNotOptimize(r.ok());
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_ms"] = median_ms(ms);
  }
}
BENCHMARK(BM_DirectHealth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_ProxyOnly(benchmark::State& state) {
  Setup s;
  // A private queue takes the place of the relay connection, which leaves the WebSocket trips out
  // of the time. Popping after each call keeps replies from piling up, and the constant request id
  // will do because nothing here matches replies to requests.
  auto out = std::make_shared<bridge_entries::FrameQueue>(size_t{1} << 30, [] {});
  Json frame = {{"type", "channel.inbound"}, {"transport", "webhook"}, {"entry_id", "E-api"},
                {"request_id", "x"},          {"method", "GET"},         {"path", "/api/health"}};
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kRequests; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      bridge_entries::proxy_webhook_to_local(s.st, out, frame);
      (void)out->try_pop();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_ms"] = median_ms(ms);
  }
}
BENCHMARK(BM_ProxyOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace
