// Page capture and the enhanced tree against Debian's headless chromium, with small pages
// served from a loopback HTTP server in the test; and a capture whose snapshot never comes,
// against the WebSocket fake.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "dererir_ude/dom/clickable.hpp"
#include "dererir_ude/dom/service.hpp"
#include "chromium_support.hpp"
#include "fake_websocket.hpp"

using namespace dererir_ude;
using core::json::Json;
using dom::session_port::BrowserError;
using dom::views::DomRect;
using dom::views::EnhancedDomTreeNode;

namespace {

using chromium_support::ClientSession;
using chromium_support::Pages;

std::string repeat(int n, const std::function<std::string(int)>& f) {
  std::string s;
  for (int i = 0; i < n; ++i) s += f(i);
  return s;
}

// Boxes of class a are 100 by 10 and sit where their inline left and top put them, so the expected
// rectangles are known in advance.
const char* kAbs = "<style>body{margin:0} .a{position:absolute;width:100px;height:10px}</style>";

std::map<std::string, std::string> site() {
  std::map<std::string, std::string> p;
  p["/listeners"] = "<div id=clicky>x</div><div id=plain>y</div>"
                    "<script>document.getElementById('clicky').addEventListener('click',()=>{})</script>";
  p["/hundred"] = "<body><script>for(let i=0;i<100;i++){const d=document.createElement('div');d.className='l';"
                  "d.addEventListener('click',()=>{});document.body.appendChild(d)}</script>";
  p["/hundred-one"] = "<body><script>for(let i=0;i<101;i++){const d=document.createElement('div');"
                      "d.addEventListener('click',()=>{});document.body.appendChild(d)}</script>";
  // One listener among more than 10000 elements. The expected result is empty, so here the number
  // of elements, not of listeners, ends the search.
  p["/crowded"] = "<body><div id=clicky>x</div><script>document.getElementById('clicky').addEventListener('click',()=>{});"
                  "for(let i=0;i<10001;i++)document.body.appendChild(document.createElement('i'))</script>";
  // The root element fills the viewport exactly (1280x720, no scroll bar): its client
  // rectangle is the viewport the visibility test measures against.
  p["/visibility"] = std::string(kAbs) +
                     "<style>html{height:100%;overflow:hidden}</style><body>"
                     "<div class=a id=y1700 style='left:10px;top:1700px'></div>"
                     "<div class=a id=y1720 style='left:10px;top:1720px'></div>"
                     "<div class=a id=x1280 style='left:1280px;top:10px'></div>"
                     "<div class=a id=none style='left:10px;top:10px;display:none'></div>"
                     "<div class=a id=hidden style='left:10px;top:10px;visibility:hidden'></div>"
                     "<div class=a id=clear style='left:10px;top:10px;opacity:0'></div>"
                     "<div class=a id=scaled style='left:40px;top:60px'></div>"
                     "<iframe id=frame src=/inner style='position:absolute;left:100px;top:300px;border:0;width:400px;height:200px'></iframe>"
                     "</body>";
  p["/inner"] = std::string(kAbs) + "<div class=a id=inner style='left:10px;top:20px'></div>";
  // The script moves d into the div it has just added on each pass, so the 140 divs form one chain
  // with a single child per level, not 140 siblings.
  p["/frames"] = std::string(kAbs) +
                 "<noscript><p id=ns>no script</p></noscript><p id=after>after</p>"
                 "<iframe id=tall src=/tall style='position:absolute;left:0;top:100px;border:0;width:300px;height:200px'></iframe>"
                 "<div id=deep></div><script>let d=document.getElementById('deep');"
                 "for(let i=0;i<140;i++){const c=document.createElement('div');d.appendChild(c);d=c}</script>";
  // Document order runs against distance: the first button is the farthest down, so a list in
  // document order fails the test. The plain div at 5000 is out of view but not interactive; if it
  // were counted, 5000 / 200 = 25 pages would put it among the nearest ten and push b2 out.
  p["/tall"] = std::string(kAbs) + "<body style='height:9000px'>" +
               repeat(12, [](int k) {
                 return "<button class=a style='top:" + std::to_string(8000 - 500 * k) + "px' aria-label='b" +
                        std::to_string(k) + "'>b</button>";
               }) +
               "<div id=inv style='position:absolute;top:5000px;width:5px;height:5px'></div></body>";
  // Elements on either side of a rule. label-for has a search class and a pointer cursor and still
  // must not count, so its for attribute has to be judged before those. The two spans hold an
  // input two and three levels down, and only the nearer one counts. The frame of 101 by 101
  // counts, the one of 100 by 300 does not, although its area is larger.
  p["/detector"] = std::string(kAbs) +
      "<label id=label-for for=q class=search style='cursor:pointer'><input id=q></label>"
      "<label id=label-wrap><input></label>"
      "<span id=span-grandchild><label><input></label></span>"
      "<span id=span-deep><div><label><input></label></div></span>"
      "<iframe id=frame-big style='position:absolute;left:0;top:100px;width:101px;height:101px;border:0'></iframe>"
      "<iframe id=frame-narrow style='position:absolute;left:200px;top:100px;width:100px;height:300px;border:0'></iframe>"
      "<div id=class-search class='Site  Researcher'>s</div>"
      "<div id=id-glass-hourglass>s</div>"
      "<div id=data-find data-kind=finder>s</div>"
      "<div id=class-btn class=btn>s</div>"
      "<button id=button-disabled disabled>b</button>"
      "<div id=checkbox-false role=checkbox aria-checked=false>c</div>"
      "<div id=role-Button role=Button>c</div>"
      "<div id=icon aria-label=close style='position:absolute;left:500px;top:10px;width:24px;height:24px'></div>"
      "<div id=icon-wide aria-label=close style='position:absolute;left:600px;top:10px;width:51px;height:24px'></div>"
      "<div id=pointer style='cursor:pointer'>p</div>"
      "<div id=plain-div>p</div>";
  return p;
}

// Depth-first search by id: the node itself, its children, its shadow roots, then the document of
// a frame. The first match in that order wins, and nullptr means none. The pointer leads into the
// caller's tree, which has to outlive it.
const EnhancedDomTreeNode* find_attr(const EnhancedDomTreeNode& n, const std::string& id) {
  if (auto it = n.attributes.find("id"); it != n.attributes.end() && it->second == id) return &n;
  for (const auto& c : n.children_nodes)
    if (auto f = find_attr(c, id)) return f;
  for (const auto& s : n.shadow_roots)
    if (auto f = find_attr(s, id)) return f;
  if (n.content_document) return find_attr(*n.content_document, id);
  return nullptr;
}

size_t count_nodes(const EnhancedDomTreeNode& n) {
  size_t c = 1;
  for (const auto& k : n.children_nodes) c += count_nodes(k);
  for (const auto& s : n.shadow_roots) c += count_nodes(s);
  if (n.content_document) c += count_nodes(*n.content_document);
  return c;
}

class DomChromium : public ::testing::Test {
 protected:
  // A step that fails returns early or leaves client_ empty, without a test failure; SetUp takes
  // the empty client as the reason to skip. chrome_ and pages_ can then be null, which the
  // teardown has to allow for.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/chromium")) return;
    cdp::browser::BrowserLaunchConfig c;
    c.executable_path = "/usr/bin/chromium";
    c.extra_args = {"--no-sandbox", "--disable-gpu", "--disable-quic"};
    auto launched = cdp::browser::launch_chrome(c);
    if (!launched) return;
    chrome_ = new cdp::browser::LaunchedChrome(std::move(*launched));
    auto cl = cdp::client::CdpClient::connect(chrome_->ws_url, 30.0);
    if (cl) client_ = *cl;
    pages_ = new Pages(site());
  }
  // The client is released before the browser it is connected to is killed. Only the method call
  // needs a null check, as delete accepts null.
  static void TearDownTestSuite() {
    client_.reset();
    if (chrome_) chrome_->kill_tree();
    delete chrome_;
    delete pages_;
    chrome_ = nullptr;
    pages_ = nullptr;
  }
  void SetUp() override {
    if (!client_) GTEST_SKIP() << "chromium is not available";
    session_ = std::make_shared<ClientSession>(client_);
  }

