// The browser state summary with a screenshot on a 5,000-element page in Debian's headless
// chromium, against the same four reads (capture, screenshot, tabs, page information) run
// one after another.
//
// Every benchmark prints its figures in milliseconds as counters. The sequential run times
// each read alone; the paired run alternates one sequential round and one summary per
// iteration (so a change in machine load hits both alike) and prints their ratio next to
// `capture_share`, the capture's part of the sequential time: the summary waits for all four
// reads, so its time cannot fall below the capture's and the ratio cannot fall below that
// share. `BM_CaptureCommands` splits the capture's browser side into its DevTools commands,
// one at a time.
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "dererir_ude/browser/session.hpp"
#include "dererir_ude/cdp/base64.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/dom/service.hpp"
#include "dererir_ude/dom/snapshot.hpp"
#include "core/base64.hpp"

namespace {

using namespace dererir_ude;
using browser::session::BrowserSession;
using core::json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kElements = 5000;
// Every tenth element is a button; those within the viewport and the 1,000 pixels below it
// are indexed (nine in the browser's default window), so fewer means a broken capture.
constexpr size_t kMinIndexes = 5;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Browser {
  cdp::browser::LaunchedChrome chrome;
  std::shared_ptr<cdp::client::CdpClient> cdp;
  std::shared_ptr<BrowserSession> session;
  bool ok = false;
  Browser() {
    cdp::browser::BrowserLaunchConfig c;
    c.executable_path = "/usr/bin/chromium";
    c.extra_args = {"--no-sandbox", "--disable-gpu", "--disable-quic"};
    auto launched = cdp::browser::launch_chrome(c);
    if (!launched) return;
    chrome = std::move(*launched);
    auto cl = cdp::client::CdpClient::connect(chrome.ws_url, 30.0);
    if (!cl) return;
    cdp = *cl;
    auto s = BrowserSession::connect(cdp);
    if (!s) return;
    session = *s;
    auto sid = session->get_or_create_cdp_session(std::nullopt);
    if (!sid) return;
    // The browser opens on its new-tab page, whose own layout and scripts are not what is
    // measured here: a plain standards-mode document replaces it.
    if (!cdp->send_session("Page.navigate", Json{{"url", "data:text/html,<!doctype html><title>Summary bench</title>"}},
                           *sid, 30.0))
      return;
    // The document may still be committing, which would replace elements added too early:
    // fill the body, and count again a moment later until the count holds.
    const std::string fill =
        "(()=>{const b=document.body;if(!b)return -1;if(b.childElementCount!==" + std::to_string(kElements) +
        "){b.textContent='';for(let i=0;i<" + std::to_string(kElements) +
        ";i++){const d=document.createElement(i%10?'div':'button');d.textContent='n'+i;b.appendChild(d)}}"
        "return b.childElementCount})()";
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
      (void)cdp->evaluate(*sid, fill, true, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto r = cdp->evaluate(*sid, "document.body ? document.body.childElementCount : -1", true, false);
      ok = r && r->contains("result") && (*r)["result"].value("value", -1) == kElements;
    }
  }
  ~Browser() {
    session.reset();
    cdp.reset();
    chrome.kill_tree();
  }
};

Browser& browser() {
  static Browser b;
  return b;
}

// One round of the four reads one after another, plus the URL and title the summary reads
// after them, each timed.
struct Round {
  double capture_browser = 0, capture_build = 0, screenshot = 0, tabs = 0, page_info = 0, url_title = 0;
  size_t indexes = 0;
  double total() const { return capture_browser + capture_build + screenshot + tabs + page_info + url_title; }
  Round& operator+=(const Round& o) {
    capture_browser += o.capture_browser, capture_build += o.capture_build, screenshot += o.screenshot;
    tabs += o.tabs, page_info += o.page_info, url_title += o.url_title;
    indexes = o.indexes;
    return *this;
  }
};

bool sequential_round(Browser& b, Round& out) {
  auto t0 = Clock::now();
  auto svc = dom::service::DomService::for_session(b.session, 1000);
  auto dom = svc.get_serialized_dom_tree(nullptr);
  double capture = ms_since(t0);
  if (!dom || dom->serialized_state.selector_map.size() < kMinIndexes) return false;
  out.indexes = dom->serialized_state.selector_map.size();
  // The capture's own clock splits it into the browser's replies and this process's work.
  double browser_side = dom->timings.count("get_all_trees_total_ms") ? dom->timings["get_all_trees_total_ms"] : capture;
  out.capture_browser = browser_side;
  out.capture_build = capture - browser_side;

  t0 = Clock::now();
  auto shot = b.session->take_screenshot(false);
  std::string encoded = shot ? core::base64_encode(*shot) : "";
  out.screenshot = ms_since(t0);
  if (!shot) return false;

  t0 = Clock::now();
  auto tabs = b.session->list_tabs();
  out.tabs = ms_since(t0);

  t0 = Clock::now();
  auto info = b.session->get_page_info();
  out.page_info = ms_since(t0);
  if (!info) return false;

  t0 = Clock::now();
  auto url = b.session->current_url_sync();
  auto title = b.session->get_current_page_title();
  out.url_title = ms_since(t0);
  benchmark::DoNotOptimize(encoded);
  benchmark::DoNotOptimize(tabs);
  benchmark::DoNotOptimize(url);
  benchmark::DoNotOptimize(title);
  return true;
}

bool summary_round(Browser& b, double& ms) {
  auto t0 = Clock::now();
  auto r = b.session->get_browser_state_summary(true);
  ms = ms_since(t0);
  return r && r->screenshot && r->page_info && r->dom_state.selector_map.size() >= kMinIndexes;
}

void put_steps(benchmark::State& state, const Round& sum, double n) {
  state.counters["capture_browser_ms"] = sum.capture_browser / n;
  state.counters["capture_build_ms"] = sum.capture_build / n;
  state.counters["screenshot_ms"] = sum.screenshot / n;
  state.counters["tabs_ms"] = sum.tabs / n;
  state.counters["page_info_ms"] = sum.page_info / n;
  state.counters["url_title_ms"] = sum.url_title / n;
  state.counters["indexes"] = double(sum.indexes);
}

void BM_SummarySequential(benchmark::State& state) {
  auto& b = browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started or the page not filled");
  Round sum;
  for (auto _ : state) {
    Round r;
    if (!sequential_round(b, r)) return state.SkipWithError("a read failed");
    sum += r;
  }
  put_steps(state, sum, double(state.iterations()));
}

void BM_SummaryConcurrent(benchmark::State& state) {
  auto& b = browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started or the page not filled");
  for (auto _ : state) {
    double ms = 0;
    if (!summary_round(b, ms)) return state.SkipWithError("summary failed");
  }
}

void BM_SummaryAgainstSequential(benchmark::State& state) {
  auto& b = browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started or the page not filled");
  Round sum;
  double summary_total = 0;
  for (auto _ : state) {
    Round r;
    double ms = 0;
    if (!sequential_round(b, r)) return state.SkipWithError("a read failed");
    if (!summary_round(b, ms)) return state.SkipWithError("summary failed");
    sum += r;
    summary_total += ms;
  }
  double n = double(state.iterations());
  put_steps(state, sum, n);
  state.counters["sequential_ms"] = sum.total() / n;
  state.counters["summary_ms"] = summary_total / n;
  state.counters["summary_to_sequential"] = summary_total / sum.total();
  state.counters["capture_share"] = (sum.capture_browser + sum.capture_build) / sum.total();
}

// The capture's browser-side commands one at a time, with the capture's own parameters.
void BM_CaptureCommands(benchmark::State& state) {
  auto& b = browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started or the page not filled");
  auto svc = dom::service::DomService::for_session(b.session, 1000);
  auto sid = b.session->get_or_create_cdp_session(std::nullopt);
  if (!sid) return state.SkipWithError("no page session");
  Json styles = Json::array();
  for (const char* s : dom::snapshot::kSnapshotStyleNames) styles.push_back(s);
  const Json snap_params{{"computedStyles", styles},
                         {"includePaintOrder", true},
                         {"includeDOMRects", true},
                         {"includeBlendedBackgroundColors", false},
                         {"includeTextColorOpacities", false}};
  double ready = 0, listeners = 0, snap = 0, doc = 0, ax = 0, layout = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)b.cdp->evaluate(*sid, "document.readyState", true, false);
    ready += ms_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(svc.detect_js_click_listeners(*sid));
    listeners += ms_since(t0);
    t0 = Clock::now();
    auto s = b.cdp->send_session("DOMSnapshot.captureSnapshot", snap_params, *sid, 15.0);
    snap += ms_since(t0);
    t0 = Clock::now();
    auto d = b.cdp->send_session("DOM.getDocument", Json{{"depth", -1}, {"pierce", true}}, *sid, 15.0);
    doc += ms_since(t0);
    t0 = Clock::now();
    auto a = svc.get_ax_tree_for_all_frames(*sid);
    ax += ms_since(t0);
    t0 = Clock::now();
    auto l = b.cdp->send_session("Page.getLayoutMetrics", Json::object(), *sid, 10.0);
    layout += ms_since(t0);
    if (!s || !d || !a || !l) return state.SkipWithError("a capture command failed");
  }
  double n = double(state.iterations());
  state.counters["ready_state_ms"] = ready / n;
  state.counters["click_listeners_ms"] = listeners / n;
  state.counters["snapshot_ms"] = snap / n;
  state.counters["document_ms"] = doc / n;
  state.counters["accessibility_ms"] = ax / n;
  state.counters["layout_ms"] = layout / n;
}

BENCHMARK(BM_SummarySequential)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SummaryConcurrent)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SummaryAgainstSequential)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_CaptureCommands)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
