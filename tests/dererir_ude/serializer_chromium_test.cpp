// Serialization and page text of real pages in Debian's headless chromium, served from a
// loopback HTTP server: the indexed text of a page with a link, a scroll box, an svg, a frame
// with content below its margin and a closed shadow root; occlusion by overlays; opt-out
// attributes; compound controls; a large HTML manual.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chromium_support.hpp"
#include "dererir_ude/dom/serializer.hpp"
#include "dererir_ude/dom/service.hpp"

using namespace dererir_ude;
using chromium_support::ClientSession;
using chromium_support::Pages;
using core::json::Json;

namespace {

// Loads small pages into a live browser, captures each through DomService and compares the
// resulting text, selector map and node indices with what the markup implies. The tests share one
// browser and one page server, while each test starts with a new ClientSession, so open() has to
// come before read() for there to be a page to capture. Expected indices are not fixed numbers:
// backend_id() asks the browser for them over the same connection. This constant ends up in an
// opt-out attribute name on /controls and has to equal the id that ClientSession reports, or
// "hidden two" would show up in the text.
const char* kSessionId = "5f0c5a52-1d0e-4c55-9a57-3e3cf0f3a8a1";

// The 400 by 400 cover comes later in the markup and is positioned, so it paints above the 100 by
// 30 button at (10,10) and contains it whole. That leaves `style` as the one thing that decides
// whether the button counts as covered. It is pasted into a single-quoted attribute and so must
// not hold a single quote.
std::string overlay(const std::string& style) {
  return "<style>body{margin:0}</style>"
         "<button id=target style='position:absolute;left:10px;top:10px;width:100px;height:30px'>Press</button>"
         "<div id=cover style='position:fixed;left:0;top:0;width:400px;height:400px;" +
         style + "'></div>";
}

std::map<std::string, std::string> site() {
  std::map<std::string, std::string> p;
  // The list box shows 100 px of a 300 px button, so 200 px, or 2.0 box heights, remain below. The
  // script has to follow x-search because it looks the element up at once. A closed root cannot be
  // reached from the host later, so the script leaves its input in window.searchInput for
  // backend_id().
  p["/example"] =
      "<html><head><style>html,body{margin:0} #list{height:100px;width:300px;overflow:auto}"
      " #list button{display:block;width:200px;height:300px}</style></head><body>"
      "<div id=list><button aria-label=Close></button></div>"
      "<svg width=10 height=10></svg>"
      "<iframe title=Ads src=/ads style='display:block;border:0;width:100px;height:2100px'></iframe>"
      "<x-search></x-search>"
      "<script>const r=document.querySelector('x-search').attachShadow({mode:'closed'});"
      "const i=document.createElement('input');i.type='text';i.placeholder='Search';r.appendChild(i);"
      "window.searchInput=i;</script></body></html>";
  // The button lies at 3150 px in a frame 2100 px tall: 3150 / 2100 = 1.5, the distance the frame
  // note is expected to give.
  p["/ads"] = "<html style='overflow:hidden;height:100%'><body style='margin:0;height:100%'>"
              "<button style='position:absolute;left:0;top:3150px'>Buy</button></body></html>";
  p["/overlay-opaque"] = overlay("background:white");
  p["/overlay-half"] = overlay("background:white;opacity:0.5");
  p["/overlay-08"] = overlay("background:white;opacity:0.8");
  p["/overlay-clear"] = overlay("background:rgba(0,0,0,0)");
  // Six options are more than the summary lists, TRUE in capitals tries the opt-out's case
  // handling, and the two spans differ only in ids, href and role.
  p["/controls"] =
      "<select id=sel><option>Alpha<option>Beta<option>Gamma<option>Delta<option>Epsilon<option>Zeta</select>"
      "<input id=day type=date><input id=pw type=password>"
      "<a href='#x' id=link><span id=inner>Go on</span></a>"
      "<a href='#y' id=link2><span id=inner2 role=button>Go on</span></a>"
      "<div id=ex data-dererir-ude-exclude=TRUE><button>hidden one</button></div>"
      "<div id=mine data-dererir-ude-exclude-" + std::string(kSessionId) + "=true><button>hidden two</button></div>"
      "<div id=theirs data-dererir-ude-exclude-someone-else=true><button>shown three</button></div>"
      "<div id=openhost></div>"
      "<svg id=pic width=20 height=20><circle cx=5 cy=5 r=4></circle><text>label</text></svg>"
      "<script>document.getElementById('openhost').attachShadow({mode:'open'}).innerHTML='<button>inside</button>'</script>";
  // With the root set to display:none nothing on the page is rendered, which must end in the text
  // for an empty tree and not in an error.
  p["/nothing"] = "<html style='display:none'><body><p>gone</p></body></html>";
  return p;
}

class SerializerChromium : public ::testing::Test {
 protected:
  // If the browser did not start, the client stays empty and pages_ stays null; the skip in SetUp
  // is what keeps test bodies from using either.
  static void SetUpTestSuite() {
    chromium_.start();
    if (chromium_.client) pages_ = new Pages(site());
  }
  // The browser goes first, so that no open page is still loading from a server that has been
  // deleted. Deleting pages_ is also fine when it was never created, since it is null then.
  static void TearDownTestSuite() {
    chromium_.stop();
    delete pages_;
    pages_ = nullptr;
  }
  // A skip raised here keeps the test body from running. The session is made anew so that no
  // active page carries over from the test before.
  void SetUp() override {
    if (!chromium_.client) GTEST_SKIP() << "chromium is not available";
    session_ = std::make_shared<ClientSession>(chromium_.client);
  }
  // The window size decides what is on screen and so what gets an index. The worked example passes
  // a height of 2600 to fit its 2100 px frame.
  std::string open(const std::string& url, int w = 1280, int h = 720) {
    return chromium_support::open_page(chromium_.client, *session_, url, w, h);
  }
  // A new service for each call means that `previous` is the only thing the helper hands from one
  // capture to the next. On failure it records a non-fatal error and returns an empty result, so
  // callers that go on to use the root check it first.
  dom::service::SerializedDomResult read(const dom::views::SerializedDomState* previous = nullptr) {
    auto svc = dom::service::DomService::for_session(session_, 1000);
    auto r = svc.get_serialized_dom_tree(previous);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(*r) : dom::service::SerializedDomResult{};
  }
  Json eval(const std::string& expr) {
    auto sid = session_->get_or_create_cdp_session(std::nullopt).value();
    return *chromium_.client->send_session("Runtime.evaluate", Json{{"expression", expr}}, sid, std::nullopt)->result;
  }
  // The backend node id of the element an expression yields, as the browser describes it.
  int backend_id(const std::string& expr) {
    auto sid = session_->get_or_create_cdp_session(std::nullopt).value();
    // The evaluation does not ask for a value, so an element comes back as a remote object handle,
    // which DOM.describeNode then resolves to its node ids. The expression must yield an element:
    // null or a plain value has no objectId.
    std::string object = eval(expr)["result"]["objectId"];
    auto d = chromium_.client->send_session("DOM.describeNode", Json{{"objectId", object}}, sid, std::nullopt);
    return (*d->result)["node"]["backendNodeId"];
  }
  // Searches depth first and returns the first match, or null when the element was pruned. The
  // pointer leads into the tree passed in, so the capture has to outlive it.
  static const dom::views::SimplifiedNode* by_id(const dom::views::SimplifiedNode& n, const std::string& id) {
    auto it = n.enhanced_node->attributes.find("id");
    if (it != n.enhanced_node->attributes.end() && it->second == id) return &n;
    for (const auto& c : n.children)
      if (auto f = by_id(c, id)) return f;
    return nullptr;
  }

