// Serialization plus page text against the capture that feeds it, on a 20,000-node page in
// Debian's headless chromium; and paint-order occlusion over 5,000 overlapping rectangles.
#include <chrono>
#include <map>
#include <mutex>

#include <benchmark/benchmark.h>

#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "dererir_ude/dom/paint_order.hpp"
#include "dererir_ude/dom/serializer.hpp"
#include "dererir_ude/dom/service.hpp"

namespace {

using namespace dererir_ude;
using core::json::Json;

// Times two stages of DOM processing: turning a captured tree into text, set against the capture
// that produced it, and marking boxes hidden by others. The first benchmark starts chromium,
// connects a client, wraps it in ClientSession, fills a blank tab by script, then alternates
// capture and serialization while summing their times separately. ClientSession gives the DOM
// service the session interface it expects, attaching to a target on first request and reusing
// that session id afterwards. The second benchmark needs no browser and works on a tree built by
// hand.
class ClientSession : public dom::session_port::BrowserSessionPort {
 public:
  explicit ClientSession(std::shared_ptr<cdp::client::CdpClient> c) : client_(std::move(c)) {}
  std::shared_ptr<cdp::client::CdpClient> cdp_client() const override { return client_; }
  std::optional<std::string> active_target() const override { return std::nullopt; }
  core::Result<std::string> get_or_create_cdp_session(const std::optional<std::string>& target) override {
    // The lock spans lookup, attach and insert, so two threads asking for the same target cannot
    // both attach. Requests for other targets wait for that round trip too.
    std::lock_guard g(mu_);
    if (auto it = sessions_.find(*target); it != sessions_.end()) return it->second;
    // With "flatten" the attached session shares the existing connection, and its messages are
    // told apart by session id.
    auto r = client_->send("Target.attachToTarget", Json{{"targetId", *target}, {"flatten", true}});
    if (!r) return dom::session_port::BrowserError::from_cdp(r.error());
    // Only a successful attach is remembered, so after an error the next call tries again.
    return sessions_[*target] = (*r->result)["sessionId"].get<std::string>();
  }
  std::string id() const override { return "bench"; }
  dom::session_port::BrowserProfileConfig profile() const override { return {}; }

 private:
  std::shared_ptr<cdp::client::CdpClient> client_;
  std::mutex mu_;
  std::map<std::string, std::string> sessions_;
};

// 10,000 elements with one text node each; every fifth a button.
const char* kPage =
    "for(let i=0;i<10000;i++){const d=document.createElement(i%5?'div':'button');d.textContent='n'+i;"
    "document.body.appendChild(d)}";

void BM_SerializeAgainstCapture20000(benchmark::State& state) {
  cdp::browser::BrowserLaunchConfig c;
  c.executable_path = "/usr/bin/chromium";
  c.extra_args = {"--no-sandbox", "--disable-gpu", "--disable-quic"};
  auto launched = cdp::browser::launch_chrome(c);
  if (!launched) return state.SkipWithError("chromium could not be started");
  auto cl = cdp::client::CdpClient::connect(launched->ws_url, 30.0);
  if (!cl) return state.SkipWithError("no DevTools connection");
  auto session = std::make_shared<ClientSession>(*cl);
  auto t = (*cl)->send("Target.createTarget", Json{{"url", "about:blank"}});
  std::string target = (*t->result)["targetId"];
  auto sid = session->get_or_create_cdp_session(target).value();
  // The tab is filled once, before the loop, because every iteration captures this same target.
  if (auto loaded = (*cl)->evaluate(sid, kPage, true, false); !loaded)
    return state.SkipWithError(("the page did not load: " + loaded.error().message).c_str());
  auto svc = dom::service::DomService::for_session(session, 1000);
  double capture_ms = 0, serialize_ms = 0;
  size_t text_bytes = 0;
  for (auto _ : state) {
    auto r = svc.get_dom_tree(target);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    capture_ms += r->second["get_dom_tree_total_ms"];
    // The clock starts before the serializer is constructed, so construction, serialize() and
    // producing the text all count as serialization.
    auto start = std::chrono::steady_clock::now();
    // The tree is moved out of the capture result, so each iteration needs a capture of its own.
    dom::serializer::DomTreeSerializer ser(std::move(r->first), nullptr, true, std::string("bench"));
    auto st = ser.serialize();
    text_bytes = st->llm_representation().size();
    serialize_ms += dom::service::elapsed_ms(start);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["capture_ms"] = capture_ms / n;
  state.counters["serialize_and_text_ms"] = serialize_ms / n;
  // The sums can be divided directly because the iteration count cancels out: 200 ms of
  // serialization over 400 ms of capture gives 0.5, with or without averaging.
  state.counters["ratio"] = serialize_ms / capture_ms;
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
  cl->reset();
  launched->kill_tree();
}
BENCHMARK(BM_SerializeAgainstCapture20000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// 5,000 staggered, overlapping opaque boxes in one frame, each with its own paint order.
void BM_Occlusion5000(benchmark::State& state) {
  dom::views::SimplifiedNode root;
  root.enhanced_node = std::make_shared<dom::views::EnhancedDomTreeNode>();
  for (int i = 0; i < 5000; ++i) {
    dom::views::EnhancedDomTreeNode n;
    n.node_type = 1;
    n.node_name = "DIV";
    // This must be filled in before the next two lines write through it.
    n.snapshot_node = dom::views::EnhancedSnapshotNode{};
    // Boxes sit 100 to a row, 7 apart across and 9 apart down, and each is 40 by 30, so neighbours
    // overlap. Box 250 lands in column 50 of row 2, at x = 350, y = 18.
    n.snapshot_node->bounds = dom::views::DomRect{double(i % 100) * 7, double(i / 100) * 9, 40, 30};
    n.snapshot_node->paint_order = i;
    dom::views::SimplifiedNode s;
    s.enhanced_node = std::make_shared<dom::views::EnhancedDomTreeNode>(std::move(n));
    root.children.push_back(std::move(s));
  }
  size_t covered = 0;
  for (auto _ : state) {
    // The same tree is used in every iteration, so marks left by the previous pass are cleared
    // first. The clearing is part of the measured time.
    for (auto& c : root.children) c.ignored_by_paint_order = false;
    dom::paint_order::remove_occluded(root);
    // Counted afresh each pass, so the counter reports the last pass and not a running total.
    covered = 0;
    for (const auto& c : root.children) covered += c.ignored_by_paint_order;
  }
  state.counters["covered"] = static_cast<double>(covered);
}
BENCHMARK(BM_Occlusion5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
