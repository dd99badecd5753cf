// The browser state summary with a screenshot on a 5,000-element page in Debian's headless
// chromium, against the same four reads (capture, screenshot, tabs, page information) run
// one after another.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "dererir_ude/browser/session.hpp"
#include "dererir_ude/cdp/base64.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/dom/service.hpp"

namespace {

using namespace dererir_ude;
using browser::session::BrowserSession;
using core::json::Json;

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
    // 5,000 elements: every tenth a button, so the page has indexes to print.
    (void)cdp->evaluate(*sid,
                        "for(let i=0;i<5000;i++){const d=document.createElement(i%10?'div':'button');"
                        "d.textContent='n'+i;document.body.appendChild(d)}",
                        true, false);
    ok = true;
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

void BM_SummaryConcurrent(benchmark::State& state) {
  auto& b = browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started");
  for (auto _ : state) {
    auto r = b.session->get_browser_state_summary(true);
    if (!r || !r->screenshot || r->dom_state.selector_map.empty()) return state.SkipWithError("summary failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_SummarySequential(benchmark::State& state) {
  auto& b = browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started");
  for (auto _ : state) {
    auto svc = dom::service::DomService::for_session(b.session, 1000);
    auto dom = svc.get_serialized_dom_tree(nullptr);
    auto shot = b.session->take_screenshot(false);
    std::string encoded = shot ? cdp::base64_encode(*shot) : "";
    auto tabs = b.session->list_tabs();
    auto info = b.session->get_page_info();
    auto url = b.session->current_url_sync();
    auto title = b.session->get_current_page_title();
    if (!dom || !shot || dom->serialized_state.selector_map.empty()) return state.SkipWithError("a read failed");
    benchmark::DoNotOptimize(encoded);
    benchmark::DoNotOptimize(tabs);
    benchmark::DoNotOptimize(info);
  }
}

BENCHMARK(BM_SummarySequential)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SummaryConcurrent)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
