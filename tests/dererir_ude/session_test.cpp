// The browser session: one DevTools session per target attached once, its failure texts,
// the target map and tab list, the caches; against the WebSocket fake and a real chromium.
#include <gtest/gtest.h>

#include <atomic>

#include "chromium_support.hpp"
#include "dererir_ude/browser/session.hpp"
#include "dererir_ude/dom/service.hpp"
#include "fake_websocket.hpp"

using namespace dererir_ude;
using browser::session::BrowserSession;
using core::json::Json;

namespace {

// A browser with one page "P1" whose attach reply is `attach_result`.
fake_ws::Options fake_browser(Json attach_result) {
  // The script captures the attach reply by value because the server calls it long after this
  // function has returned. Each command gets one frame back under its own id, and methods not
  // named below get an empty object as result, which is enough for commands such as Page.enable to
  // succeed.
  return {.script = [attach_result](const std::string& text, size_t) -> std::vector<fake_ws::Frame> {
    Json msg = core::json::parse(text).value();
    std::string method = msg["method"];
    Json result = Json::object();
    // P1 has an empty title so that its tab title has to come from the URL. W1 is a service
    // worker, present to show that targets of other types stay out of the tab list.
    if (method == "Target.getTargets")
      result = Json{{"targetInfos", Json::array({Json{{"targetId", "P1"}, {"type", "page"}, {"title", ""},
                                                      {"url", "https://example.test/doc.PDF"}, {"attached", false}},
                                                 Json{{"targetId", "W1"}, {"type", "service_worker"}, {"title", "w"},
                                                      {"url", "https://example.test/sw.js"}, {"attached", false}}})}};
    if (method == "Target.attachToTarget") result = attach_result;
    return {fake_ws::Frame::text(core::json::dump_compact(Json{{"id", msg["id"]}, {"result", result}}))};
  }};
}

size_t count_method(const std::vector<std::string>& frames, const std::string& method) {
  size_t n = 0;
  // Each frame is parsed instead of searched as text, so a method name that merely occurs inside
  // the params is not counted.
  for (const auto& f : frames)
    if (core::json::parse(f).value()["method"] == method) ++n;
  return n;
}

// Navigates the session's active page and waits for its load event.
void navigate(const std::shared_ptr<cdp::client::CdpClient>& client, const std::string& sid, const std::string& url) {
  // Subscribing comes before the navigate command; the other way round, a fast page could fire its
  // load event before anyone listens.
  auto events = client->on_event();
  client->send_session("Page.navigate", Json{{"url", url}}, sid, std::nullopt);
  auto clock = core::system_clock();
  // The deadline is fixed once, outside the loop, so a stream of unrelated events cannot stretch
  // the wait beyond 20 seconds.
  auto deadline = clock->now() + std::chrono::seconds(20);
  for (;;) {
    auto e = events.recv_until(*clock, deadline);
    // Ends the wait without reporting anything, so callers cannot tell from this function whether
    // the page loaded; their later expectations have to show it.
    if (e.kind == core::BroadcastRecv<cdp::client::CdpEvent>::Kind::Empty) break;
    // The session id is compared as well, since a load event from another session on the same
    // client must not end this wait.
    if (e.value && e.value->method == "Page.loadEventFired" && e.value->session_id == sid) break;
  }
}

}  // namespace

TEST(BrowserSessionFake, AttachesOnceAndNamesItsFailures) {
  fake_ws::FakeWebSocketServer server(fake_browser(Json{{"sessionId", "S1"}}));
  auto client = cdp::client::CdpClient::connect(server.url(), 10.0).value();
  auto session = BrowserSession::connect(client).value();
  EXPECT_EQ(session->active_target(), "P1");
  EXPECT_EQ(session->current_url_sync(), "https://example.test/doc.PDF");
  auto tabs = session->list_tabs();
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].title, "doc.PDF");

  // With no target given, the lookup falls back to the active target P1. This call and the next
  // one ask for the same target by different routes, and the single attach counted below shows
  // that the second reuses the stored session.
  EXPECT_EQ(session->get_or_create_cdp_session(std::nullopt).value(), "S1");
  EXPECT_EQ(session->attach("P1").value(), std::make_pair(std::string("P1"), std::string("S1")));
  auto frames = server.received();
  EXPECT_EQ(count_method(frames, "Target.attachToTarget"), 1u);
  EXPECT_EQ(count_method(frames, "Page.enable"), 1u);
  // The last frame sent must carry S1, which shows that the commands following the attach go to
  // the page's session and not to the browser as a whole.
  EXPECT_EQ(core::json::parse(frames.back()).value()["sessionId"], "S1");

  // P1 is still attached here, yet a lookup without a target has to fail, because it depends on
  // the active target and not on stored sessions.
  session->set_active_target(std::nullopt);
  EXPECT_EQ(session->get_or_create_cdp_session(std::nullopt).error().message, "No active page target");
  EXPECT_FALSE(session->current_url_sync());
  session->disconnect();
  // P1 was attached earlier, so this error shows that a disconnect wins over a session that had
  // already been obtained.
  EXPECT_EQ(session->get_or_create_cdp_session("P1").error().message, "Browser is not connected");
  EXPECT_FALSE(session->cdp());

  fake_ws::FakeWebSocketServer bare(fake_browser(Json::object()));
  auto bare_session = BrowserSession::connect(cdp::client::CdpClient::connect(bare.url(), 10.0).value()).value();
  EXPECT_EQ(bare_session->get_or_create_cdp_session(std::nullopt).error().message, "no sessionId");
  // The repeat is deliberate: had the first failure been remembered, this call would send no
  // attach and the count below would be 1.
  EXPECT_EQ(bare_session->get_or_create_cdp_session(std::nullopt).error().message, "no sessionId");
  EXPECT_EQ(count_method(bare.received(), "Target.attachToTarget"), 2u);  // nothing was stored

  // Identifiers are fresh version-4 UUIDs; the profile carries its defaults.
  EXPECT_NE(session->id(), bare_session->id());
  EXPECT_EQ(session->id().size(), 36u);
  // Index 14 is the version digit: eight hex digits, a dash, four hex digits and another dash come
  // before it.
  EXPECT_EQ(session->id()[14], '4');
  auto p = session->profile();
  EXPECT_EQ(std::make_tuple(p.max_iframes, p.max_iframe_depth, p.cross_origin_iframes, p.paint_order_filtering),
            std::make_tuple(size_t(100), size_t(5), false, true));
}

