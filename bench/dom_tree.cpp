// The enhanced-tree build against the capture that feeds it, on pages of 5,000 and 20,000
// nodes in Debian's headless chromium, plus a 140-deep nest (the deepest this browser's
// "DOM.getDocument" still answers) and a 200-deep synthetic tree for the build alone.
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <benchmark/benchmark.h>

#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "dererir_ude/dom/service.hpp"

namespace {

using namespace dererir_ude;
using core::json::Json;

// Measures how long the DOM service takes to fetch a page's trees and to build its enhanced tree
// from them. The capture benchmarks share one Browser, which holds the chromium process, the
// connection and the session. Each opens a new tab, fills it by script and captures it repeatedly,
// averaging two timings that get_dom_tree reports itself. The synthetic benchmark uses no browser
// and hands a chain of nodes straight to the build step.
class ClientSession : public dom::session_port::BrowserSessionPort {
 public:
  explicit ClientSession(std::shared_ptr<cdp::client::CdpClient> c) : client_(std::move(c)) {}
  std::shared_ptr<cdp::client::CdpClient> cdp_client() const override { return client_; }
  std::optional<std::string> active_target() const override { return std::nullopt; }
  core::Result<std::string> get_or_create_cdp_session(const std::optional<std::string>& target) override {
    // Held across the attach as well as the lookup, so that one target gets one session even with
    // several callers.
    std::lock_guard g(mu_);
    if (auto it = sessions_.find(*target); it != sessions_.end()) return it->second;
    auto r = client_->send("Target.attachToTarget", Json{{"targetId", *target}, {"flatten", true}});
    if (!r) return dom::session_port::BrowserError::from_cdp(r.error());
    return sessions_[*target] = (*r->result)["sessionId"].get<std::string>();
  }
  std::string id() const override { return "bench"; }
  dom::session_port::BrowserProfileConfig profile() const override { return {}; }

 private:
  std::shared_ptr<cdp::client::CdpClient> client_;
  std::mutex mu_;
  std::map<std::string, std::string> sessions_;
};

// A constructor cannot return an error, so each failed step returns early and leaves ok false. cdp
// and session may then be null, which is why ok has to be checked before page() is called.
struct Browser {
  cdp::browser::LaunchedChrome chrome;
  std::shared_ptr<cdp::client::CdpClient> cdp;
  std::shared_ptr<ClientSession> session;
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
    session = std::make_shared<ClientSession>(cdp);
    ok = true;
  }
  ~Browser() {
    cdp.reset();
    chrome.kill_tree();
  }
  // A blank page whose body the script fills.
  std::string page(const std::string& script) {
    auto t = cdp->send("Target.createTarget", Json{{"url", "about:blank"}});
    std::string target = (*t->result)["targetId"];
    // Attaching here also stores the session id in ClientSession, so later requests for this
    // target find it without another round trip.
    auto sid = session->get_or_create_cdp_session(target).value();
    if (auto loaded = cdp->evaluate(sid, script, true, false); !loaded)
      std::fprintf(stderr, "bench_dom_tree: the page did not load: %s\n", loaded.error().message.c_str());
    return target;
  }
};

Browser& browser() {
  // Built on the first call and destroyed at program exit. A run limited to the synthetic
  // benchmark therefore starts no chromium, and a failed start is not tried again: later callers
  // see the same ok == false.
  static Browser b;
  return b;
}

void capture(benchmark::State& state, const std::string& script) {
  auto& b = browser();
  if (!b.ok) return state.SkipWithError("chromium could not be started");
  // Creating and filling the tab happens before the loop, so neither is timed.
  std::string target = b.page(script);
  auto svc = dom::service::DomService::for_session(b.session, 1000);
  double capture_ms = 0, build_ms = 0;
  for (auto _ : state) {
    auto r = svc.get_dom_tree(target);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    // Both figures come from the timing map returned beside the tree, so they separate fetching
    // from building, which the benchmark's own clock cannot do.
    capture_ms += r->second["get_all_trees_total_ms"];
    build_ms += r->second["construct_enhanced_tree_ms"];
  }
  double n = static_cast<double>(state.iterations());
  state.counters["get_all_trees_total_ms"] = capture_ms / n;
  state.counters["construct_enhanced_tree_ms"] = build_ms / n;
}

// Each div holds one text node: `divs` elements make twice as many nodes.
std::string flat(int divs) {
  return "for(let i=0;i<" + std::to_string(divs) +
         ";i++){const d=document.createElement('div');d.textContent='n'+i;document.body.appendChild(d)}";
}

void BM_Capture5000(benchmark::State& s) { capture(s, flat(2500)); }
void BM_Capture20000(benchmark::State& s) { capture(s, flat(10000)); }
void BM_CaptureNest140(benchmark::State& s) {
  // Each new div goes inside the previous one and then becomes d, so the divs form a single chain
  // under the body and not a row of siblings.
  capture(s, "let d=document.body;for(let i=0;i<140;i++){const c=document.createElement('div');d.appendChild(c);d=c}");
}
// Wall-clock time is used because much of the work happens in chromium, whose CPU time is not
// charged to this process.
BENCHMARK(BM_Capture5000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Capture20000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CaptureNest140)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BuildNest200Synthetic(benchmark::State& state) {
  cdp::types::DomNode deep;
  deep.node_id = 300;
  deep.node_name = "DIV";
  deep.node_type = 1;
  // The chain is built from the inside out: k = 299 wraps node 300, k = 298 wraps that pair, and
  // after k = 1 the variable deep holds the outermost node, with 300 nodes in all.
  for (int k = 299; k >= 1; --k) {
    cdp::types::DomNode p;
    p.node_id = k;
    p.backend_node_id = k;
    p.node_type = 1;
    p.node_name = "DIV";
    // The parent id has to be set while deep still holds the child. The next line moves from it,
    // and it is usable again only once p has been assigned back.
    deep.parent_id = k;
    p.children = std::vector<cdp::types::DomNode>{std::move(deep)};
    deep = std::move(p);
  }
  dom::service::DomService svc;
  // This service is default-constructed and not made by for_session, so the threshold is set by
  // hand.
  svc.viewport_threshold = 1000;
  for (auto _ : state) {
    // The five empty arguments leave the chain as the only page data the build receives.
    auto r = svc.build_tree_core(deep, {}, {}, {}, {}, {}, "T", 200);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildNest200Synthetic)->Unit(benchmark::kMicrosecond);

}  // namespace
