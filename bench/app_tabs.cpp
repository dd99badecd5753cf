// The application tab list at size: GET /api/tabs over a real loopback server with 1,000
// tabs of which 200 sit in standalone windows (latency percentiles as counters), and the
// mirroring of 100 engine pages into that list.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <thread>

#include "api/http/serve.hpp"
#include "api/state.hpp"
#include "api/tabs/tabs.hpp"
#include "app_state/app_state.hpp"
#include "browser/app_tabs.hpp"
#include "browser_agent/adapter.hpp"
#include "core/tempfile.hpp"
#include "tools/tools.hpp"

namespace {

struct Window : app_windows::WindowHandle {
  std::optional<bool> is_visible() override { return true; }
  void show() override {}
  void request_close() override {}
};
// Every window request yields a new inert Window and succeeds, so open_window in the fixture needs
// no real window system.
struct Desktop : app_windows::AppHandle {
  core::Result<std::shared_ptr<app_windows::WindowHandle>> build_tab_window(const std::string&, const std::string&,
                                                                          const std::string&) override {
    return std::shared_ptr<app_windows::WindowHandle>(std::make_shared<Window>());
  }
  std::string tab_address(const std::string& p) const override { return "tolvane://localhost" + p; }
};

// An engine whose only answer that matters is its list of pages.
struct Pages : browser_agent::adapter::BrowserBackend {
  using R = browser_agent::adapter::TextResult;
  // BM_SyncBrowserTabs refills this before each sync. list_tabs_structured copies it into its
  // result, so the rows can be cleared and rebuilt without touching a list handed out earlier.
  std::vector<browser_agent::adapter::BackendTab> rows;
  int round = 0;
  R ok() { return std::string("ok"); }
  R navigate(const std::string&, bool) override { return ok(); }
  R snapshot() override { return ok(); }
  R read() override { return ok(); }
  R click(const std::string&) override { return ok(); }
  R fill(const std::string&, const std::string&) override { return ok(); }
  R type_text(const std::string&, const std::string&) override { return ok(); }
  R press(const std::string&) override { return ok(); }
  R scroll(const std::optional<std::string>&, const std::optional<std::string>&, std::optional<int64_t>) override {
    return ok();
  }
  R eval_js(const std::string&) override { return ok(); }
  R back() override { return ok(); }
  R forward() override { return ok(); }
  R reload() override { return ok(); }
  R close() override { return ok(); }
  R screenshot(const std::optional<std::string>&) override { return ok(); }
  R dropdown_options(uint64_t) override { return ok(); }
  R select_dropdown(uint64_t, const std::string&) override { return ok(); }
  R find_text(const std::string&) override { return ok(); }
  R find_elements(const std::string&) override { return ok(); }
  R list_tabs() override { return ok(); }
  core::Result<std::vector<browser_agent::adapter::BackendTab>> list_tabs_structured() override { return rows; }
  std::optional<browser_agent::adapter::BackendTab> active_page_info() override { return std::nullopt; }
  R tab_new(const std::string&) override { return ok(); }
  R tab_switch(const std::string&) override { return ok(); }
  R tab_close(const std::string&) override { return ok(); }
  R tab_read(const std::string&) override { return ok(); }
  R close_active_tab() override { return ok(); }
  core::Status show_window() override { return {}; }
  core::Status park_window() override { return {}; }
  std::string tab_context() override { return ""; }
  std::string current_url() const override { return ""; }
  browser_agent::adapter::Capabilities capabilities() const override { return 0; }
};

// Ids run from tab0 to tab999, and ThousandTabs relies on that pattern when it opens windows by
// id. Each tab carries 400 bytes of text and the same again as markdown, so the list holds 800,000
// bytes of content before titles, URLs and JSON overhead.
browser::AppTabs thousand_tabs() {
  browser::AppTabs l;
  for (int i = 0; i < 1000; ++i) {
    browser::Tab t;
    t.id = "tab" + std::to_string(i);
    t.title = "Document number " + std::to_string(i);
    t.app = "document";
    t.kind = "markdown";
    t.url = "/home/user/docs/" + t.id + ".md";
    t.text = std::string(400, 'x');
    t.markdown = t.text;
    t.status = "ready";
    t.created_at = "2026-01-01T00:00:00+00:00";
    t.updated_at = t.created_at;
    l.tabs.push_back(std::move(t));
  }
  l.active = "tab0";
  return l;
}

// A keep-alive HTTP/1.1 client that reads each answer straight into one buffer it keeps
// between requests, with large reads: the time measured is the server's, not the time a
// client spends growing a string or reading sixteen kilobytes at a time.
class ListingClient {
 public:
  // No connection is made here; the first get opens it, and later calls reuse it while it stays
  // open.
  explicit ListingClient(uint16_t port) : port_(port) {}
  ~ListingClient() { disconnect(); }

  struct Answer {
    int status = 0;  // 0: no whole answer
    size_t body_bytes = 0;
  };