  // A new page target at `path`, shown at width x height with the given scale, loaded.
  std::string open(const std::string& path, int width = 1280, int height = 720, double scale = 1) {
    auto t = client_->send("Target.createTarget", Json{{"url", "about:blank"}});
    EXPECT_TRUE(t.ok());
    std::string target = (*t->result)["targetId"];
    session_->set_active(target);
    std::string sid = session_->get_or_create_cdp_session(target).value();
    // Set before the navigation, so the page is laid out at this size from the start; the
    // visibility limits are measured against it.
    client_->send_session("Emulation.setDeviceMetricsOverride",
                          Json{{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", false}}, sid,
                          std::nullopt);
    // Without Page.enable the browser sends no Page.loadEventFired, and the loop below would run
    // to its deadline.
    client_->send_session("Page.enable", Json::object(), sid, std::nullopt);
    // Subscribed before the navigation is sent, as a page from the loopback server can finish
    // loading before a later subscription exists.
    auto events = client_->on_event();
    client_->send_session("Page.navigate", Json{{"url", pages_->url(path)}}, sid, std::nullopt);
    auto clock = core::system_clock();
    auto deadline = clock->now() + std::chrono::seconds(20);
    // Other events are read and dropped. Empty ends the wait at the deadline; the target is
    // returned in that case too, so a page that did not load shows up in the caller's
    // expectations.
    for (;;) {
      auto e = events.recv_until(*clock, deadline);
      if (e.kind == core::BroadcastRecv<cdp::client::CdpEvent>::Kind::Empty) break;
      // The client is shared by all targets of the suite, so the session id has to match as well
      // as the method.
      if (e.value && e.value->method == "Page.loadEventFired" && e.value->session_id == sid) break;
    }
    return target;
  }

  // The threshold is how far below the viewport, in pixels, an element still counts as visible:
  // with 1000 and a height of 720 the limit is 1720.
  dom::service::DomService service(std::optional<int32_t> threshold = 1000) {
    return dom::service::DomService::for_session(session_, threshold);
  }

  // A failed capture is reported with EXPECT, as ASSERT needs a function that returns void. The
  // caller then gets an empty node, in which its lookups find nothing.
  EnhancedDomTreeNode tree(const std::string& target, dom::service::Timings* timings = nullptr) {
    auto r = service().get_dom_tree(target);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return EnhancedDomTreeNode{};
    if (timings) *timings = r->second;
    return std::move(r->first);
  }

  static inline cdp::browser::LaunchedChrome* chrome_ = nullptr;
  static inline std::shared_ptr<cdp::client::CdpClient> client_;
  static inline Pages* pages_ = nullptr;
  std::shared_ptr<ClientSession> session_;
};

}  // namespace

TEST_F(DomChromium, ClickListenersNeedTheCommandLineApi) {
  std::string target = open("/listeners");
  std::string sid = session_->get_or_create_cdp_session(target).value();
  // Plain evaluations do not see getEventListeners; those that ask for the command-line API do.
  auto plain = client_->evaluate(sid, "typeof getEventListeners", true, false);
  EXPECT_EQ((*plain)["result"]["value"], "undefined");
  auto with_api = client_->send_session(
      "Runtime.evaluate", Json{{"expression", "typeof getEventListeners"}, {"returnByValue", true}, {"includeCommandLineAPI", true}},
      sid, std::nullopt);
  EXPECT_EQ((*with_api->result)["result"]["value"], "function");

  dom::service::Timings timings;
  auto root = tree(target, &timings);
  const auto* clicky = find_attr(root, "clicky");
  const auto* plain_div = find_attr(root, "plain");
  ASSERT_TRUE(clicky && plain_div);
  EXPECT_TRUE(clicky->has_js_click_listener);
  EXPECT_FALSE(plain_div->has_js_click_listener);
  // The divs have no attribute but an id and no pointer cursor, so the listener alone makes the
  // first one interactive.
  EXPECT_TRUE(dom::clickable::ClickableElementDetector::is_interactive(*clicky));
  EXPECT_FALSE(dom::clickable::ClickableElementDetector::is_interactive(*plain_div));

  std::vector<std::string> keys;
  for (const auto& [k, v] : timings) {
    keys.push_back(k);
    EXPECT_GE(v, 0.0) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"build_ax_lookup_ms", "build_snapshot_lookup_ms", "construct_enhanced_tree_ms",
                                            "get_all_trees_total_ms", "get_dom_tree_total_ms"}));

  struct Case { const char* path; size_t want; };
  // Going over the limit yields an empty set, not the first 100 ids: 100 listeners give 100, and
  // 101 give 0.
  for (const auto& c : std::vector<Case>{{"/hundred", 100}, {"/hundred-one", 0}, {"/crowded", 0}}) {
    auto t = open(c.path);
    auto ids = service().detect_js_click_listeners(session_->get_or_create_cdp_session(t).value());
    EXPECT_EQ(ids.size(), c.want) << c.path;
  }
}