  static inline chromium_support::Chromium chromium_;
  static inline Pages* pages_ = nullptr;
  std::shared_ptr<ClientSession> session_;
};

}  // namespace

TEST_F(SerializerChromium, WorkedExampleTextWithBackendIdsAndNewLink) {
  open(pages_->url("/example"), 1280, 2600);
  auto first = read();
  // Inserted between the two captures, the link is the one element that the first state does not
  // know, so it alone may carry the star in the second text.
  eval("const a=document.createElement('a');a.href='#';a.textContent='Sign in';"
       "document.body.insertBefore(a, document.body.firstChild);");
  auto second = read(&first.serialized_state);
  int link = backend_id("document.querySelector('a')");
  int close = backend_id("document.querySelector('#list button')");
  int input = backend_id("window.searchInput");
  // The frame's own button appears in the note with its distance but has no line and no index,
  // while the frame's html and body are written one tab deeper.
  std::string want = "<html />\n<body />\n*[" + std::to_string(link) +
                     "]<a />\n\tSign in\n"
                     "|scroll element|<div id=list /> (0.0 pages above, 2.0 pages below)\n"
                     "\t[" + std::to_string(close) + "]<button aria-label=Close />\n"
                     "<svg /> <!-- SVG content collapsed -->\n"
                     "|IFRAME|<iframe title=Ads /> (scroll)\n"
                     "... (1 more elements below - scroll to reveal):\n"
                     "    <button> \"Buy\" ~1.5 pages down\n"
                     "\t<html />\n\t<body />\n"
                     "|SHADOW(closed)|<x-search />\n"
                     "Closed Shadow\n"
                     "\t[" + std::to_string(input) + "]<input type=text placeholder=Search />\n"
                     "Shadow End\n";
  EXPECT_EQ(second.serialized_state.llm_representation(), want);
  // The three entries are the link, the list button and the input in the closed root.
  EXPECT_EQ(second.serialized_state.selector_map.size(), 3u);
  EXPECT_EQ(second.serialized_state.selector_map.at(input)->attributes.at("placeholder"), "Search");
  ASSERT_TRUE(second.enhanced_root);
  EXPECT_EQ(second.timings.size(), 5u);
  // The first capture had no previous state: nothing was new.
  EXPECT_EQ(first.serialized_state.llm_representation().find('*'), std::string::npos);
}