TEST(BrowserSessionFake, CachesAndTheirInvalidation) {
  fake_ws::FakeWebSocketServer server(fake_browser(Json{{"sessionId", "S1"}}));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  EXPECT_FALSE(session->cached_selector_map());
  auto node = std::make_shared<dom::views::EnhancedDomTreeNode>();
  // The same node serves as map entry and as tree root, so its reference count shows what each
  // cache holds.
  session->store_capture({{7, node}}, node);
  ASSERT_TRUE(session->cached_selector_map());
  EXPECT_EQ(session->cached_selector_map()->size(), 1u);
  // The three owners are the local variable, the selector map entry and the cached tree root.
  EXPECT_EQ(node.use_count(), 3);
  session->invalidate_dom_cache();
  EXPECT_FALSE(session->cached_selector_map());
  EXPECT_EQ(node.use_count(), 2);  // the map's reference is released; the tree stays cached
  EXPECT_TRUE(session->cached_dom_tree());
}

TEST(BrowserSessionTexts, TitleForTabsWithoutOne) {
  struct Case {
    const char* title;
    const char* url;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"Docs", "https://a.test/x.pdf", "Docs"},
                                         {"", "", ""},
                                         {"", "chrome://settings", "chrome://settings"},
                                         {"", "chrome:/", ""},
                                         {"", "https://a.test/files/Report.Pdf", "Report.Pdf"},
                                         {"", "https://a.test/files/", ""},
                                         {"", "https://a.test/page", ""}})
    EXPECT_EQ(browser::session::post_process_title(c.title, c.url), c.want) << c.url;
}

TEST(BrowserSessionChromium, SerializesTheActivePageThroughTheSession) {
  chromium_support::Chromium chromium;
  chromium.start();
  if (!chromium.client) GTEST_SKIP() << "chromium is not available";
  chromium_support::Pages pages(std::map<std::string, std::string>{{"/p", "<title>Hello</title><button id=b>Press</button>"}});
  auto session = BrowserSession::connect(chromium.client).value();
  ASSERT_TRUE(session->active_target());
  // Attaching must precede the navigation, which needs this session id both to address the command
  // and to recognise the load event.
  auto sid = session->get_or_create_cdp_session(std::nullopt).value();
  navigate(chromium.client, sid, pages.url("/p"));
  auto r = dom::service::DomService::for_session(session, 1000).get_serialized_dom_tree(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->serialized_state.llm_representation().find("<button id=b />\n\tPress\n"), std::string::npos)
      << r->serialized_state.llm_representation();
  // The button is the page's one interactive element, hence the single map entry expected next.
  session->store_capture(r->serialized_state.selector_map, r->enhanced_root);
  EXPECT_EQ(session->cached_selector_map()->size(), 1u);
  bool listed = false;
  // Looks for the active target among all tabs instead of expecting an exact list, as a real
  // browser may have others open.
  for (const auto& t : session->list_tabs()) listed |= t.target_id == *session->active_target();
  EXPECT_TRUE(listed);
  // The session is released first so that it does not outlive the browser it talks to.
  session.reset();
  chromium.stop();
}