TEST_F(DomChromium, VisibilityInTheViewportAndFrames) {
  auto root = tree(open("/visibility"));
  struct Case { const char* id; bool visible; };
  // The box at 1700 starts above the limit of 720 + 1000 = 1720 and is visible; the one that
  // starts at exactly 1720 is not. Sideways there is no such margin, so a box that starts at 1280
  // is out at once. none, hidden and clear lie inside the viewport and fail by their style alone.
  for (const auto& c : std::vector<Case>{{"y1700", true}, {"y1720", false}, {"x1280", false}, {"none", false},
                                         {"hidden", false}, {"clear", false}, {"inner", true}}) {
    const auto* n = find_attr(root, c.id);
    ASSERT_TRUE(n) << c.id;
    EXPECT_EQ(n->is_visible, c.visible) << c.id;
  }
  const auto* inner = find_attr(root, "inner");
  // Snapshot bounds are relative to the frame's own document; the absolute position adds the
  // frame's place, 10 + 100 = 110 and 20 + 300 = 320.
  EXPECT_EQ(*inner->snapshot_node->bounds, (DomRect{10, 20, 100, 10}));
  EXPECT_EQ(*inner->absolute_position, (DomRect{110, 320, 100, 10}));

  const auto* html = &root.children_nodes.at(0);
  EXPECT_EQ(*html->snapshot_node->client_rects, (DomRect{0, 0, 1280, 720}));

  // With an emulated device scale factor of 2 this browser reports its layout metrics and its
  // snapshot in CSS pixels: the ratio reads 1 and the bounds stay as laid out, not halved.
  auto wide = open("/visibility", 1280, 720, 2);
  // The ratio belongs to the result of get_all_trees and not to the built tree, so the page is
  // captured twice, once for each check.
  auto trees = service().get_all_trees(wide);
  ASSERT_TRUE(trees.ok()) << trees.error().message;
  EXPECT_EQ(trees->device_pixel_ratio, 1.0);
  auto scaled = service().get_dom_tree(wide);
  ASSERT_TRUE(scaled.ok());
  const auto* s = find_attr(scaled->first, "scaled");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->snapshot_node->bounds, (DomRect{40, 60, 100, 10}));
}

