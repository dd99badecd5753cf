// The web search chain in real runs: loopback HTTP fakes for Tavily, Bing, DuckDuckGo and
// Parallel that log every request, and a node MCP server (streamable HTTP) for context7.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "browser/context7.hpp"
#include "browser/search.hpp"
#include "browser/search_backends.hpp"
#include "core/process.hpp"
#include "process_support.hpp"
#include "test_support.hpp"
#include "tools/tools.hpp"

namespace {

using namespace std::chrono_literals;

// One loopback service: answers each "METHOD path" with a canned status, type and body, and
// logs "METHOD target" plus the headers the test asks about.
class Fake {
 public:
  // The defaults let a test write {429, "slow down"} and get an HTML answer; the type is given
  // only where it matters.
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "text/html; charset=utf-8";
  };

  // Binding comes before the thread starts, so port_ is fixed by the time anyone asks for
  // origin(). The constructor then waits until the server runs, so the first request of a test
  // cannot come too early.
  Fake() {
    auto handle = [this](const httplib::Request& q, httplib::Response& r) {
      // Handlers run on the server's threads while the test calls answer(), log() and requests(),
      // so the one lock covers the script and both records.
      std::lock_guard g(mu_);
      // The log takes the target with its query, while the lookup below uses the bare path. "GET
      // /search?q=zero&format=rss" is therefore logged in full but answered by the entry "GET
      // /search", which Bing's feed and page requests share.
      log_.push_back(q.method + " " + q.target);
      requests_.push_back(q);
      auto it = answers_.find(q.method + " " + q.path);
      // A request nobody scripted gets a 404, but it is already in the log, so a test still sees
      // it.
      if (it == answers_.end()) {
        r.status = 404;
        return;
      }
      r.status = it->second.status;
      r.set_content(it->second.body, it->second.type.c_str());
    };
    srv_.Get(".*", handle);
    srv_.Post(".*", handle);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~Fake() {
    // stop() makes the listening call return. It has to precede join(), which would otherwise wait
    // forever, and the thread must be joined before its member is destroyed.
    srv_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A second call for the same key replaces the first, which lets a test change a service's
  // behaviour between two searches.
  void answer(const std::string& method_path, Answer a) {
    std::lock_guard g(mu_);
    answers_[method_path] = std::move(a);
  }
  std::vector<std::string> log() {
    std::lock_guard g(mu_);
    return log_;
  }
  // Whole requests, for checks on headers, bodies and form fields that the short log does not
  // hold.
  std::vector<httplib::Request> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> log_;
  std::vector<httplib::Request> requests_;
};

std::string page(const std::string& name) {
  return testing_support::read_file(std::string(TOLVANE_TEST_DATA) + "/search_pages/" + name);
}

// The context7 stand-in: node with the MCP SDK, logging sessions and tool calls to a file.
class Context7Server {
 public:
  // Starts node and blocks until the child has printed its first line, which carries the port. Any
  // failure on the way throws, so a test never runs against a server that is not there.
  explicit Context7Server(const std::filesystem::path& dir) : log_path_(dir / "context7.log") {
    core::process::Options o;
    o.argv = {"node", std::string(TOLVANE_TEST_DATA) + "/context7_server.js", log_path_.string()};
    o.env_set = {{"NODE_PATH", CONTEXT7_NODE_MODULES}};
    o.err = core::process::Stdio::Null;
    auto c = core::process::spawn(o);
    if (!c.ok()) throw std::runtime_error(c.error().message);
    child_ = std::move(c).value();
    std::string out;
    char buf[256];
    // A pipe read may deliver only part of a line, so the chunks are collected until a newline
    // shows up.
    while (out.find('\n') == std::string::npos) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      // Each wait for output is limited to ten seconds; a timeout and a poll error both end here.
      if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("the context7 stand-in did not start");
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      // Zero means that the child closed its output, which it does when it exits before announcing
      // a port.
      if (n <= 0) throw std::runtime_error("the context7 stand-in ended");
      out.append(buf, static_cast<size_t>(n));
    }
    // The number after the first space is the port, and stoi stops at the newline: "listening
    // 40123" gives 40123. Without a space, npos + 1 wraps to 0 and the whole line is parsed.
    port_ = std::stoi(out.substr(out.find(' ') + 1));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    // The file is read afresh on each call, and a file that does not exist yet counts as an empty
    // log.
    std::string text = std::filesystem::exists(log_path_) ? testing_support::read_file(log_path_) : "";
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
  // Counts sessions, not searches: one "connect" line may be followed by many "call" lines. The
  // tests use this to tell a reused connection from a new one.
  size_t connects() const {
    size_t n = 0;
    for (const auto& l : log()) n += l.starts_with("connect");
    return n;
  }

 private:
  std::filesystem::path log_path_;
  core::process::Child child_;
  int port_ = 0;
};

class SearchChain : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ::unsetenv("TAVILY_API_KEY");
    ::unsetenv("CONTEXT7_API_KEY");
    // The base SetUp must have run by now, because the server's log goes into the directory named
    // by TOLVANE_DATA_DIR.
    context7 = std::make_unique<Context7Server>(std::filesystem::path(std::getenv("TOLVANE_DATA_DIR")));
    ::setenv("TOLVANE_SEARCH_TAVILY_URL", tavily.origin().c_str(), 1);
    ::setenv("TOLVANE_SEARCH_BING_URL", (bing.origin() + "/").c_str(), 1);
    ::setenv("TOLVANE_SEARCH_DDG_URL", ddg.origin().c_str(), 1);
    ::setenv("TOLVANE_SEARCH_CONTEXT7_URL", context7->origin().c_str(), 1);
    ::setenv("TOLVANE_SEARCH_PARALLEL_URL", parallel.origin().c_str(), 1);
    // With a manual clock the connection's age and the call timeout move only when a test advances
    // them, so minutes pass without waiting.
    browser::context7_cache().use_clock(clock);
    // Every back end fails unless a test says otherwise.
    bing.answer("GET /search", {429, "slow down"});
    // The challenge page arrives with status 200, so this failure rests on the parser finding no
    // hits, not on the status.
    ddg.answer("POST /lite/", {200, page("ddg_challenge.html")});
    // Likewise a successful status, with an event whose data holds no result.
    parallel.answer("POST /mcp", {200, "event: message\ndata: {}\n\n", "text/event-stream"});
  }

