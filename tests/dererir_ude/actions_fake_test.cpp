// The session's page actions against the WebSocket fake: the key tables and small rules, the
// commands each action puts on the wire, and its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dererir_ude/browser/session.hpp"
#include "fake_websocket.hpp"

using namespace dererir_ude;
using namespace dererir_ude::browser::session;
using core::json::Json;

namespace {

// Answers a command: a result, {"error": message} for an error reply, or nothing for no reply.
using Answer = std::function<std::optional<Json>(const std::string& method, const Json& params)>;

// A browser with one page "P1" (session "S1") that answers through `answer`, {} by default.
fake_ws::Options fake_browser(Answer answer) {
  // The script runs once for each text the server receives and returns the frames to send back, so
  // an empty vector leaves that command unanswered. It captures `answer` by value because the
  // script outlives this call.
  return {.script = [answer](const std::string& text, size_t) -> std::vector<fake_ws::Frame> {
    Json msg = core::json::parse(text).value();
    std::string method = msg["method"];
    Json params = msg.value("params", Json::object());
    std::optional<Json> result = Json::object();
    // Target listing and attaching are settled here before `answer` is asked, so a test cannot
    // change them by way of its own lambda. The rest of the session's setup, such as Page.enable,
    // does reach `answer`, which is why the test lambdas end by returning {} for methods they
    // don't care about.
    if (method == "Target.getTargets")
      result = Json{{"targetInfos", Json::array({Json{{"targetId", "P1"}, {"type", "page"}, {"title", "T"},
                                                      {"url", "https://a.test/x"}, {"attached", false}}})}};
    else if (method == "Target.attachToTarget")
      result = Json{{"sessionId", "S1"}};
    else if (auto a = answer(method, params))
      result = a;
    else
      return {};
    // An "error" key turns the answer into a protocol error reply: {"error": "Bad"} goes out as
    // {"id": n, "error": {"code": -32000, "message": "Bad"}}. A successful result with a top-level
    // "error" key can therefore not be expressed.
    if (result->is_object() && result->contains("error"))
      return {fake_ws::Frame::text(core::json::dump_compact(
          Json{{"id", msg["id"]}, {"error", Json{{"code", -32000}, {"message", (*result)["error"]}}}}))};
    // The id is echoed because the client pairs a reply with its command by that number.
    return {fake_ws::Frame::text(core::json::dump_compact(Json{{"id", msg["id"]}, {"result", *result}}))};
  }};
}

std::optional<Json> empty_answer(const std::string&, const Json&) { return Json::object(); }

// The commands after the session's own setup (discovery, listing, attach, page events).
std::vector<Json> actions_sent(const fake_ws::FakeWebSocketServer& server) {
  // Parses everything received so far on each call, so positions in the result count from the
  // start of the test and not from the previous call.
  std::vector<Json> out;
  for (const auto& f : server.received()) {
    Json m = core::json::parse(f).value();
    std::string method = m["method"];
    // `rfind(prefix, 0) == 0` is a starts-with test. Target.* and Page.enable are dropped wherever
    // they occur, so a test cannot use this list to show that an action did or didn't send them.
    if (method.rfind("Target.", 0) == 0 || method == "Page.enable") continue;
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> methods(const std::vector<Json>& sent) {
  std::vector<std::string> out;
  for (const auto& m : sent) out.push_back(m["method"]);
  return out;
}

// Builds the least an action needs to know of an element. A `node_type` of 1 is the DOM's number
// for an element, and the target id matches the one page that fake_browser lists. A backend id of
// 0 stands for a node without one, as the typing test uses it.
std::shared_ptr<const dom::views::EnhancedDomTreeNode> node(int32_t backend_id, const std::string& tag,
                                                            std::unordered_map<std::string, std::string> attrs = {}) {
  auto n = std::make_shared<dom::views::EnhancedDomTreeNode>();
  n->backend_node_id = backend_id;
  n->node_name = tag;
  n->node_type = 1;
  n->attributes = std::move(attrs);
  n->target_id = "P1";
  return n;
}

// Waits no time: records each pause, with the number of messages the fake had received then.
class RecordingClock : public core::Clock {
 public:
  // The server is borrowed, not owned, so it has to outlive the clock. The tests declare the
  // server first for that reason.
  explicit RecordingClock(const fake_ws::FakeWebSocketServer* server) : server_(server) {}
  // Time stands still at the epoch, so a deadline computed as now plus a pause is the pause
  // itself: a 5 ms wait arrives in wait_until as epoch + 5 ms and is recorded as 5.
  time_point now() const override { return time_point{}; }
  bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token, time_point deadline,
                  const std::function<bool()>& pred) override {
    // The message count places the pause among the commands. It includes the session's setup
    // messages, so a test has to take the count before its action and compare relative to that.
    pauses.push_back({server_->received().size(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - time_point{}).count()});
    // Returns at once with the predicate's present value, without releasing the lock or waiting
    // for a notification.
    return pred();
  }
  // Each entry is the number of messages received and the pause in milliseconds, in the order the
  // pauses were asked for.
  std::vector<std::pair<size_t, int64_t>> pauses;

 private:
  const fake_ws::FakeWebSocketServer* server_;
};

}  // namespace

TEST(KeyTables, NamedKeysAndCharacters) {
  struct Case {
    std::string name;
    KeyInfo want;
  };
  // Names match whatever their case and have short aliases. A single character takes its own code
  // point as key code, so "a" gives 97 and "A" gives 65, while both share the code "KeyA". A digit
  // gives "Key1" here, unlike the per-character table below, which gives "Digit7". Names that
  // aren't known, a lone modifier and the empty string give an empty KeyInfo, on which send_keys
  // relies to skip a token.
  for (const auto& c : std::vector<Case>{{"ESC", {"Escape", "Escape", 27, 0}},
                                         {"Escape", {"Escape", "Escape", 27, 0}},
                                         {"del", {"Delete", "Delete", 46, 0}},
                                         {"up", {"ArrowUp", "ArrowUp", 38, 0}},
                                         {"space", {" ", "Space", 32, 0}},
                                         {"a", {"a", "KeyA", 97, 0}},
                                         {"A", {"A", "KeyA", 65, 0}},
                                         {"1", {"1", "Key1", 49, 0}},
                                         {"+", {"+", "Key+", 43, 0}},
                                         {"é", {"é", "Keyé", 233, 0}},
                                         {"F5", {}},
                                         {"ctrl", {}},
                                         {"", {}}})
    EXPECT_EQ(special_key_info(c.name), c.want) << c.name;
  struct CharCase {
    char32_t c;
    KeyInfo want;
  };
  // The last field is the modifier mask, where 8 is Shift. It is set for upper-case letters, also
  // outside ASCII: É is 0xC9 with 8, é is 0xE9 with 0. Other characters get "Key" followed by the
  // character itself, even for a newline or a space.
  for (const auto& c : std::vector<CharCase>{{U'A', {"A", "KeyA", 65, 8}},
                                             {U'a', {"a", "KeyA", 97, 0}},
                                             {U'7', {"7", "Digit7", 55, 0}},
                                             {U'\n', {"\n", "Key\n", 10, 0}},
                                             {U'.', {".", "Key.", 46, 0}},
                                             {U' ', {" ", "Key ", 32, 0}},
                                             {U'É', {"É", "KeyÉ", 0xC9, 8}},
                                             {U'é', {"é", "Keyé", 0xE9, 0}}})
    EXPECT_EQ(key_info_for_char(c.c), c.want) << uint32_t(c.c);
}

TEST(PageRules, SameHostPdfFlagAndTitles) {
  struct HostCase {
    const char* a;
    const char* b;
    bool want;
  };
  for (const auto& c : std::vector<HostCase>{{"http://example.com:8080/a", "https://example.com/b?q", true},
                                             {"https://www.example.com/", "https://example.com/", false},
                                             {"https://EXAMPLE.com/", "https://example.COM/x", true},
                                             {"not a url", "https://example.com/", false},
                                             {"https://example.com/", "", false},
                                             {"about:blank", "data:text/plain,hi", true},
                                             {"about:blank", "https://example.com/", false},
                                             {"https://bücher.example/", "https://xn--bcher-kva.example/", true},
                                             {"http://[::1]:9/", "http://[0:0::1]/", true}})
    EXPECT_EQ(same_host(c.a, c.b), c.want) << c.a << " vs " << c.b;

  // The ".pdf" ending is matched in any case but at the very end of the whole URL, so a query
  // after it makes the answer false. The "/pdf/" path part is matched in lower case only.
  for (const auto& [url, want] : std::vector<std::pair<std::string, bool>>{{"https://a.test/FILE.PDF", true},
                                                                           {"https://a.test/pdf/view?x=1", true},
                                                                           {"https://a.test/doc.pdf?x=1", false},
                                                                           {"https://a.test/PDF/x", false}})
    EXPECT_EQ(is_pdf_url(url), want) << url;

  EXPECT_EQ(post_process_title("", "chrome://settings"), "chrome://settings");
  EXPECT_EQ(post_process_title("", "chrome:/"), "");
  EXPECT_EQ(post_process_title("", "https://a.test/docs/Report.Pdf"), "Report.Pdf");
  EXPECT_EQ(post_process_title("", "https://a.test/docs/"), "");
  EXPECT_EQ(post_process_title("Kept", "https://a.test/x.pdf"), "Kept");
}

TEST(PageRules, ClickPointIsTheClampedCentre) {
  // The centre is x = -50 + 20/2 = -40, which clamps to 0, and y = 100 + 10/2 = 105, which is
  // inside the viewport and stays.
  auto p = click_point({-50, 100, 20, 10}, 1280, 720);
  EXPECT_EQ(p, std::make_pair(0.0, 105.0));
  // The centre 2000 + 10 = 2010 clamps to 1279, the last pixel inside a width of 1280, not to 1280
  // itself.
  EXPECT_EQ(click_point({2000, 100, 20, 10}, 1280, 720).first, 1279.0);
  // A viewport under one pixel clamps to 0 instead of an empty range.
  EXPECT_EQ(click_point({30, 30, 10, 10}, 0, 0), std::make_pair(0.0, 0.0));
}

// Each case fixes the replies of the three sources and checks both the rectangle and how far the
// lookup went. A source is asked only when the ones before it gave nothing usable, so the list of
// methods shows where it stopped.
TEST(ElementGeometry, FallsThroughQuadsBoxModelAndScript) {
  struct Case {
    const char* name;
    Json quads;   // reply to DOM.getContentQuads
    Json box;     // reply to DOM.getBoxModel
    // Null in the cases that end before the script is reached.
    Json script;  // the value the rectangle function returns
    std::vector<std::string> want_methods;
    // Empty when no source gives a rectangle. That is still a successful call, not an error.
    std::optional<std::array<double, 4>> want;
  };
  const std::vector<std::string> quads_only{"DOM.getContentQuads"};
  const std::vector<std::string> quads_box{"DOM.getContentQuads", "DOM.getBoxModel"};
  // The script step takes three commands: it resolves the node to an object, calls the function on
  // it and releases the object group. The release is expected even when the returned value turns
  // out to be unusable.
  const std::vector<std::string> all{"DOM.getContentQuads", "DOM.getBoxModel", "DOM.resolveNode",
                                     "Runtime.callFunctionOn", "Runtime.releaseObjectGroup"};
  // Four corners as x, y pairs: (1,2), (11,2), (11,7), (1,7). They give x 1, y 2, width 11 - 1 =
  // 10 and height 7 - 2 = 5.
  Json box_ok{{"model", Json{{"content", Json::array({1, 2, 11, 2, 11, 7, 1, 7})}}}};
  // The rotated quad has corners (50,0), (100,50), (50,100), (0,50), so the result is the box
  // around them, 0,0 to 100,100. When the first quad has fewer than eight numbers, the complete
  // second one isn't tried and the box model is asked instead. An error reply from a source counts
  // like an empty one. A script value without "height" is rejected as a whole.
  std::vector<Case> cases{
      {"rotated quad", Json{{"quads", Json::array({Json::array({50, 0, 100, 50, 50, 100, 0, 50})})}}, box_ok, nullptr,
       quads_only, std::array<double, 4>{0, 0, 100, 100}},
      {"no quads", Json{{"quads", Json::array()}}, box_ok, nullptr, quads_box, std::array<double, 4>{1, 2, 10, 5}},
      {"short first quad", Json{{"quads", Json::array({Json::array({1, 2, 3, 4, 5, 6}),
                                                       Json::array({0, 0, 9, 0, 9, 9, 0, 9})})}},
       box_ok, nullptr, quads_box, std::array<double, 4>{1, 2, 10, 5}},
      {"quad error", Json{{"error", "Could not compute content quads."}}, box_ok, nullptr, quads_box,
       std::array<double, 4>{1, 2, 10, 5}},
      {"short box", Json{{"quads", Json::array()}}, Json{{"model", Json{{"content", Json::array({1, 2, 3})}}}},
       Json{{"x", 5.5}, {"y", 6}, {"width", 7}, {"height", 8}}, all, std::array<double, 4>{5.5, 6, 7, 8}},
      {"script lacks height", Json{{"quads", Json::array()}}, Json{{"error", "No box"}},
       Json{{"x", 5}, {"y", 6}, {"width", 7}}, all, std::nullopt},
  };
  for (const auto& c : cases) {
    // Capturing `c` by reference is sound because the server is a local of the loop body and ends
    // before the loop moves on to the next case.
    fake_ws::FakeWebSocketServer server(fake_browser([&c](const std::string& m, const Json&) -> std::optional<Json> {
      if (m == "DOM.getContentQuads") return c.quads;
      if (m == "DOM.getBoxModel") return c.box;
      if (m == "DOM.resolveNode") return Json{{"object", Json{{"objectId", "o1"}}}};
      if (m == "Runtime.callFunctionOn") return Json{{"result", Json{{"type", "object"}, {"value", c.script}}}};
      return Json::object();
    }));
    auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
    auto r = session->get_element_coordinates("S1", 7);
    // Two layers are checked: `r` tells whether the call worked, and the optional inside it
    // whether a rectangle was found.
    ASSERT_TRUE(r.ok()) << c.name;
    auto sent = actions_sent(server);
    EXPECT_EQ(methods(sent), c.want_methods) << c.name;
    EXPECT_EQ(core::json::dump_compact(sent[0]["params"]), R"({"backendNodeId":7})") << c.name;
    ASSERT_EQ(r->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ((std::array<double, 4>{(*r)->x, (*r)->y, (*r)->width, (*r)->height}), *c.want) << c.name;
    }
  }
}

TEST(ClickFake, PressWithoutReplyTimesOutAndSendsNoRelease) {
  fake_ws::FakeWebSocketServer server(fake_browser([](const std::string& m, const Json& p) -> std::optional<Json> {
    // Returning nullopt leaves the press pending, so only the command's own time limit can end it.
    if (m == "Input.dispatchMouseEvent" && p["type"] == "mousePressed") return std::nullopt;
    return Json::object();
  }));
  // One manual clock serves both the client, which times the commands, and the session, which
  // times the pauses. If either used real time, the test would have to wait for it.
  auto clock = std::make_shared<core::ManualClock>();
  auto session =
      BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), std::nullopt, clock).value()).value();
  session->set_clock(clock);
  std::atomic<bool> done{false};
  // Moves time only to the pauses and the press's 3-second limit, never to a 60-second one.
  std::thread pump([&] {
    // `time_point::max()` means that no one is waiting. The 3500 ms bound lets through the short
    // pauses and the 3-second limit; jumping to a longer deadline could time out a command whose
    // reply is still on its way from the server's thread.
    while (!done) {
      auto next = clock->next_deadline();
      if (next != core::Clock::time_point::max() && next - clock->now() <= std::chrono::milliseconds(3500))
        clock->advance_to_next_deadline();
      std::this_thread::yield();
    }
  });
  auto r = session->click_coordinate(10, 20);
  // The thread is stopped and joined before the first ASSERT, since an ASSERT that fails returns
  // from the test, and destroying a thread that is still joinable ends the whole program.
  done = true;
  pump.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "CDP error: Command timed out after 3s: Input.dispatchMouseEvent");
  // The simulated limit can pass before the server's thread has taken the unanswered press
  // off the socket; the press was sent, so it arrives.
  auto sent = actions_sent(server);
  // Polls in real time for at most 200 x 10 ms = 2 seconds and stops as soon as both commands have
  // arrived.
  for (int i = 0; i < 200 && sent.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = actions_sent(server);
  }
  // Exactly two, the move and the press: a mouseReleased after the timeout would be a third.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(core::json::dump_compact(sent[0]["params"]), R"({"type":"mouseMoved","x":10.0,"y":20.0})");
  EXPECT_EQ(core::json::dump_compact(sent[1]["params"]),
            R"({"type":"mousePressed","x":10.0,"y":20.0,"button":"left","clickCount":1})");
}