TEST_F(DomChromium, FramesHiddenElementsNoscriptAndDepth) {
  auto root = tree(open("/frames"));
  EXPECT_FALSE(find_attr(root, "ns"));
  EXPECT_TRUE(find_attr(root, "after"));
  const auto* tall = find_attr(root, "tall");
  ASSERT_TRUE(tall && tall->content_document);
  ASSERT_EQ(tall->hidden_elements_info.size(), 10u);
  EXPECT_TRUE(tall->has_hidden_content);
  // The nearest button comes first: b11 lies at 8000 - 5500 = 2500, and in a frame 200 high that
  // is 12.5 pages down.
  EXPECT_EQ(core::json::dump_compact(tall->hidden_elements_info[0]), R"({"tag":"button","text":"b11","pages":12.5})");
  // The tenth nearest is b2 at 7000; b1 at 7500 and b0 at 8000 are the two of the twelve that are
  // left out.
  EXPECT_EQ(tall->hidden_elements_info[9]["text"], "b2");

  // This browser refuses "DOM.getDocument" for nests much deeper than this (its reply encoder
  // has a nesting limit), so the depth cap of 200 is checked on a fixture; 140 levels come whole.
  const auto* deep = find_attr(root, "deep");
  ASSERT_TRUE(deep);
  // count_nodes includes the outer div, which the script did not create.
  EXPECT_EQ(count_nodes(*deep) - 1, 140u);

}