TEST_F(SerializerChromium, OverlaysCoverByOpacityAndBackground) {
  struct Case {
    const char* path;
    bool indexed;
  };
  // A cover of opacity 0.5 leaves the button its index and one of 0.8 takes it away, so the limit
  // lies between them. A fully clear background hides nothing, even at full opacity.
  for (const auto& c : std::vector<Case>{{"/overlay-opaque", false},
                                         {"/overlay-half", true},
                                         {"/overlay-clear", true},
                                         {"/overlay-08", false}}) {
    open(pages_->url(c.path));
    auto r = read();
    ASSERT_TRUE(r.serialized_state.root) << c.path;
    // A covered button loses its index but stays in the reduced tree, which is why it can still be
    // looked up here.
    const auto* b = by_id(*r.serialized_state.root, "target");
    ASSERT_TRUE(b) << c.path;
    EXPECT_EQ(b->interactive_index.has_value(), c.indexed) << c.path;
  }
}

TEST_F(SerializerChromium, ControlsOptOutsShadowsAndEmptyPages) {
  open(pages_->url("/controls"));
  // This sets the property and leaves the value attribute alone, so the secret could reach the
  // text only through what the browser reports about the live control.
  eval("document.getElementById('pw').value='hunter2secret'");
  auto r = read();
  std::string text = r.serialized_state.llm_representation();
  int sel = backend_id("document.getElementById('sel')");
  EXPECT_NE(text.find("*[" + std::to_string(sel) + "]<select id=sel "), std::string::npos) << text;
  // The component text is cut at 100 characters, which falls right after Delta: 34 for the toggle,
  // 1 comma, 43 up to "options=" and 22 for the four labels. The rest, "|... 2 more options...)",
  // becomes "...".
  EXPECT_NE(text.find(" compound_components=(name=Dropdown Toggle,role=button),"
                      "(name=Options,role=listbox,count=6,options=Alpha|Beta|Gamma|Delta... />\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("]<input type=date id=day placeholder=YYYY-MM-DD format=YYYY-MM-DD />"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2secret"), std::string::npos);
  EXPECT_EQ(text.find("hidden one"), std::string::npos);
  EXPECT_EQ(text.find("hidden two"), std::string::npos);
  EXPECT_NE(text.find("shown three"), std::string::npos);
  // A plain span inside a link writes no line; with role button it keeps its index.
  EXPECT_EQ(text.find("<span id=inner "), std::string::npos) << text;
  int inner2 = backend_id("document.getElementById('inner2')");
  EXPECT_NE(text.find("[" + std::to_string(inner2) + "]<span id=inner2 role=button />"), std::string::npos) << text;
  EXPECT_NE(text.find("|SHADOW(open)|<div id=openhost />\nOpen Shadow\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<svg id=pic /> <!-- SVG content collapsed -->\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("label"), std::string::npos);

  // The compound select is new on every capture, even against a previous state.
  auto again = read(&r.serialized_state);
  EXPECT_NE(again.serialized_state.llm_representation().find("*[" + std::to_string(sel) + "]<select"), std::string::npos);

  // Another session's serializer keeps the per-session opt-out.
  struct Other : ClientSession {
    using ClientSession::ClientSession;
    // The id is matched against the suffix of the opt-out attribute, so under this one "hidden
    // two" is kept, while the general opt-out still removes "hidden one".
    std::string id() const override { return "a-different-session"; }
  };
  auto different = std::make_shared<Other>(chromium_.client);
  // Sharing the active target lets the second session capture the page that is already open.
  different->set_active(*session_->active_target());
  auto theirs = dom::service::DomService::for_session(different, 1000).get_serialized_dom_tree(nullptr);
  ASSERT_TRUE(theirs.ok());
  std::string their_text = theirs->serialized_state.llm_representation();
  EXPECT_NE(their_text.find("hidden two"), std::string::npos);
  EXPECT_EQ(their_text.find("hidden one"), std::string::npos);

  open(pages_->url("/nothing"));
  EXPECT_EQ(read().serialized_state.llm_representation(), "Empty DOM tree (you might have to wait for the page to load)");

  // A session that never opened a page has no active target, and this has to be reported as an
  // error, unlike the empty page above.
  auto none = std::make_shared<ClientSession>(chromium_.client);
  auto failed = dom::service::DomService::for_session(none, 1000).get_serialized_dom_tree(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "No active page target");
}

TEST_F(SerializerChromium, LargeManualSerializes) {
  const char* manual = "/usr/share/doc/nettle-dev/nettle.html";
  if (!std::filesystem::exists(manual)) GTEST_SKIP() << "no HTML manual installed";
  std::ifstream in(manual);
  std::stringstream buf;
  buf << in.rdbuf();
  // This server belongs to the test and must stay alive until the page has been loaded and read.
  Pages doc(std::map<std::string, std::string>{{"/manual", buf.str()}});
  open(doc.url("/manual"));
  auto r = read();
  ASSERT_TRUE(r.serialized_state.root);
  // The installed manual may differ between machines, so the sizes are checked as lower bounds.
  EXPECT_GT(r.serialized_state.selector_map.size(), 50u);
  std::string text = r.serialized_state.llm_representation();
  EXPECT_GT(text.size(), 1000u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.timings) {
    keys.push_back(k);
    EXPECT_GE(v, 0.0);
  }
  // The comparison depends on the order in which the timings are iterated; the names stand here
  // alphabetically, and an added timing has to take its place in that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"build_ax_lookup_ms", "build_snapshot_lookup_ms", "construct_enhanced_tree_ms",
                                            "get_all_trees_total_ms", "get_dom_tree_total_ms"}));
}