TEST(ClickFake, ReleaseWithoutDocumentCountsAsDone) {
  fake_ws::FakeWebSocketServer server(fake_browser([](const std::string& m, const Json& p) -> std::optional<Json> {
    // This error on the release is tolerated, as when the click itself has taken the page away.
    // The next line makes a move to x = 99 fail, which the session must report.
    if (m == "Input.dispatchMouseEvent" && p["type"] == "mouseReleased") return Json{{"error", "no document loaded"}};
    if (m == "Input.dispatchMouseEvent" && p["type"] == "mouseMoved" && p["x"] == 99.0) return Json{{"error", "Bad"}};
    return Json::object();
  }));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  session->set_clock(std::make_shared<RecordingClock>(&server));
  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  // A click that works drops the element map, because the page may have changed under it. The map
  // is therefore stored again before the failing click, so that its survival there can be told
  // from never having been there.
  EXPECT_TRUE(session->click_coordinate(3, 4).ok());
  EXPECT_FALSE(session->get_element_by_index(1));
  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  auto failed = session->click_coordinate(99, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "CDP error: CDP error for Input.dispatchMouseEvent: Bad");
  EXPECT_TRUE(session->get_element_by_index(1)) << "a failed click keeps the element map";
}

TEST(ClickFake, RefusalsSendNothingAboutTheElement) {
  fake_ws::FakeWebSocketServer server(fake_browser(empty_answer));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  // A refusal comes back as a successful result with a "validation_error" entry, not as an error.
  // Tag names match in any case: "SELECT" is refused with a message in lower case.
  EXPECT_EQ(session->click_element(node(3, "SELECT")).value()["validation_error"],
            "Cannot click on <select> elements. Use dropdown_options and select_dropdown instead.");
  EXPECT_EQ(session->click_element(node(3, "input", {{"type", "file"}})).value()["validation_error"],
            "Cannot click on file input elements.");
  // The refusals come before the first command, so the element isn't even scrolled into view.
  EXPECT_TRUE(actions_sent(server).empty());
  // A print button is never clicked; a page that gives no PDF ends the same way, with nothing saved.
  EXPECT_EQ(session->click_element(node(4, "button", {{"onclick", "window.print()"}})).value()["message"],
            "Handled print button click");
  EXPECT_EQ(methods(actions_sent(server)), std::vector<std::string>{"Page.printToPDF"});
  EXPECT_TRUE(session->downloaded_files().empty());
}