TEST_F(DomChromium, DetectorOnRealElements) {
  auto root = tree(open("/detector"));
  struct Case { const char* id; bool interactive; };
  // The element id-glass-hourglass has no attribute but its id, so the id alone has to be enough,
  // while the class btn is not enough for a div. A checkbox still counts when aria-checked is
  // false. The labelled box counts at 24 by 24 but not at 51 by 24.
  for (const auto& c : std::vector<Case>{
           {"label-for", false}, {"label-wrap", true}, {"span-grandchild", true}, {"span-deep", false},
           {"frame-big", true}, {"frame-narrow", false}, {"class-search", true}, {"id-glass-hourglass", true},
           {"data-find", true}, {"class-btn", false}, {"button-disabled", false}, {"checkbox-false", true},
           {"icon", true}, {"icon-wide", false}, {"pointer", true}, {"plain-div", false}}) {
    const auto* n = find_attr(root, c.id);
    ASSERT_TRUE(n) << c.id;
    EXPECT_EQ(dom::clickable::ClickableElementDetector::is_interactive(*n), c.interactive) << c.id;
  }
}

TEST(DomCaptureFake, SnapshotTimeoutAndSessionFailures) {
  // Every command but the snapshot is answered; the snapshot runs into its 15 s limit on the
  // client's manual clock.
  fake_ws::FakeWebSocketServer server({.script = [](const std::string& text, size_t) -> std::vector<fake_ws::Frame> {
    Json msg = Json::parse(text);
    std::string m = msg["method"];
    // An empty frame list means no reply at all, so the request stays pending at the client until
    // its time limit.
    if (m == "DOMSnapshot.captureSnapshot") return {};
    Json result = Json::object();
    if (m == "Target.attachToTarget") result["sessionId"] = "S1";
    return {fake_ws::Frame::text(core::json::dump_compact(Json{{"id", msg["id"]}, {"result", result}}))};
  }});
  // The client's time moves only through advance(), so the 15 seconds pass without a real wait.
  auto clock = std::make_shared<core::ManualClock>();
  auto client = cdp::client::CdpClient::connect(server.url(), 5.0, clock);
  ASSERT_TRUE(client.ok());
  auto session = std::make_shared<ClientSession>(*client);
  auto svc = dom::service::DomService::for_session(session, 1000);
  // get_dom_tree blocks until the snapshot times out, and this thread is the one that moves the
  // clock, so the capture has to run on another. svc is captured by reference and must live until
  // fut.get() returns.
  auto fut = std::async(std::launch::async, [&] { return svc.get_dom_tree("T1"); });
  auto seen = [&](const char* method) {
    for (const auto& r : server.received())
      if (r.find(method) != std::string::npos) return true;
    return false;
  };
  // A pending count of 1 alone could also be an earlier command in flight. Once the three requests
  // have been received, a single pending command can only be the snapshot, as it gets no answer.
  while (!(seen("DOMSnapshot.captureSnapshot") && seen("DOM.getDocument") && seen("Page.getLayoutMetrics") &&
           (*client)->pending_count() == 1))
    std::this_thread::yield();
  // The snapshot's wait may join the clock only after time has moved (its deadline is then
  // 15 s past the moved clock), so time moves on until the capture has answered.
  while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    clock->advance(std::chrono::seconds(15));
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "CDP error: Command timed out after 15s: DOMSnapshot.captureSnapshot");

  // A new session has no active target, and nullopt asks for the active one, so there is nothing
  // to attach to.
  auto idle = std::make_shared<ClientSession>(*client);
  EXPECT_EQ(idle->get_or_create_cdp_session(std::nullopt).error().message, "No active page target");
  auto unconnected = dom::service::DomService::for_session(std::make_shared<ClientSession>(nullptr), 1000);
  EXPECT_EQ(unconnected.get_dom_tree("T1").error().message, "Browser is not connected");
}

