// The session's page actions in a real headless chromium, on pages served from loopback.
#include <gtest/gtest.h>

#include "chromium_support.hpp"
#include "core/tempfile.hpp"
#include "dererir_ude/browser/session.hpp"

using namespace dererir_ude;
using browser::session::BrowserSession;
using core::json::Json;

namespace {

// The document logs mousedown, which real mouse input fires but a script's click() does not, so
// the log tells the two kinds of click apart. The covered button lies wholly under the overlay.
// Checkbox c1 sits under a span of its own label, whereas c2 sits under a label that has no
// connection with it. FILE is in capitals on purpose, because attribute values keep the case they
// were written in.
const char* kClickPage = R"HTML(<html><body style="margin:0">
<script>window.log = []; document.addEventListener('mousedown', e => log.push('mousedown:' + e.target.id));</script>
<button id=covered style="position:absolute;left:10px;top:10px;width:100px;height:40px"
  onclick="log.push('covered clicked')">Go</button>
<div id=overlay style="position:absolute;left:0;top:0;width:200px;height:100px;background:#fff"></div>
<label id=own style="position:absolute;left:10px;top:150px"><input type=checkbox id=c1>
  <span id=cover1 style="position:absolute;left:0;top:0;width:30px;height:30px"></span></label>
<input type=checkbox id=c2 style="position:absolute;left:300px;top:300px;margin:0">
<label id=elsewhere style="position:absolute;left:290px;top:290px;width:40px;height:40px;background:#fff">x</label>
<select id=s><option>a</option></select>
<input type=FILE id=f style="position:absolute;left:10px;top:400px">
<button id=p onclick="window.print()" style="position:absolute;left:10px;top:450px">Print</button>
</body></html>)HTML";

// Three kinds of editable element: a textarea that accepts line breaks, an input marked as
// React-controlled that starts with text, and a contenteditable that already holds one character.
// The array seen records the input's value at each input event, so a test can tell whether
// listeners were notified and not just whether the value changed.
const char* kTypePage = R"HTML(<html><body>
<textarea id=t></textarea>
<input id=r value="old">
<div id=ce contenteditable="true">x</div>
<script>
  const r = document.getElementById('r');
  r._reactFiber = {};                      // what a React-controlled input carries
  window.seen = [];
  r.addEventListener('input', () => seen.push(r.value));
</script>
</body></html>)HTML";

// Shares one chromium process among the tests of the suite, since starting it is slow, and gives
// each test its own session and downloads folder. A test serves a page, loads it with open, turns
// element ids into nodes with node, acts through the session and reads the page's state back with
// eval. Without a browser the tests are skipped.
class ActionsChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chromium_ = new chromium_support::Chromium();
    chromium_->start();
  }
  static void TearDownTestSuite() {
    chromium_->stop();
    delete chromium_;
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs, with session_ still
    // null; resetting a null pointer does nothing.
    if (!chromium_->client) GTEST_SKIP() << "chromium is not available";
    downloads_.emplace(core::TempDir::create("actions-downloads").value());
    // The session works over the suite's shared client and is told to save downloads in "dl"
    // inside this test's own folder, so files from other tests cannot appear there.
    session_ = BrowserSession::connect(chromium_->client, {}, downloads_->path() / "dl").value();
    sid_ = session_->get_or_create_cdp_session(std::nullopt).value();
  }
  void TearDown() override { session_.reset(); }

  void open(const std::string& url) {
    // Subscribes before navigating; a page from loopback can load so fast that its load event
    // would otherwise be missed.
    auto events = chromium_->client->on_event();
    chromium_->client->send_session("Page.navigate", Json{{"url", url}}, sid_, std::nullopt);
    auto clock = core::system_clock();
    auto deadline = clock->now() + std::chrono::seconds(20);
    for (;;) {
      auto e = events.recv_until(*clock, deadline);
      // Ends the wait without failing the test, so a page that did not load shows up in the
      // assertions that follow.
      if (e.kind == core::BroadcastRecv<cdp::client::CdpEvent>::Kind::Empty) break;
      // The session id is compared because the shared client also carries events of other
      // sessions, whose load events must not end this wait.
      if (e.value && e.value->method == "Page.loadEventFired" && e.value->session_id == sid_) break;
    }
  }
  // An expression without a value, such as one yielding undefined, comes back as JSON null instead
  // of raising an error.
  Json eval(const std::string& expr) { return session_->evaluate(expr).value()["result"].value("value", Json()); }
  // The captured form of the element with this id.
  BrowserSession::NodeRef node(const std::string& id) {
    // Asks for a handle to the element instead of its value, since DOM.describeNode below needs
    // the objectId.
    auto obj = chromium_->client->evaluate(sid_, "document.getElementById('" + id + "')", false, false).value();
    auto d = chromium_->client->send_session("DOM.describeNode", Json{{"objectId", obj["result"]["objectId"]}}, sid_,
                                             std::nullopt).value();
    const Json& n = (*d.result)["node"];
    auto out = std::make_shared<dom::views::EnhancedDomTreeNode>();
    out->backend_node_id = n["backendNodeId"];
    out->node_name = n["nodeName"];
    const Json& attrs = n.value("attributes", Json::array());
    // The protocol sends attributes as one flat list, name then value, hence the step of two; the
    // bound i + 1 keeps a name without a value from being read past the end.
    for (size_t i = 0; i + 1 < attrs.size(); i += 2) out->attributes[attrs[i]] = attrs[i + 1];
    // An active target must exist here; SetUp has already obtained a session by the time tests
    // call this.
    out->target_id = *session_->active_target();
    return out;
  }

  // Static because SetUpTestSuite creates it before any fixture object exists and it has to
  // outlive each of them.
  static chromium_support::Chromium* chromium_;
  std::optional<core::TempDir> downloads_;
  std::shared_ptr<BrowserSession> session_;
  std::string sid_;
};