TEST(KeysFake, SendKeysModifiersAndSkippedTokens) {
  fake_ws::FakeWebSocketServer server(fake_browser(empty_answer));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  // The modifiers are added up into one mask, Ctrl 2 + Shift 8 = 10, and sent with the main key.
  // They get no key events of their own, so there are just two commands. Shift doesn't change the
  // letter: the key stays "a" with code 97.
  ASSERT_TRUE(session->send_keys("ctrl+shift+a").ok());
  auto sent = actions_sent(server);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(core::json::dump_compact(sent[0]["params"]),
            R"({"type":"keyDown","key":"a","code":"KeyA","modifiers":10,"windowsVirtualKeyCode":97})");
  EXPECT_EQ(sent[1]["params"]["type"], "keyUp");
  EXPECT_EQ(sent[1]["sessionId"], "S1");
  EXPECT_FALSE(session->get_element_by_index(1));

  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  // "F5" has no entry in the key table and the blank string has no tokens. Both succeed without
  // sending anything, so the count stays at 2.
  ASSERT_TRUE(session->send_keys("F5").ok());
  ASSERT_TRUE(session->send_keys("   ").ok());
  EXPECT_EQ(actions_sent(server).size(), 2u) << "nothing sent for keys that name nothing";
  EXPECT_FALSE(session->get_element_by_index(1)) << "the element map is dropped all the same";

  // A tab separates tokens just as a space does. The list still holds the first two commands, so
  // Enter is at 2 and 3 and Tab at 4 and 5.
  ASSERT_TRUE(session->send_keys("Shift+Enter\tTab").ok());
  sent = actions_sent(server);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[2]["params"]["key"], "Enter");
  EXPECT_EQ(sent[2]["params"]["modifiers"], 8);
  EXPECT_EQ(sent[4]["params"]["key"], "Tab");
  // Modifiers belong to their own token: the Shift of "Shift+Enter" doesn't carry over to Tab.
  EXPECT_EQ(sent[4]["params"]["modifiers"], 0);
}