TEST(DomCaptureFake, ListenerHandlesAndSnapshotCut) {
  fake_ws::FakeWebSocketServer server({.script = [](const std::string& text, size_t) -> std::vector<fake_ws::Frame> {
    Json msg = Json::parse(text);
    std::string m = msg["method"];
    const Json& p = msg["params"];
    Json result = Json::object();
    bool fail = false;
    if (m == "Target.attachToTarget") {
      result["sessionId"] = "S1";
    } else if (m == "Runtime.evaluate") {
      // The command-line flag tells the evaluations apart: with it the reply is an object handle
      // for the array of elements, without it a plain string.
      result["result"] = p.value("includeCommandLineAPI", false) ? Json{{"type", "object"}, {"objectId", "arr"}}
                                                                 : Json{{"type", "string"}, {"value", "complete"}};
    } else if (m == "Runtime.getProperties") {
      Json props = Json::array();
      // Names that parse as a non-negative index are followed: 0, +7 and 2. The word length, a
      // negative index, the empty name, a bare plus sign and a number too large for an integer
      // must be passed over; their handle x would otherwise add to the three describe requests
      // counted below.
      for (auto [name, oid] : std::vector<std::pair<std::string, std::string>>{
               {"0", "e0"}, {"+7", "e1"}, {"length", "x"}, {"-1", "x"}, {"", "x"}, {"+", "x"},
               {"99999999999999999999", "x"}, {"2", "broken"}})
        props.push_back(Json{{"name", name}, {"value", {{"objectId", oid}}}});
      result["result"] = props;
    } else if (m == "DOM.describeNode") {
      std::string oid = p["objectId"];
      if (oid == "e0") result["node"] = Json{{"backendNodeId", 5}};
      if (oid == "e1") result["node"] = Json{{"backendNodeId", 4294967297LL}};  // low 32 bits: 1
      // This handle gets an error reply; the search is expected to go on and keep the other two
      // ids.
      fail = oid == "broken";
    } else if (m == "DOMSnapshot.captureSnapshot") {
      result["documents"] = Json::array();
      for (int i = 0; i < 105; ++i) result["documents"].push_back(Json::object());
      result["strings"] = Json::array();
    } else if (m == "DOM.getDocument") {
      result["root"] = Json{{"nodeId", 1}, {"backendNodeId", 1}, {"nodeType", 9}, {"nodeName", "#document"}, {"nodeValue", ""}};
    } else if (m == "Page.getFrameTree") {
      result["frameTree"] = Json{{"frame", {{"id", "F"}}}};
    }
    Json reply = fail ? Json{{"id", msg["id"]}, {"error", {{"code", -32000}, {"message", "gone"}}}}
                      : Json{{"id", msg["id"]}, {"result", result}};
    return {fake_ws::Frame::text(core::json::dump_compact(reply))};
  }});
  auto client = cdp::client::CdpClient::connect(server.url(), 5.0);
  ASSERT_TRUE(client.ok());
  auto svc = dom::service::DomService::for_session(std::make_shared<ClientSession>(*client), 1000);
  auto trees = svc.get_all_trees("T1");
  ASSERT_TRUE(trees.ok()) << trees.error().message;
  // e0 gives 5 directly. e1 gives 4294967297 = 2^32 + 1, of which the 32-bit id keeps 1. The
  // failed handle adds nothing and does not fail the capture.
  EXPECT_EQ(trees->js_click_listener_backend_ids, (std::set<int32_t>{1, 5}));
  EXPECT_EQ(trees->snapshot["documents"].size(), 100u);
  EXPECT_EQ(trees->dom_tree.node_name, "#document");

  // The search asks for the command-line API and keeps its handles in one group, released
  // after the last describe request.
  std::vector<std::string> methods;
  Json listener_eval;
  for (const auto& r : server.received()) {
    Json msg = Json::parse(r);
    methods.push_back(msg["method"]);
    if (msg["params"].contains("includeCommandLineAPI")) listener_eval = msg["params"];
  }
  EXPECT_EQ(listener_eval["includeCommandLineAPI"], true);
  // By value the elements would come back without the handles that the describe requests need.
  EXPECT_EQ(listener_eval["returnByValue"], false);
  // Index of the first message with exactly this method, so Runtime.releaseObject does not match
  // Runtime.releaseObjectGroup. An absent method gives methods.size().
  auto first = [&](const char* m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
  // For a match at index 4 of 7 the reverse iterator is rbegin + 2 and rend minus it is 5, hence
  // the 1 taken off. An absent method gives -1.
  auto last = [&](const char* m) { return methods.rend() - std::find(methods.rbegin(), methods.rend(), m) - 1; };
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "DOM.describeNode"), 3);
  EXPECT_LT(first("Runtime.releaseObject"), first("DOM.describeNode"));
  // A missing release would give methods.size() and pass this check; the comparison with the
  // snapshot request after it catches that case.
  EXPECT_GT(first("Runtime.releaseObjectGroup"), last("DOM.describeNode"));
  EXPECT_LT(first("Runtime.releaseObjectGroup"), first("DOMSnapshot.captureSnapshot"));
}