chromium_support::Chromium* ActionsChromium::chromium_ = nullptr;

}  // namespace

TEST_F(ActionsChromium, ClickDecidesBetweenMouseAndScript) {
  chromium_support::Pages pages(std::map<std::string, std::string>{{"/c", kClickPage}});
  open(pages.url("/c"));

  // Under an opaque overlay: a script click at the centre, and the overlay sees no mouse.
  auto covered = session_->click_element(node("covered")).value();
  // The button starts at (10, 10) and measures 100 × 40, so its centre is (10 + 50, 10 + 20) =
  // (60, 30).
  EXPECT_EQ(core::json::dump_compact(covered), R"({"click_x":60.0,"click_y":30.0})");
  EXPECT_EQ(eval("log.join(',')"), "covered clicked");

  // Own label's content over the box counts as free: real mouse events.
  eval("log = []");
  ASSERT_TRUE(session_->click_element(node("c1")).ok());
  // The mouse lands on the span, and the browser passes the click on to the checkbox because the
  // span is inside its label. This is why a cover belonging to the element's own label need not be
  // avoided.
  EXPECT_EQ(eval("log.join(',')"), "mousedown:cover1");
  EXPECT_EQ(eval("document.getElementById('c1').checked"), true);

  // A label elsewhere over the box covers it: clicked by script, no mouse.
  eval("log = []");
  ASSERT_TRUE(session_->click_element(node("c2")).ok());
  EXPECT_EQ(eval("log.join(',')"), "");
  EXPECT_EQ(eval("document.getElementById('c2').checked"), true);

  // The refusal arrives as a successful result carrying validation_error, so a caller that checks
  // only for failure would miss it.
  EXPECT_TRUE(session_->click_element(node("s"))->contains("validation_error"));
  EXPECT_TRUE(session_->click_element(node("f"))->contains("click_x")) << "only the exact type text is refused";
  // A print button gives a message in place of click coordinates, and the page is saved as a PDF
  // in the session's downloads folder.
  EXPECT_EQ(session_->click_element(node("p")).value(), Json::parse(R"({"message":"Handled print button click"})"));
  auto pdf = downloads_->path() / "dl" / "click-print.pdf";
  ASSERT_TRUE(std::filesystem::exists(pdf));
  // The comparison is with the whole list, so it also shows that none of the earlier clicks
  // recorded a download.
  EXPECT_EQ(session_->downloaded_files(), std::vector<std::string>{pdf.string()});
}