TEST(KeysFake, FailedKeyUpStopsAndKeepsTheMap) {
  std::atomic<int> key_ups{0};
  fake_ws::FakeWebSocketServer server(fake_browser([&](const std::string& m, const Json& p) -> std::optional<Json> {
    // The counter goes up only for keyUp events, because && stops at the first false part. The
    // second keyUp, the one for "b", fails.
    if (m == "Input.dispatchKeyEvent" && p["type"] == "keyUp" && ++key_ups == 2) return Json{{"error", "gone"}};
    return Json::object();
  }));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  auto r = session->send_keys("a b c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "CDP error: CDP error for Input.dispatchKeyEvent: gone");
  // Down and up for "a" and for "b"; the failure ends the sequence, so "c" is not sent. Earlier
  // keys are not undone.
  EXPECT_EQ(actions_sent(server).size(), 4u);
  EXPECT_TRUE(session->get_element_by_index(1));
}

TEST(TypingFake, EventOrderAndPauses) {
  fake_ws::FakeWebSocketServer server(fake_browser([](const std::string& m, const Json&) -> std::optional<Json> {
    if (m == "DOM.resolveNode") return Json{{"object", Json{{"objectId", "o1"}}}};
    // The same value answers both script calls that follow the typing; it is what comes back as
    // "actual_value".
    if (m == "Runtime.callFunctionOn") return Json{{"result", Json{{"type", "string"}, {"value", "a\nb"}}}};
    return Json::object();
  }));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  auto clock = std::make_shared<RecordingClock>(&server);
  session->set_clock(clock);
  // Attaches to the page first, so that the setup messages are already in `before` and the pause
  // positions below count only what input_text sends.
  ASSERT_TRUE(session->get_or_create_cdp_session(std::nullopt).ok());
  size_t before = server.received().size();
  auto r = session->input_text(node(9, "textarea"), "a\nb", false);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((**r)["actual_value"], "a\nb");
  auto sent = actions_sent(server);
  std::vector<std::string> got;
  for (const auto& m : sent) {
    std::string line = m["method"].get<std::string>();
    // Key events are written as type and key, such as keyDown:"a", so that one list shows both
    // their order and the other commands.
    if (m["method"] == "Input.dispatchKeyEvent") line = m["params"]["type"].get<std::string>() + ":" +
                                                           core::json::dump_compact(m["params"]["key"]);
    got.push_back(line);
  }
  // Each character takes three events: keyDown, char and keyUp. The newline is typed as Enter,
  // with "\r" as its char event. No clearing commands appear, since the last argument was false.
  std::vector<std::string> want{"DOM.scrollIntoViewIfNeeded", "DOM.focus",
                                "keyDown:\"a\"", "char:\"a\"", "keyUp:\"a\"",
                                "keyDown:\"Enter\"", "char:\"\\r\"", "keyUp:\"Enter\"",
                                "keyDown:\"b\"", "char:\"b\"", "keyUp:\"b\"",
                                "DOM.resolveNode", "Runtime.callFunctionOn", "Runtime.releaseObjectGroup",
                                "DOM.resolveNode", "Runtime.callFunctionOn", "Runtime.releaseObjectGroup"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(sent[6]["params"]["text"], "\r");
  // 5 ms after each ordinary keyDown, 1 ms after its char event; none around Enter.
  std::vector<std::pair<size_t, int64_t>> want_pauses{
      {before + 3, 5}, {before + 4, 1}, {before + 9, 5}, {before + 10, 1}};
  EXPECT_EQ(clock->pauses, want_pauses);

  // Without a backend node id the page gets the keys, 10 ms after each keyDown and no other pause.
  clock->pauses.clear();
  before = server.received().size();
  // Asking to clear has no effect here, as there is no element to clear: the 6 messages are three
  // events for each of the two characters. With no element to read back either, the optional is
  // empty. The second keyDown is message 1 + 3 = 4.
  auto page = session->input_text(node(0, "input"), "xy", true);
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->has_value());
  EXPECT_EQ(server.received().size(), before + 6);
  EXPECT_EQ(clock->pauses, (std::vector<std::pair<size_t, int64_t>>{{before + 1, 10}, {before + 4, 10}}));
}

TEST(TypingFake, ScriptSetKindsSendNoKeys) {
  // Either a date type or a date picker attribute on a plain text input is enough to have the
  // value set by script instead of typed.
  for (const auto& attrs : std::vector<std::unordered_map<std::string, std::string>>{
           {{"type", "date"}}, {{"type", "text"}, {"data-datepicker", ""}}}) {
    fake_ws::FakeWebSocketServer server(fake_browser([](const std::string& m, const Json&) -> std::optional<Json> {
      if (m == "DOM.resolveNode") return Json{{"object", Json{{"objectId", "o1"}}}};
      return Json::object();
    }));
    auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
    auto r = session->input_text(node(9, "input", attrs), "2024-01-31", true);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    auto sent = actions_sent(server);
    EXPECT_EQ(methods(sent), (std::vector<std::string>{"DOM.scrollIntoViewIfNeeded", "DOM.focus", "DOM.resolveNode",
                                                       "Runtime.callFunctionOn", "Runtime.releaseObjectGroup"}));
    // The text is placed in the function's source as a quoted string, not passed as a call
    // argument.
    EXPECT_NE(sent[3]["params"]["functionDeclaration"].get<std::string>().find("\"2024-01-31\""), std::string::npos);
  }
}

TEST(TypingFake, ClearingFallsBackToTripleClickAndDelete) {
  fake_ws::FakeWebSocketServer server(fake_browser([](const std::string& m, const Json&) -> std::optional<Json> {
    if (m == "DOM.resolveNode") return Json::object();  // no objectId: every function call fails
    // Gives the fallback a place to click: the quad spans x 10 to 110 and y 20 to 70, so its
    // centre is (60, 45), as expected in the press below.
    if (m == "DOM.getContentQuads") return Json{{"quads", Json::array({Json::array({10, 20, 110, 20, 110, 70, 10, 70})})}};
    return Json::object();
  }));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  session->set_clock(std::make_shared<RecordingClock>(&server));
  auto r = session->input_text(node(9, "input"), "", true);
  ASSERT_TRUE(r.ok());
  // The result is present but has no "actual_value", because the value can't be read back when
  // function calls fail.
  EXPECT_EQ(**r, Json::object());
  auto sent = actions_sent(server);
  // At least eight, since further commands may follow the deletion. The first four, up to index 3,
  // precede the triple click.
  ASSERT_GE(sent.size(), 8u);
  EXPECT_EQ(core::json::dump_compact(sent[4]["params"]),
            R"({"type":"mousePressed","x":60.0,"y":45.0,"button":"left","clickCount":3})");
  EXPECT_EQ(sent[5]["params"]["type"], "mouseReleased");
  // Delete removes the text that the triple click selected. Its event carries no "modifiers"
  // entry, unlike the ones from send_keys.
  EXPECT_EQ(core::json::dump_compact(sent[6]["params"]),
            R"({"type":"keyDown","key":"Delete","code":"Delete","windowsVirtualKeyCode":46})");
  EXPECT_EQ(sent[7]["params"]["type"], "keyUp");
}

TEST(PageInfoFake, DefaultsAndTruncation) {
  // Chooses the reply: 0 gives empty metrics, 1 gives real numbers. It is atomic because the
  // script reads it on the server's thread.
  std::atomic<int> which{0};
  fake_ws::FakeWebSocketServer server(fake_browser([&](const std::string& m, const Json&) -> std::optional<Json> {
    if (m != "Page.getLayoutMetrics") return Json::object();
    if (which == 0) return Json::object();
    return Json{{"visualViewport", Json{{"clientWidth", 2560}}},
                {"cssLayoutViewport", Json{{"clientWidth", 1000}, {"clientHeight", 500}, {"pageY", 10.9}}},
                {"contentSize", Json{{"width", 2000}, {"height", 1400}}}};
  }));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  // With no metrics at all, the viewport falls back to 1280 x 720, the page is taken to be as
  // large as the viewport and the ratio is 1.
  EXPECT_EQ(session->get_viewport_size("S1").value(), std::make_pair(1280, 720));
  auto p = session->get_page_info().value();
  EXPECT_EQ(p.device_pixel_ratio, 1.0);
  EXPECT_EQ(std::make_tuple(p.viewport_width, p.viewport_height, p.page_width, p.page_height, p.hidden_below),
            std::make_tuple(1280, 720, 1280, 720, 0));
  which = 1;
  p = session->get_page_info().value();
  // The ratio is the visual viewport's width over the CSS one, 2560 / 1000 = 2.56. The content
  // size is divided by it to get CSS pixels, and fractions are cut off, as with the scroll offset
  // 10.9, which becomes 10.
  EXPECT_DOUBLE_EQ(p.device_pixel_ratio, 2.56);
  EXPECT_EQ(p.scroll_y, 10);
  EXPECT_EQ(p.page_height, 546);  // 1400 / 2.56, truncated
  // Page height less viewport height less scroll offset: 546 - 500 - 10 = 36.
  EXPECT_EQ(p.hidden_below, 36);
}

TEST(SummaryFake, FailedCaptureKeepsTheRestAndNoScreenshotIsAsked) {
  fake_ws::FakeWebSocketServer server(fake_browser([](const std::string& m, const Json&) -> std::optional<Json> {
    // Both capture commands are refused, yet the summary must still succeed with whatever the
    // other commands provide.
    if (m == "DOM.getDocument" || m == "DOMSnapshot.captureSnapshot") return Json{{"error", "capture refused"}};
    if (m == "Page.getLayoutMetrics")
      return Json{{"cssLayoutViewport", Json{{"clientWidth", 800}, {"clientHeight", 600}, {"pageY", 100}}},
                  {"contentSize", Json{{"width", 800}, {"height", 1000}}}};
    if (m == "Runtime.evaluate") return Json{{"result", Json{{"type", "string"}, {"value", "Doc"}}}};
    return Json::object();
  }));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  auto s = session->get_browser_state_summary(false);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->url, "https://a.test/x");
  // The title is the one the page's script returned, not the "T" of the target listing.
  EXPECT_EQ(s->title, "Doc");
  ASSERT_EQ(s->tabs.size(), 1u);
  EXPECT_EQ(s->tabs[0].target_id, "P1");
  ASSERT_TRUE(s->page_info);
  // Above is the scroll offset, 100; below is 1000 - 600 - 100 = 300.
  EXPECT_EQ(std::make_pair(s->hidden_above, s->hidden_below), std::make_pair(100, 300));
  EXPECT_FALSE(s->screenshot);
  EXPECT_TRUE(s->dom_state.selector_map.empty());
  EXPECT_FALSE(s->is_pdf);
  // The failed capture replaces the old map with an empty one that is itself cached, so the
  // element stored before can't be clicked by a stale index.
  EXPECT_FALSE(session->get_element_by_index(1));
  EXPECT_TRUE(session->cached_selector_map().has_value());
  EXPECT_TRUE(session->cached_summary().has_value());
  for (const auto& m : methods(actions_sent(server))) EXPECT_NE(m, "Page.captureScreenshot");
  session->invalidate_dom_cache();
  EXPECT_FALSE(session->cached_summary().has_value());

  session->disconnect();
  // After disconnecting, calls that return a result fail with this message, while the title, which
  // can't carry an error, falls back to "Page".
  EXPECT_EQ(session->get_browser_state_summary(true).error().message, "Browser is not connected");
  EXPECT_EQ(session->get_element_coordinates("S1", 1).error().message, "Browser is not connected");
  EXPECT_EQ(session->get_current_page_title(), "Page");
}

