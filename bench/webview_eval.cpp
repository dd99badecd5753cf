// The webview engine's bridge round trip against the DevTools client's: 1,000 "evaluate"
// bridge calls of `1+1` on a real WebKitGTK page (the embedded UI runtime on a private Xvfb
// display, called from this thread as the browser tool does), and 1,000 Runtime.evaluate
// calls of the same expression on Debian's headless chromium over loopback (p50, p99).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "browser_agent/adapter/webview_backend.hpp"
#include "core/tempfile.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "desktop/engine_host.hpp"
#include "desktop_session.hpp"

namespace {

using core::json::Json;
using Clock = std::chrono::steady_clock;
// Calls per measured loop. Both benchmarks use the same count, so their percentiles rank the same
// number of samples.
constexpr int kCalls = 1000;
constexpr const char* kExpression = "1+1";

// Takes its own copy of the samples, so sorting leaves the caller's order alone. The index is p
// times the count, cut to a whole number: with 1,000 samples p50 reads index 500 and p99 index
// 990. The min keeps p = 1.0 on the last element. The vector must hold at least one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

void BM_WebviewBridgeEval(benchmark::State& state) {
  std::optional<testing_support::DesktopSession> session;
  if (auto why = testing_support::DesktopSession::start(session)) return state.SkipWithError(why->c_str());
  // The UI runtime lives in this process, so the private display's variables go into our own
  // environment, before the runtime is spawned.
  for (auto& [k, v] : session->env()) ::setenv(k.c_str(), v.c_str(), 1);
  // WebKit's sandbox cannot start as root inside the benchmark container.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  desktop::spawn_embedded_ui_runtime();
  // The app handle appears some time after the spawn, so poll for it: 500 waits of 10 ms give up
  // after about 5 seconds.
  for (int i = 0; i < 500 && !browser_agent::adapter::app_handle(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto data = core::TempDir::create("tolvane-bench-webview");
  auto engine = browser_agent::adapter::TauriWebviewBackend::get_or_create(false, data->path());
  if (!engine) {
    desktop::stop_embedded_ui_runtime();
    return state.SkipWithError(engine.error().message.c_str());
  }
  (void)(*engine)->navigate("data:text/html,<title>bench</title><p>bench</p>", false);
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = Clock::now();
      auto r = (*engine)->call_bridge("evaluate", Json{{"code", kExpression}});
      // The sample is stored before the answer is checked, so the report has a value to rank even
      // when the first call fails.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // A missing "result" reads as JSON null, which differs from 2, so an incomplete answer fails
      // the run just like a wrong one.
      if (!r || r->value("result", Json()) != Json(2)) {
        state.SkipWithError(r ? ("unexpected answer " + r->dump()).c_str() : r.error().message.c_str());
        break;
      }
    }
  }
  report(state, ms);
  (void)(*engine)->close();
  desktop::stop_embedded_ui_runtime();
}
// One iteration already holds 1,000 calls. Wall time is used because the work happens largely
// outside this thread.
BENCHMARK(BM_WebviewBridgeEval)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ChromiumRuntimeEvaluate(benchmark::State& state) {
  using namespace dererir_ude::cdp;
  browser::BrowserLaunchConfig c;
  c.executable_path = "/usr/bin/chromium";
  // Chromium refuses to start as root while its sandbox is on.
  c.extra_args = {"--no-sandbox", "--disable-gpu", "--disable-quic"};
  auto launched = browser::launch_chrome(c);
  if (!launched) return state.SkipWithError(launched.error().message.c_str());
  auto chrome = std::move(*launched);
  std::vector<double> ms;
  {
    auto cdp = client::CdpClient::connect(chrome.ws_url, 30.0);
    if (!cdp) {
      chrome.kill_tree();
      return state.SkipWithError(cdp.error().message.c_str());
    }
    auto t = (*cdp)->send("Target.createTarget", Json{{"url", "about:blank"}});
    // Flat attachment gives a session id that later commands carry over the same connection. If
    // creating the target failed, its error moves into `a`, so the one check below covers both
    // steps.
    auto a = t ? (*cdp)->send("Target.attachToTarget", Json{{"targetId", (*t->result)["targetId"]}, {"flatten", true}})
               : std::move(t);
    if (!a) {
      // Drop the client before killing the browser it is connected to; the block's closing brace
      // gives the same order on the normal path.
      cdp->reset();
      chrome.kill_tree();
      return state.SkipWithError(a.error().message.c_str());
    }
    std::string session = (*a->result)["sessionId"];
    for (auto _ : state) {
      ms.clear();
      for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        auto r = (*cdp)->evaluate(session, kExpression, true, false);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r) {
          state.SkipWithError(r.error().message.c_str());
          break;
        }
      }
    }
  }
  report(state, ms);
  chrome.kill_tree();
}
BENCHMARK(BM_ChromiumRuntimeEvaluate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