TEST(BrowserSessionFake, FunctionCallsReleaseTheirNodeHandles) {
  for (const auto& [resolve, want_error] :
       std::vector<std::pair<Json, std::string>>{{Json{{"object", Json{{"objectId", "obj-1"}}}}, ""},
                                                 {Json{{"object", Json::object()}}, "no objectId"}}) {
    fake_ws::FakeWebSocketServer server({.script = [resolve](const std::string& text, size_t) -> std::vector<fake_ws::Frame> {
      Json msg = core::json::parse(text).value();
      std::string method = msg["method"];
      Json result = Json::object();
      if (method == "Target.getTargets")
        result = Json{{"targetInfos", Json::array({Json{{"targetId", "P1"}, {"type", "page"}, {"title", "t"},
                                                        {"url", "about:blank"}, {"attached", false}}})}};
      if (method == "DOM.resolveNode") result = resolve;
      if (method == "Runtime.callFunctionOn") result = Json{{"result", Json{{"type", "boolean"}, {"value", true}}}};
      return {fake_ws::Frame::text(core::json::dump_compact(Json{{"id", msg["id"]}, {"result", result}}))};
    }});
    auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
    // S9 was never attached: the function uses the session id as given. It first resolves backend
    // node 42 to an object handle, and the second case supplies a reply without one.
    auto r = session->call_function_on("S9", 42, "function(){return true}", true);
    auto frames = server.received();
    std::vector<Json> sent;
    for (const auto& f : frames) sent.push_back(core::json::parse(f).value());
    if (!want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, want_error);
      // Without a handle the function must stop before the call, as there is no object to run it
      // on.
      EXPECT_EQ(count_method(frames, "Runtime.callFunctionOn"), 0u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["result"]["value"], true);
    // Guards the indexes below, where an unsigned subtraction from a smaller size would wrap
    // round.
    ASSERT_GE(sent.size(), 3u);
    // Counted from the end because connecting has already sent frames of its own. The expected
    // order is resolve, call, release.
    const Json& res = sent[sent.size() - 3];
    const Json& call = sent[sent.size() - 2];
    const Json& rel = sent[sent.size() - 1];
    EXPECT_EQ(res["method"], "DOM.resolveNode");
    EXPECT_EQ(res["params"]["backendNodeId"], 42);
    EXPECT_EQ(res["sessionId"], "S9");
    EXPECT_EQ(core::json::dump_compact(call["params"]),
              R"({"functionDeclaration":"function(){return true}","objectId":"obj-1","returnByValue":true})");
    EXPECT_EQ(rel["method"], "Runtime.releaseObjectGroup");
    // The group released must be the one named when resolving, otherwise the handle would stay
    // alive in the page. The two are compared with each other, so the name itself is not pinned.
    EXPECT_EQ(rel["params"]["objectGroup"], res["params"]["objectGroup"]);
  }
}

TEST(BrowserSessionChromium, EvaluateAndFunctionCalls) {
  chromium_support::Chromium chromium;
  chromium.start();
  if (!chromium.client) GTEST_SKIP() << "chromium is not available";
  auto session = BrowserSession::connect(chromium.client).value();
  auto sid = session->get_or_create_cdp_session(std::nullopt).value();
  chromium_support::Pages pages(std::map<std::string, std::string>{{"/d", "<div id=d>x</div>"}});
  navigate(chromium.client, sid, pages.url("/d"));
  // A script that throws still counts as a successful command; the exception is reported inside
  // the result, so callers have to look for exceptionDetails.
  auto thrown = session->evaluate("(()=>{throw new Error('boom')})()").value();
  EXPECT_TRUE(thrown.contains("exceptionDetails"));
  // The value is 7 and not a promise object, so evaluate waits for promises to settle.
  EXPECT_EQ(session->evaluate("Promise.resolve(7)").value()["result"]["value"], 7);

  // With both flags false the element comes back as a remote handle, which DOM.describeNode then
  // turns into the backend node id that call_function_on takes.
  auto obj = chromium.client->evaluate(sid, "document.getElementById('d')", false, false).value();
  ASSERT_TRUE(obj["result"].contains("objectId")) << core::json::dump_compact(obj);
  auto d = chromium.client->send_session("DOM.describeNode", Json{{"objectId", obj["result"]["objectId"]}}, sid,
                                         std::nullopt).value();
  int backend = (*d.result)["node"]["backendNodeId"];
  // A string is a primitive, so its type is reported even when the result is not requested by
  // value.
  for (bool by_value : {true, false}) {
    auto r = session->call_function_on(sid, backend, "function(){return this.id}", by_value);
    ASSERT_TRUE(r.ok()) << r.error().message;
    if (by_value) EXPECT_EQ((*r)["result"]["value"], "d") << core::json::dump_compact(*r);
    else EXPECT_EQ((*r)["result"]["type"], "string");
  }
  // Only the prefix is checked, since the rest of the message is worded by the browser; rfind with
  // position 0 returns 0 just when the text starts with it.
  EXPECT_EQ(session->call_function_on(sid, 999999, "function(){}", true).error().message.rfind("CDP error: ", 0), 0u);
  session.reset();
  chromium.stop();
}