TEST(ClickFake, TouchAndUploadDropTheMapOnlyOnSuccess) {
  fake_ws::FakeWebSocketServer server(fake_browser([](const std::string& m, const Json& p) -> std::optional<Json> {
    // Node 13 is refused by the browser, not by the session: the tag isn't checked first, so
    // uploading to a div does go out on the wire.
    if (m == "DOM.setFileInputFiles" && p["backendNodeId"] == 13) return Json{{"error", "Not a file input"}};
    return Json::object();
  }));
  auto session = BrowserSession::connect(cdp::client::CdpClient::connect(server.url(), 10.0).value()).value();
  session->set_clock(std::make_shared<RecordingClock>(&server));
  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  ASSERT_TRUE(session->touch_click_coordinate(7, 8).ok());
  EXPECT_FALSE(session->get_element_by_index(1));
  auto sent = actions_sent(server);
  ASSERT_EQ(sent.size(), 2u);
  // The touch keeps whole numbers for its point, where the mouse events send 10.0. The touchEnd
  // has an empty list, since it names the points still touching.
  EXPECT_EQ(core::json::dump_compact(sent[0]["params"]),
            R"({"type":"touchStart","touchPoints":[{"x":7,"y":8,"id":1}]})");
  EXPECT_EQ(core::json::dump_compact(sent[1]["params"]), R"({"type":"touchEnd","touchPoints":[]})");

  session->store_capture(SelectorMap{{1, node(5, "a")}}, nullptr);
  auto refused = session->upload_file(node(13, "div"), {"/tmp/a.txt"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "CDP error: CDP error for DOM.setFileInputFiles: Not a file input");
  // A refused upload leaves the map as it was; the accepted one that follows drops it.
  EXPECT_TRUE(session->get_element_by_index(1));
  ASSERT_TRUE(session->upload_file(node(12, "input", {{"type", "file"}}), {"/tmp/a.txt"}).ok());
  EXPECT_EQ(core::json::dump_compact(actions_sent(server).back()["params"]),
            R"({"files":["/tmp/a.txt"],"backendNodeId":12})");
  EXPECT_FALSE(session->get_element_by_index(1));
}