TEST_F(ActionsChromium, TypingReachesThePageAndItsFramework) {
  chromium_support::Pages pages(std::map<std::string, std::string>{{"/t", kTypePage}});
  open(pages.url("/t"));
  auto typed = session_->input_text(node("t"), "a\nb", true).value();
  // The line break has to survive as part of the text, both in the value reported back and in the
  // page itself.
  EXPECT_EQ((*typed)["actual_value"], "a\nb");
  EXPECT_EQ(eval("document.getElementById('t').value"), "a\nb");

  // The React-controlled input ends with the typed text alone, and its listener saw it.
  auto react = session_->input_text(node("r"), "new", false).value();
  // This call passes the same false as the one for the contenteditable below, yet "old" is gone
  // here while "x" stays there: the React-controlled input has its value replaced.
  EXPECT_EQ((*react)["actual_value"], "new");
  EXPECT_EQ(eval("seen[seen.length - 1]"), "new");

  // A contenteditable reads back its text content, old text included.
  auto ce = session_->input_text(node("ce"), "y", false).value();
  // Compared with the page instead of a fixed string, because the new character may land before or
  // after the old one. The length check then shows that both are present.
  EXPECT_EQ((*ce)["actual_value"], eval("document.getElementById('ce').textContent"));
  EXPECT_EQ((*ce)["actual_value"].get<std::string>().size(), 2u);
}

TEST_F(ActionsChromium, SummaryCachesTheIndexesItPrints) {
  chromium_support::Pages pages(std::map<std::string, std::string>{{"/s", "<title>Sum</title><a href='/x'>link</a><button>b</button>"
                                        "<div style='height:3000px'></div>"}});
  open(pages.url("/s"));
  auto s = session_->get_browser_state_summary(true).value();
  EXPECT_EQ(s.url, pages.url("/s"));
  EXPECT_EQ(s.title, "Sum");
  ASSERT_TRUE(s.screenshot);
  EXPECT_EQ(s.screenshot->rfind("iVBORw0KGgo", 0), 0u) << "a PNG in Base64";
  ASSERT_TRUE(s.page_info);
  // The 3000-pixel block reaches far below the visible area, so even a tall window leaves more
  // than 2000 hidden.
  EXPECT_GT(s.hidden_below, 2000);
  // The link and the button get indexes; the title and the tall block do not.
  ASSERT_EQ(s.dom_state.selector_map.size(), 2u);
  // The map is ordered by index and the link comes first in the page, so begin() is the link and
  // the next entry is the button.
  auto first = session_->get_element_by_index(s.dom_state.selector_map.begin()->first);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag_name(), "a");
  auto button = session_->get_element_by_index(std::next(s.dom_state.selector_map.begin())->first);
  ASSERT_TRUE(session_->click_element(button).ok());
  EXPECT_FALSE(session_->get_element_by_index(s.dom_state.selector_map.begin()->first))
      << "a completed click drops the indexes";

  // The next summary replaces all three caches; the earlier summary's nodes stay readable
  // for as long as its holder keeps it, though the caches have let go of them.
  auto again = session_->get_browser_state_summary(false).value();
  EXPECT_FALSE(again.screenshot);
  ASSERT_EQ(again.dom_state.selector_map.size(), 2u);
  auto cached = session_->cached_summary();
  ASSERT_TRUE(cached);
  // These entries are pointers, so equality means the same node object: the cache and the returned
  // summary share their nodes. The next check shows that a new summary builds new nodes even
  // though the page has not been reloaded.
  EXPECT_EQ(cached->dom_state.selector_map.begin()->second, again.dom_state.selector_map.begin()->second);
  EXPECT_NE(again.dom_state.selector_map.begin()->second, s.dom_state.selector_map.begin()->second);
  EXPECT_EQ(session_->get_element_by_index(again.dom_state.selector_map.begin()->first),
            again.dom_state.selector_map.begin()->second);
  EXPECT_EQ(s.dom_state.selector_map.begin()->second->tag_name(), "a");
}

TEST_F(ActionsChromium, FunctionCallsLeaveNoHandlesInThePage) {
  chromium_support::Pages pages(std::map<std::string, std::string>{{"/h", "<div id=d>x</div>"}});
  open(pages.url("/h"));
  auto d = node("d");
  // Forces a garbage collection before reading the heap size, so that garbage awaiting collection
  // does not look like growth.
  auto used = [&] {
    (void)chromium_->client->send_session("HeapProfiler.collectGarbage", Json::object(), sid_, std::nullopt);
    auto r = chromium_->client->send_session("Runtime.getHeapUsage", Json::object(), sid_, std::nullopt).value();
    return (*r.result)["usedSize"].get<double>();
  };
  // Warm-up calls, so that allocations made on first use fall before the baseline is taken and not
  // into the measured growth.
  for (int i = 0; i < 50; ++i) (void)session_->call_function_on(sid_, d->backend_node_id, "function(){return 1}", true);
  double before = used();
  // The limit of 128 KiB spread over 2,000 calls is about 65 bytes per call, so even a small
  // object kept for each call would exceed it.
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(session_->call_function_on(sid_, d->backend_node_id, "function(){return 1}", true).ok());
  // The page's heap stays flat over 2,000 calls. The release itself is checked on the wire in the
  // fake-browser test: this browser does not count resolved handles in its heap figure.
  EXPECT_LT(used() - before, 128 * 1024);
}

