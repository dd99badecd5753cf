// The DevTools client against Debian's headless chromium over loopback: sequential
// Runtime.evaluate("1") round trips (p50, p99), 16 callers sharing one client, and a
// WebSocket ping round trip to the same browser as the floor of what the wire costs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"

namespace {

using namespace dererir_ude::cdp;
using core::json::Json;
using Clock = std::chrono::steady_clock;

// Launches chromium, connects a client and attaches to a new blank page. Each step needs the one
// before it, and a failure returns early with ok still false, so callers must check ok before
// using cdp or session.
struct Browser {
  browser::LaunchedChrome chrome;
  std::shared_ptr<client::CdpClient> cdp;
  std::string session;
  bool ok = false;

  Browser() {
    browser::BrowserLaunchConfig c;
    c.executable_path = "/usr/bin/chromium";
    c.extra_args = {"--no-sandbox", "--disable-gpu", "--disable-quic"};
    auto launched = browser::launch_chrome(c);
    if (!launched) return;
    chrome = std::move(*launched);
    auto cl = client::CdpClient::connect(chrome.ws_url, 30.0);
    if (!cl) return;
    cdp = *cl;
    auto t = cdp->send("Target.createTarget", Json{{"url", "about:blank"}});
    if (!t) return;
    // The flat mode lets commands for the page travel over the same connection, told apart by the
    // session id that this call returns.
    auto a = cdp->send("Target.attachToTarget", Json{{"targetId", (*t->result)["targetId"]}, {"flatten", true}});
    if (!a) return;
    session = (*a->result)["sessionId"];
    ok = true;
  }
  // Lets go of this object's client before the browser process and its children are killed.
  ~Browser() {
    cdp.reset();
    chrome.kill_tree();
  }
};

// Chromium starts on the first call and is shared by the benchmarks in this file until the program
// exits, so its launch is not part of a timed loop.
Browser& shared_browser() {
  static Browser b;
  return b;
}

// Needs at least one sample, because the index is capped at size minus one. With 10,000 samples
// p50 reads index 5,000 and p99 index 9,900.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_EvaluateSequential(benchmark::State& state) {
  auto& b = shared_browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started");
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 10000; ++i) {
      auto t0 = Clock::now();
      auto r = b.cdp->evaluate(b.session, "1", true, false);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r) return state.SkipWithError(r.error().message.c_str());
    }
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  // A rate counter is divided by elapsed time; UseRealTime below makes that wall time, which
  // matters here because the caller mostly waits for replies.
  state.counters["cmds_per_s"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateSequential)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_EvaluateSixteenCallers(benchmark::State& state) {
  auto& b = shared_browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started");
  constexpr int kCallers = 16, kEach = 1000;
  for (auto _ : state) {
    // The vector is local to the iteration, and destroying a jthread joins it, so the iteration
    // ends when all 16 callers have finished their 1,000 commands: 16,000 in total.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t)
      callers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) b.cdp->evaluate(b.session, "1", true, false);
      });
  }
  state.counters["cmds_per_s"] =
      benchmark::Counter(double(kCallers * kEach) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateSixteenCallers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Ping, await the pong, ping again: one round trip per ping on a separate connection.
void BM_WebSocketPing(benchmark::State& state) {
  auto& b = shared_browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started");
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  std::string rest = b.chrome.ws_url.substr(5);
  std::string authority = rest.substr(0, rest.find('/')), target = rest.substr(rest.find('/'));
  std::string host = authority.substr(0, authority.rfind(':')), port = authority.substr(authority.rfind(':') + 1);
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  beast::get_lowest_layer(ws).connect(resolver.resolve(host, port));
  ws.handshake(authority, target);
  std::vector<double> us;
  constexpr int kPings = 10000;
  for (auto _ : state) {
    us.clear();
    Clock::time_point sent;
    // Only one ping is outstanding at a time, so a single send time is enough. The handlers all
    // run on the thread inside ioc.run, so no lock is needed.
    auto ping = [&] {
      sent = Clock::now();
      ws.async_ping({}, [](beast::error_code) {});
    };
    ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
      if (kind != beast::websocket::frame_type::pong) return;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      if (static_cast<int>(us.size()) < kPings) return ping();
      // Closing the socket after the last pong ends the pending read; with no work left, ioc.run
      // returns.
      beast::get_lowest_layer(ws).socket().close();
    });
    beast::flat_buffer buf;
    // Beast handles control frames while a read is in progress, so this read must be pending for
    // pongs to reach the callback, even though no message is expected.
    ws.async_read(buf, [](beast::error_code, size_t) {});
    ping();
    ioc.run();
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}
// One iteration is a requirement here, since the body closes the connection that was opened before
// the loop.
BENCHMARK(BM_WebSocketPing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