  // Gives the finished text of the tool, while browser::search gives the structured outcome. Tests
  // use whichever form shows what they check.
  std::string search_web(const std::string& q) { return tools.search_web(q); }

  // The fakes start listening when the fixture is constructed, so their origins are known before
  // SetUp exports them.
  Fake tavily, bing, ddg, parallel;
  std::unique_ptr<Context7Server> context7;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  tools::Tools tools{tools::ToolContext{}, nullptr, nullptr, "s", "m"};
};

TEST_F(SearchChain, WithoutAKeyFiveBackEndsFailInOrder) {
  // Replaces the default 429, so both Bing back ends report unreadable content instead of a
  // refused request.
  bing.answer("GET /search", {200, "<html><body>changed markup</body></html>"});
  const std::string failed = search_web("zero");
  EXPECT_EQ(failed,
            "Web search failed (bing-rss: bing-rss returned HTTP 200 with no parseable results; bing-html: bing-html "
            "returned HTTP 200 with no parseable results; ddg-lite: ddg-lite returned HTTP 200 with no parseable "
            "results; context7: context7: no matching library with documentation; parallel: parallel returned HTTP "
            "200 with no parseable results). Try a different query, or use web_fetch to read a page directly.");
  // Without a key Tavily is passed over in silence: no request is made and the failure text does
  // not name it.
  EXPECT_TRUE(tavily.log().empty());
  EXPECT_EQ(bing.log(), (std::vector<std::string>{"GET /search?q=zero&format=rss", "GET /search?q=zero"}));

  // A blank query never reaches context7 (no session, no lock) but still goes to the pages.
  ::setenv("TAVILY_API_KEY", "   ", 1);
  // The key set above holds only spaces and counts as no key, so the message starts with bing-rss
  // and not with tavily.
  auto blank = browser::search("   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().message.starts_with("bing-rss: bing-rss returned HTTP 200 with no parseable results; "));
  EXPECT_NE(blank.error().message.find("; context7: context7: empty query; parallel: "), std::string::npos);
  // Index 2 is the third Bing request, as the "zero" search made two. Each space is sent as %20.
  EXPECT_EQ(bing.log().at(2), "GET /search?q=%20%20%20&format=rss");
  EXPECT_EQ(ddg.requests().at(1).get_param_value("q"), "   ");
  EXPECT_EQ(context7->connects(), 1u);  // only the "zero" search connected
}

TEST_F(SearchChain, FirstBackEndWithHitsWinsAndQueriesAreEncoded) {
  // One answer refuses both Bing requests, since feed and page share the path.
  bing.answer("GET /search", {403, "blocked"});
  ddg.answer("POST /lite/", {200, page("ddg_lite.html")});
  auto found = browser::search("a b&c");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->engine, "ddg-lite");
  EXPECT_EQ(found->url, ddg.origin() + "/lite/");
  // The sponsored duckduckgo.com link counts as a hit here: the own-domain test follows the
  // configured host (127.0.0.1).
  EXPECT_EQ(found->results.size(), 4u);
  // The ampersand becomes %26; sent bare it would end the q parameter after "a b".
  EXPECT_EQ(bing.log(), (std::vector<std::string>{"GET /search?q=a%20b%26c&format=rss", "GET /search?q=a%20b%26c"}));
  // Index 0 is the feed request and index 1 the page request, and each carries headers suited to
  // its kind.
  auto reqs = bing.requests();
  EXPECT_EQ(reqs[0].get_header_value("Accept"), "application/rss+xml, application/xml, text/xml, */*");
  EXPECT_EQ(reqs[1].get_header_value("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(reqs[1].get_header_value("User-Agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36");
  EXPECT_EQ(ddg.requests().at(0).get_param_value("q"), "a b&c");
  // context7 comes after ddg-lite in the chain, so a hit there means no session is opened.
  EXPECT_EQ(context7->connects(), 0u);

  // The feed refused, the page answers: no trace of the first failure, later back ends untouched.
  bing.answer("GET /search", {200, page("bing_page.html")});
  const std::string text = search_web("a b&c");
  EXPECT_TRUE(text.starts_with("Search results for \"a b&c\" (engine: bing-html, 5 of 5):\n1. Example & Co\n")) << text;
  // Still the one request from the first search.
  EXPECT_EQ(ddg.log().size(), 1u);
}

TEST_F(SearchChain, TavilyRunsWithAKeyAndSendsItUntrimmed) {
  ::setenv("TAVILY_API_KEY", " key with spaces ", 1);
  // The status is 500 but the body holds a usable result, and the hit counts: the content decides,
  // not the status.
  tavily.answer("POST /search", {500, R"({"results":[{"title":"T","url":"https://t.example/","content":"c"}]})",
                                 "application/json"});
  auto found = browser::search("q");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->engine, "tavily");
  EXPECT_EQ(found->url, tavily.origin() + "/search");
  // The spaces around the key survive. Trimming serves only to tell whether a key is present, and
  // the value itself goes out unchanged.
  EXPECT_EQ(tavily.requests().at(0).body,
            R"({"api_key":" key with spaces ","query":"q","max_results":10,"include_answer":false})");
  EXPECT_TRUE(bing.log().empty());

  // Now the body has no results, so the chain moves on and Tavily leads the list of failures with
  // its status.
  tavily.answer("POST /search", {401, R"({"detail":{"error":"Unauthorized"}})", "application/json"});
  auto failed = browser::search("q");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with(
      "tavily: tavily returned HTTP 401 with no parseable results; bing-rss: bing-rss returned HTTP 429; "))
      << failed.error().message;
}

