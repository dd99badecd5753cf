// web_fetch and search_web against a loopback HTTP server, on both tool roads.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "agent/dispatch/builtin_tools.hpp"
#include "agent/host/host_functions.hpp"
#include "executor/value.hpp"
#include "tools/tools.hpp"

namespace {

// Each test gets its own server, with the handlers running off the test's thread. What handlers
// and test body share while requests run is therefore an atomic or a promise.
class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("gone", "text/plain");
    });
    // "سلام" in windows-1256.
    srv.Get("/arabic", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><head><title>t</title></head><body><p>\xD3\xE1\xC7\xE3</p></body></html>",
                    "TEXT/HTML; charset=windows-1256");
    });
    srv.Get("/json", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("\n{ \"a\":  1,\n\t\"b\" : [2,  3] }\n", "application/json");
    });
    srv.Get("/long", [](const httplib::Request&, httplib::Response& r) {
      // One character over the 12000 that web_fetch keeps, so the cut and its ellipsis must show.
      r.set_content("<p>" + std::string(12001, 'x') + "</p>", "text/html");
    });
    srv.Get("/script-only", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><script>render()</script> &nbsp; </html>", "text/html");
    });
    srv.Get("/bytes/(\\d+)", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(std::string(std::stoul(q.matches[1]), 'a'), "text/plain");
    });
    // An endless stream: a client that holds the whole body would never finish.
    srv.Get("/endless", [this](const httplib::Request&, httplib::Response& r) {
      // Each turn offers 1 MiB, up to 200 MiB in all. A refused write means the client has gone;
      // returning false then ends the response, and only accepted chunks are added to the count.
      r.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string mb(1 << 20, 'z');
        for (int i = 0; i < 200; ++i) {
          if (!sink.write(mb.data(), mb.size())) return false;
          streamed += mb.size();
        }
        sink.done();
        return true;
      });
    });
    srv.Get("/hop/(\\d+)", [](const httplib::Request& q, httplib::Response& r) {
      // The number is the count of redirects still to come: /hop/2 leads to /hop/1, then to
      // /hop/0, which answers with the page.
      int n = std::stoi(q.matches[1]);
      if (n == 0) {
        r.set_content("<p>landed</p>", "text/html");
        return;
      }
      r.status = 302;
      r.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
    srv.Get("/hold", [this](const httplib::Request&, httplib::Response& r) {
      // A promise can be set only once, so a test may request this route a single time.
      arrived.set_value();
      // The handler parks here until TearDown releases it. The ten-second limit matters when a
      // test fails early, because the wait for its fetch then comes before TearDown.
      release.get_future().wait_for(std::chrono::seconds(10));
      r.set_content("late", "text/plain");
    });
    srv.Get("/ua", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.get_header_value("User-Agent") + " | " + q.get_header_value("Accept-Language") + " | " +
                        q.get_header_value("Accept"),
                    "text/plain");
    });
    // The port is bound before the thread starts, so url() is right from the first use and
    // connections have a socket to reach.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    // Stopping a server that has not started listening leaves its thread running.
    while (!srv.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    // The release must come before the server is stopped: a handler still parked in /hold would
    // otherwise keep the join waiting for up to ten seconds. Setting the promise does no harm when
    // nobody waits on it.
    try {
      release.set_value();
    } catch (...) {
    }
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  static std::string failure(const std::string& u, const std::string& why) {
    // Every failed fetch in these tests is wrapped in the same sentence, so a test only has to
    // name the reason.
    return "Could not fetch " + u + " over HTTP: " + why +
           ". The site may block plain requests — use search_web to find the content instead.";
  }

  tools::Tools t{tools::ToolContext{}, nullptr, nullptr, "s", "m"};
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::atomic<size_t> streamed{0};
  std::promise<void> arrived, release;
};