  // Sends one request, reads until the blank line that ends the head, then reads exactly
  // Content-Length more bytes. Any failure goes through fail, which drops the connection and
  // returns status 0, so the following call starts on a new socket rather than in the middle of an
  // old answer.
  Answer get(const std::string& path) {
    if (fd_ < 0 && !connect()) return {};
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    // A short send counts as failure instead of being continued. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where SIGPIPE would end the process.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return fail();
    size_t have = 0;
    size_t head_end = std::string_view::npos;
    while (head_end == std::string_view::npos) {
      if (!read_more(have)) return fail();
      // The search restarts at the beginning of the buffer after each read because the four-byte
      // marker may be split across two reads.
      head_end = std::string_view(buf_.data(), have).find("\r\n\r\n");
    }
    std::string_view head(buf_.data(), head_end + 4);
    Answer a;
    // The code starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    if (head.size() > 12) a.status = std::atoi(head.data() + 9);
    size_t length = 0;
    // A copy, not a view: the resize below may move the buffer and leave head dangling, while the
    // connection header is still looked up after the body has been read.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The 17 skipped characters are the line break (2) and "content-length:" (15); strtoul passes
    // over the space that follows. Without the header the length stays 0 and the answer is taken
    // to end with its head.
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
    const size_t total = head.size() + length;
    // Growing once to the full size lets the body arrive without further resizing. The buffer is
    // not shrunk afterwards, so later answers of the same size need no allocation here.
    if (buf_.size() < total) buf_.resize(total);
    while (have < total) {
      if (!read_more(have)) return fail();
    }
    if (have != total) return fail();  // one request at a time: nothing may follow the answer
    a.body_bytes = length;
    if (lower.find("\r\nconnection: close") != std::string::npos) disconnect();
    return a;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Receives give up after five seconds, which read_more reports as a failure, so a stalled
    // server cannot hang the benchmark.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      disconnect();
      return false;
    }
    return true;
  }
  // May be called repeatedly: fd_ becomes -1 after the close, which also tells get to connect
  // again.
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Answer fail() {
    disconnect();
    return {};
  }
  // Reads what has arrived into the free end of the buffer (grown when full).
  bool read_more(size_t& have) {
    // An empty buffer starts at 65,536 bytes and then doubles to 131,072, 262,144 and so on.
    if (have == buf_.size()) buf_.resize(std::max<size_t>(64 * 1024, buf_.size() * 2));
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
    } while (n < 0 && errno == EINTR);
    // Zero means the server closed the connection and a negative value means an error or timeout;
    // either way the answer is incomplete.
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  std::vector<char> buf_;
};

// Takes its own copy to sort and picks the nearest rank. With 300 samples, p = 0.50 gives index
// 150 (149.5 + 0.5) and p = 0.99 gives index 296 (296.01 + 0.5, truncated). An empty vector gives
// 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// A state in a fresh folder holding a thousand tabs, every fifth one in a window of its own.
struct ThousandTabs {
  ThousandTabs() : dir(core::TempDir::create("tolvane-bench-").value()), app(app_state::AppState::new_in_dir(dir.path())) {
    // The tabs go in before the windows are opened, since open_window names them by id, and the
    // Desktop is registered first because it is what builds the windows.
    app->app_tabs.set(thousand_tabs());
    app->app_windows->register_app(std::make_shared<Desktop>());
    for (int i = 0; i < 1000; i += 5) (void)app->app_windows->open_window("tab" + std::to_string(i), "t");
  }
  // Declared before app so that it is constructed first, as app needs its path, and destroyed
  // after this struct's reference to app is released.
  core::TempDir dir;
  std::shared_ptr<app_state::AppState> app;
};

void BM_ListAppTabs(benchmark::State& state) {
  ThousandTabs fixture;
  auto st = api::ApiState::make(fixture.app);
  api::ServeConfig cfg;
  // Port 0 lets the system choose a free port; the client asks the server for the real one.
  cfg.port = 0;
  auto server = api::start_server(st, cfg);
  if (!server.ok()) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  // serve occupies this thread until stop is called at the end, after which the join returns. A
  // std::thread still joinable at destruction would terminate the program.
  std::thread serving([&] { (void)(*server)->serve(); });
  ListingClient client((*server)->port());
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.get("/api/tabs");
    // The clock stops before the status check, so the sample covers sending the request and
    // receiving the whole body, plus the connection setup in the first round.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes = r.body_bytes;
    if (r.status != 200) {
      state.SkipWithError("GET /api/tabs failed");
      break;
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  (*server)->stop();
  serving.join();
}
BENCHMARK(BM_ListAppTabs)->Unit(benchmark::kMillisecond)->Iterations(300);

// The same listing without the network: the handler's copy, placements and JSON text.
void BM_ListAppTabsHandler(benchmark::State& state) {
  ThousandTabs fixture;
  auto st = api::ApiState::make(fixture.app);
  api::Request req;
  for (auto _ : state) benchmark::DoNotOptimize(api::tabs::list_app_tabs(st, req).body.size());
}
BENCHMARK(BM_ListAppTabsHandler)->Unit(benchmark::kMillisecond);

// 100 engine pages into the 1,000-tab list: each round renames every page, so each sync
// updates 100 tabs, saves the whole list and queues 100 announcements.
void BM_SyncBrowserTabs(benchmark::State& state) {
  auto dir = core::TempDir::create("tolvane-bench-");
  auto app = app_state::AppState::new_in_dir(dir->path());
  app->app_tabs.set(thousand_tabs());
  auto engine = std::make_shared<Pages>();
  app->browser_engine.set(std::make_shared<browser_agent::adapter::TauriBrowserAdapter>(
      browser_agent::adapter::TauriBrowserAdapter{engine, true}));
  tools::Tools t(tools::ToolContext{}, nullptr, app, "s", "m");
  int round = 0;
  for (auto _ : state) {
    // Rebuilding the rows is part of the timed loop. Ids and URLs repeat from round to round while
    // the title changes, for example "Page 7 r0" and then "Page 7 r1", so a sync finds the same
    // pages with new names.
    engine->rows.clear();
    for (int i = 0; i < 100; ++i)
      engine->rows.push_back({std::to_string(i), "Page " + std::to_string(i) + " r" + std::to_string(round),
                              "https://site.test/" + std::to_string(i), i == 0});
    ++round;
    t.sync_browser_tabs();
  }
  // One item is one page, so the reported rate is pages synced per second, not syncs.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SyncBrowserTabs)->Unit(benchmark::kMillisecond);

}  // namespace