TEST_F(SearchChain, ParallelIsTheLastResort) {
  // The hits sit in a JSON text inside the JSON answer, hence the doubled escaping. The two
  // excerpts are joined by a space into the snippet "a b".
  parallel.answer("POST /mcp",
                  {200,
                   R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"results\":[{\"title\":\"P\",\"url\":\"https://p.example/\",\"excerpts\":[\"a\",\"b\"]}]}"}]}})",
                   "application/json"});
  auto found = browser::search("zero");  // context7 knows no library for it
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->engine, "parallel");
  EXPECT_EQ(found->results.at(0).snippet, "a b");
  auto req = parallel.requests().at(0);
  EXPECT_EQ(req.get_header_value("User-Agent"), "vazovavi/1.0.0");
  EXPECT_EQ(req.get_header_value("Accept"), "application/json, text/event-stream");
  // The query is sent twice, as the objective and as the only entry of search_queries.
  EXPECT_EQ(req.body,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search","arguments":{"objective":"zero","search_queries":["zero"]}}})");
}

TEST_F(SearchChain, Context7KeepsOneConnectionForFiveMinutes) {
  ::setenv("CONTEXT7_API_KEY", "  secret-token  ", 1);
  // Unlike Tavily's key, this one is trimmed: the log below shows "Bearer secret-token" without
  // the spaces.
  auto found = browser::search("react hooks");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->engine, "context7");
  EXPECT_EQ(found->url, context7->origin() + "/mcp");
  ASSERT_EQ(found->results.size(), 6u);
  EXPECT_EQ(found->results[0].title, "Hook 1 \u2014 React");
  EXPECT_EQ(found->results[0].url, "https://react.dev/hook/1");
  // One connect and two calls: the query first serves as the library name, then the id that was
  // found is used to fetch the documentation.
  auto log = context7->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "connect auth=Bearer secret-token");
  EXPECT_EQ(log[1], R"(call resolve-library-id {"libraryName":"react hooks","query":"react hooks"})");
  EXPECT_EQ(log[2], R"(call query-docs {"libraryId":"/facebook/react","query":"react hooks"})");

  clock->advance(10s);
  ASSERT_TRUE(browser::search("react hooks").ok());
  EXPECT_EQ(context7->connects(), 1u);
  clock->advance(289s);  // 299 s after connecting: still reused
  ASSERT_TRUE(browser::search("react hooks").ok());
  EXPECT_EQ(context7->connects(), 1u);
  // Age counts from the connect, not from the last use. The connection was used only 2 s ago, yet
  // at 301 s it has passed the 300 s limit and is replaced.
  clock->advance(2s);  // 301 s
  ASSERT_TRUE(browser::search("react hooks").ok());
  EXPECT_EQ(context7->connects(), 2u);
}