TEST_F(WebServer, PagesAndTheirFailures) {
  // The server's body "gone" does not appear in the answer; the status alone is reported.
  EXPECT_EQ(t.web_fetch(url("/missing")), failure(url("/missing"), "HTTP 404 Not Found"));
  // The content type is matched in lower case and the declared charset decodes the body.
  EXPECT_EQ(t.web_fetch(url("/arabic")), "URL: " + url("/arabic") + "\n\n\u0633\u0644\u0627\u0645");
  // Runs of white space shrink to one space, but the JSON is not laid out anew: the single space
  // before the colon after "b" is still there.
  EXPECT_EQ(t.web_fetch(url("/json")), "URL: " + url("/json") + "\n\n{ \"a\": 1, \"b\" : [2, 3] }");
  EXPECT_EQ(t.web_fetch(url("/long")), "URL: " + url("/long") + "\n\n" + std::string(12000, 'x') + "\u2026");
  // With the script dropped and the no-break space collapsed, no text is left. The fetch itself
  // succeeded, so the message differs from the failure sentence.
  EXPECT_EQ(t.web_fetch(url("/script-only")),
            "Fetched " + url("/script-only") +
                " but the page has no extractable text (it may require JavaScript). Use search_web to find the "
                "content instead.");
  // The route echoes three request headers, which pins what web_fetch sends.
  EXPECT_EQ(t.web_fetch(url("/ua")),
            "URL: " + url("/ua") +
                "\n\nMozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
                "Safari/537.36 | en-US,en;q=0.9,fa;q=0.8 | "
                "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
}

TEST_F(WebServer, AddressesOtherThanHttpAreRefusedBeforeAnyRequest) {
  for (const std::string u : {std::string("example.com/page"), "127.0.0.1:" + std::to_string(port) + "/json"})
    EXPECT_EQ(t.web_fetch(u), failure(u, "invalid address: relative URL without a base")) << u;
  for (const std::string u : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    std::string got = t.web_fetch(u);
    EXPECT_TRUE(got.starts_with("Could not fetch " + u + " over HTTP: invalid address: the scheme")) << got;
  }
}

TEST_F(WebServer, ByteLimitIsExactAndEnforcedWhileReading) {
  // The limit is 10,000,000 bytes, not 10 MiB. A body of exactly that size is accepted and then
  // cut to 12000 characters for the answer; one more byte is refused.
  std::string exact = t.web_fetch(url("/bytes/10000000"));
  EXPECT_EQ(exact, "URL: " + url("/bytes/10000000") + "\n\n" + std::string(12000, 'a') + "\u2026");
  EXPECT_EQ(t.web_fetch(url("/bytes/10000001")), failure(url("/bytes/10000001"), "Page exceeds the 10 MB fetch limit"));
  EXPECT_EQ(t.web_fetch(url("/endless")), failure(url("/endless"), "Page exceeds the 10 MB fetch limit"));
  // The client stopped reading near the limit: the server never got its 200 MB out.
  EXPECT_LT(streamed.load(), size_t(100) << 20);
}

TEST_F(WebServer, RedirectsFollowedUpToEight) {
  // /hop/8 needs exactly eight redirects to reach /hop/0, while /hop/9 would need a ninth.
  EXPECT_EQ(t.web_fetch(url("/hop/8")), "URL: " + url("/hop/8") + "\n\nlanded");
  std::string nine = t.web_fetch(url("/hop/9"));
  EXPECT_TRUE(nine.starts_with("Could not fetch " + url("/hop/9") + " over HTTP: ")) << nine;
  EXPECT_NE(nine.find("redirect"), std::string::npos) << nine;
}

TEST_F(WebServer, TheRunsAbortFlagCancelsAFetch) {
  // The flag has to be in place before the other thread starts, because that thread reads the
  // pointer without a lock.
  t.interrupt = std::make_shared<std::atomic<bool>>(false);
  auto answer = std::async(std::launch::async, [&] { return t.web_fetch(url("/hold")); });
  // Waiting for the handler's signal makes sure the request is under way, so the flag cancels a
  // running fetch and not one yet to begin.
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  t.interrupt->store(true);
  // Five seconds is less than the ten the handler may hold, so a fetch that ignored the flag would
  // still be waiting and fail the test.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), failure(url("/hold"), "request cancelled"));
}

TEST_F(WebServer, NativeCallAndAgentCodeGiveTheSameText) {
  // One shared copy of the fixture's tools serves both roads, so a difference in text can only
  // come from the roads themselves.
  auto handle = std::make_shared<tools::Tools>(t);
  std::string native = agent::dispatch::run_builtin(*handle, "web_fetch", {{"url", url("/json")}}).text;
  EXPECT_EQ(native, t.web_fetch(url("/json")));
  agent::host::HostContext hc;
  hc.tools = handle;
  auto host = agent::host::make_host_function(hc);
  auto code = host("web_fetch", {executor::value::Value::str(url("/json"))}, {});
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(code.value().as_str(), native);

  // Both roads give the same search text; the back ends sit on closed loopback ports here.
  for (const char* name : {"TOLVANE_SEARCH_BING_URL", "TOLVANE_SEARCH_DDG_URL", "TOLVANE_SEARCH_CONTEXT7_URL",
                           "TOLVANE_SEARCH_PARALLEL_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("TAVILY_API_KEY");
  // The variables set above hold for the whole process and outlast this test. One query is padded
  // and the later one is not, which must make no difference to the text.
  const std::string failed = agent::dispatch::run_builtin(*handle, "search_web", {{"query", "  tolvane  "}}).text;
  EXPECT_TRUE(failed.starts_with("Web search failed (bing-rss: bing-rss request failed: ")) << failed;
  EXPECT_TRUE(failed.ends_with("). Try a different query, or use web_fetch to read a page directly.")) << failed;
  auto searched = host("search_web", {executor::value::Value::str("tolvane")}, {});
  ASSERT_TRUE(searched.ok());
  // The client library's reasons carry how long each refused connection took ("after 0 ms").
  auto without_times = [](std::string text) {
    // Only the number is replaced: "after 0 ms" and "after 3 ms" both become "after N ms", and the
    // rest must still agree.
    static const std::regex took(R"(after [0-9]+ ms)");
    return std::regex_replace(text, took, "after N ms");
  };
  EXPECT_EQ(without_times(searched.value().as_str()), without_times(failed));
  EXPECT_EQ(t.search_web(" \t\n "), "Search query is empty.");
}

}  // namespace