namespace {

// A page of 22 MB comes back in one message; once the browser is gone every call fails with its
// error instead of answering an empty page.
TEST(LargePageChromium, TakesAPageSizedMessageAndFailsOnceTheBrowserIsGone) {
  chromium_support::Chromium chromium;
  chromium.start();
  // A failed ASSERT returns from the function at once, so the browser is stopped by a destructor.
  // Declared before pages, downloads and session, it is destroyed after them, and the session is
  // gone before stop() runs.
  struct Stop {
    chromium_support::Chromium& c;
    ~Stop() { c.stop(); }
  } stop{chromium};
  if (!chromium.client) GTEST_SKIP() << "chromium is not available";
  // The bulk is text the page keeps but does not lay out, so the browser loads it quickly.
  std::string big = "<title>Big</title><button id=b>Press</button><div style='display:none'>";
  // Room for the 22 MiB of filler and the closing markup, so the string does not have to be copied
  // as it grows.
  big.reserve(23u << 20);
  // With the newline added below, each line is 100 bytes.
  const std::string line(99, 'x');
  while (big.size() < (22u << 20)) big += line + "\n";
  // Closes the hidden block and puts a visible link behind the bulk, so the page has content on
  // both sides of it.
  big += "</div><a href='/end'>end</a>";
  chromium_support::Pages pages(std::map<std::string, std::string>{{"/big", big}});
  auto downloads = core::TempDir::create("large-page-downloads").value();
  auto session = BrowserSession::connect(chromium.client, {}, downloads.path() / "dl").value();
  const std::string sid = session->get_or_create_cdp_session(std::nullopt).value();
  (void)chromium.client->send_session("Page.navigate", Json{{"url", pages.url("/big")}}, sid, std::nullopt);
  // Loaded when the document says so (bounded: a minute on a busy machine).
  bool complete = false;
  for (int i = 0; i < 600 && !complete; ++i) {
    auto r = chromium.client->evaluate(sid, "location.pathname + ' ' + document.readyState", true, false);
    // The path is part of the check because the document shown before navigation may already be
    // complete. A failed call counts as not loaded yet and is tried again, up to 600 times with
    // 100 ms between.
    complete = r.ok() && (*r)["result"].value("value", "") == "/big complete";
    if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(complete);

  auto s = session->get_browser_state_summary(false);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->title, "Big");
  EXPECT_FALSE(s->dom_state.selector_map.empty());
  // The whole page in one message.
  auto html = chromium.client->evaluate(sid, "document.documentElement.outerHTML", true, false);
  ASSERT_TRUE(html.ok()) << html.error().message;
  // The filler alone is at least 22 MiB, or 23,068,672 bytes, so a shortened reply would fail
  // here.
  EXPECT_GT((*html)["result"]["value"].get_ref<const std::string&>().size(), 22u << 20);
  // Receiving the large message must not have closed the connection; otherwise the failures
  // checked below would prove nothing about the kill.
  EXPECT_FALSE(chromium.client->is_closed());

  ::kill(static_cast<pid_t>(chromium.chrome->pid), SIGKILL);
  // The client learns of the browser's death through its socket, a little after the kill, so the
  // test waits up to 500 × 10 ms, five seconds, before checking the failures.
  for (int i = 0; i < 500 && !chromium.client->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(chromium.client->is_closed());
  auto after = session->get_browser_state_summary(false);
  // The title is read only when this assertion fails, which is exactly when the summary holds a
  // value.
  ASSERT_FALSE(after.ok()) << "title " << after->title;
  EXPECT_NE(after.error().message.find("websocket closed"), std::string::npos) << after.error().message;
  // Goes to the client directly, without the session, to show that the error comes from the
  // connection and names the method that was called.
  auto version = chromium.client->send("Browser.getVersion", Json::object());
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message, "CDP error for Browser.getVersion: websocket closed");
}

}  // namespace