TEST_F(SearchChain, Context7DropsTheConnectionAfterAFailedCall) {
  // No library: the connection stays.
  ASSERT_FALSE(browser::search("zero").ok());
  // Finding no library is a proper answer, not a failed call, so the second search reuses the
  // session.
  ASSERT_FALSE(browser::search("zero").ok());
  EXPECT_EQ(context7->connects(), 1u);

  // Here the tool itself reports an error. Its text is cut to 200 characters plus an ellipsis in
  // the message, and the connection is given up, as the next search shows by connecting again.
  auto flagged = browser::search("flagged");
  ASSERT_FALSE(flagged.ok());
  EXPECT_NE(flagged.error().message.find("; context7: context7: resolve-library-id error: " + std::string(200, 'x') +
                                         "\u2026; parallel: "),
            std::string::npos)
      << flagged.error().message;
  ASSERT_TRUE(browser::search("react hooks").ok());
  EXPECT_EQ(context7->connects(), 2u);

  // A call that outlives its 20 seconds is abandoned and the next search connects again.
  std::optional<core::Result<browser::SearchOutcome>> slow;
  // The search blocks until the clock moves, so it needs its own thread. The wait below makes sure
  // it is already sleeping on the clock before time is advanced.
  std::thread t([&] { slow = browser::search("slow"); });
  while (clock->waiters() == 0) std::this_thread::sleep_for(1ms);
  clock->advance(19s);
  // A short real pause gives the search a chance to end too early, which the next check would
  // catch.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(slow.has_value());
  // 19 s + 1 s reaches the limit of 20 s. Joining before `slow` is read again makes sure that its
  // value is complete.
  clock->advance(1s);
  t.join();
  ASSERT_FALSE(slow->ok());
  EXPECT_NE(slow->error().message.find("; context7: context7: resolve-library-id timed out; "), std::string::npos)
      << slow->error().message;
  ASSERT_TRUE(browser::search("react hooks").ok());
  EXPECT_EQ(context7->connects(), 3u);
}

TEST_F(SearchChain, Context7ConnectFailureNamesTheCause) {
  const uint16_t closed = testing_support::free_port();
  ::setenv("TOLVANE_SEARCH_CONTEXT7_URL", ("http://127.0.0.1:" + std::to_string(closed)).c_str(), 1);
  auto failed = browser::search("react hooks");
  ASSERT_FALSE(failed.ok());
  // Only the fixed prefix is compared; the cause that follows it is left open. The failure stays
  // one entry in the chain's message and does not end the chain.
  EXPECT_NE(failed.error().message.find("; context7: context7: MCP connect failed: "), std::string::npos)
      << failed.error().message;
}

TEST(SearchSettingsTest, OwnDomainOfTheLitePage) {
  browser::SearchSettings s;
  EXPECT_EQ(s.ddg_own_domain(), "duckduckgo.com");
  s.ddg_origin = "http://127.0.0.1:8080";
  EXPECT_EQ(s.ddg_own_domain(), "127.0.0.1");
  s.ddg_origin = "https://search.example";
  EXPECT_EQ(s.ddg_own_domain(), "search.example");
}

}  // namespace
