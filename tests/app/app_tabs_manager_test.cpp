// The application tab routes of a real `tolvane manager`: closing and activating under both
// paths with the global event stream read alongside, opening pages from a loopback server
// and documents from disk, undocking without a desktop, and the page-body cap seen in the
// manager's own memory.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "browser/app_tabs.hpp"
#include "manager_fixture.hpp"

namespace {

using Json = core::json::Json;
namespace fs = std::filesystem;

struct Frame {
  std::string type;
  Json data;
};

class AppTabsManagerTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    pages_.Get("/two-line", [this](const httplib::Request&, httplib::Response& r) {
      ++fetched_;
      r.set_content("<title>Tom   &amp;\n  Jerry</title><p>Hi</p>", "text/html");
    });
    pages_.Get("/long", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<p>" + std::string(12001, 'x') + "</p>", "text/html");
    });
    pages_.Get("/endless", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        std::string mb = "<title>Endless</title>" + std::string(1 << 20, 'z');
        // Up to 400 MB: far beyond what the kernel's socket buffers (up to tens of MB on
        // loopback) take in after the reader stops, so a reader that never stops shows.
        while (streamed_ < (size_t(400) << 20)) {
          if (!sink.write(mb.data(), mb.size())) return false;
          streamed_ += mb.size();
        }
        sink.done();
        return true;
      });
    });
    page_port_ = pages_.bind_to_any_port("127.0.0.1");
    page_thread_ = std::thread([this] { pages_.listen_after_bind(); });
    while (!pages_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    if (events_ >= 0) ::close(events_);
    pages_.stop();
    page_thread_.join();
    ManagerWithFakeTest::TearDown();
  }
  std::string page(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(page_port_) + path; }

  void open_events() {
    events_ = test_client::open_stream(port_, "/api/events");
    ASSERT_GE(events_, 0);
  }
  // The app-tab frames read so far, reading on until one carries `until` (or time runs out),
  // then for a short while longer so that a stray frame would be seen too.
  std::vector<Frame> frames(const std::string& until) {
    raw_ += read_until(events_, until, 10);
    raw_ += read_until(events_, "\x01never\x01", 1);
    std::vector<Frame> out;
    for (size_t at = raw_.find("data: "); at != std::string::npos; at = raw_.find("data: ", at + 1)) {
      size_t nl = raw_.find("\nevent: ", at);
      size_t end = raw_.find("\n\n", at);
      if (nl == std::string::npos || end == std::string::npos || nl > end) continue;
      std::string type = raw_.substr(nl + 8, end - nl - 8);
      if (!type.starts_with("apptab.")) continue;
      auto data = core::json::parse(raw_.substr(at + 6, nl - at - 6));
      out.push_back({type, data ? *data : Json()});
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<Frame>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs)
      out.push_back(f.type + " " + (f.data.contains("tab_id") ? f.data["tab_id"].get<std::string>()
                                                              : f.data["tab"]["id"].get<std::string>()));
    return out;
  }
  void write_tabs(std::vector<std::string> ids, std::optional<std::string> active) {
    browser::AppTabs l;
    for (const auto& id : ids) {
      browser::Tab t;
      t.id = id;
      t.title = "T" + id;
      t.app = "document";
      t.kind = "markdown";
      t.status = "ready";
      l.tabs.push_back(t);
    }
    l.active = std::move(active);
    browser::save_app_tabs(dir(), l);
  }
  long peak_rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(manager_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
  }

  httplib::Server pages_;
  std::thread page_thread_;
  int page_port_ = 0;
  std::atomic<int> fetched_{0};
  std::atomic<size_t> streamed_{0};
  int events_ = -1;
  std::string raw_;
};

class CloseAndActivate : public AppTabsManagerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CloseAndActivate, OneTableForBothPaths) {
  const std::string base = GetParam();
  write_tabs({"D1", "D2", "D3"}, "ghost");
  start_manager();
  open_events();
  struct Step {
    const char* name;
    std::string method, path;
    long status;
    std::string body;
  };
  const Step steps[] = {
      {"close an unknown id that active still names", "DELETE", base + "ghost", 200, R"({"ok":true})"},
      {"activate an unknown id", "POST", base + "nope/activate", 404, R"({"error":"Tab not found"})"},
      {"activate", "POST", base + "D2/activate", 200, R"({"ok":true})"},
      {"close the active tab", "DELETE", base + "D2", 200, R"({"ok":true})"},
      {"web-7 not in the list", "DELETE", base + "web-7", 200, R"({"ok":true})"},
  };
  for (const auto& s : steps) {
    auto r = send(s.method, s.path, std::nullopt, s.status);
    EXPECT_EQ(r.body, s.body) << s.name;
  }
  auto got = frames("\"tab_id\":\"D3\"");
  EXPECT_EQ(names(got), (std::vector<std::string>{"apptab.activated ghost", "apptab.activated D2", "apptab.closed D2",
                                                  "apptab.activated D3"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].data["tab"]["title"], "TD2");
  EXPECT_EQ(got[2].data["tab"].size(), 13u);
  Json listed = call("GET", "/api/tabs");
  EXPECT_EQ(listed["active"], "D3");
  EXPECT_EQ(listed["placements"], (Json{{"D1", "strip"}, {"D3", "strip"}}));
  EXPECT_EQ(browser::load_app_tabs(dir()).tabs.size(), 2u);

  // Undocking in the manager: the desktop-only text, and the shown tab cleared all the same.
  auto undock = send("POST", "/api/tabs/D3/undock", std::nullopt, 500);
  EXPECT_EQ(undock.body,
            R"({"error":"Standalone windows are only available in the desktop app (start tolvane normally, not in web mode)."})");
  EXPECT_EQ(call("GET", "/api/tabs")["active"], nullptr);
  EXPECT_EQ(browser::load_app_tabs(dir()).active, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Paths, CloseAndActivate, ::testing::Values("/api/tabs/", "/api/sessions/any-session/tabs/"));

TEST_F(AppTabsManagerTest, OpeningPagesAndDocuments) {
  testing_support::write_file(dir() / "PAGE.HTML", "<title>x</title><p>Local &amp; page</p>");
  testing_support::write_file(dir() / "notes.md", "# Notes\n");
  start_manager();
  open_events();
  auto open = [&](const Json& body) { return call("POST", "/api/tabs", body); };

  Json empty = open(Json::object());
  EXPECT_EQ(empty["is_new"], true);
  EXPECT_EQ(empty["tab"]["app"], "browser");
  EXPECT_EQ(empty["tab"]["kind"], "url");
  EXPECT_EQ(empty["tab"]["title"], "");
  EXPECT_EQ(empty["tab"]["text"], "");

  Json cased = open(Json{{"app", "Document"}, {"url", page("/two-line")}});
  EXPECT_EQ(cased["tab"]["kind"], "url");
  EXPECT_EQ(cased["tab"]["title"], "Tom & Jerry");
  EXPECT_EQ(cased["tab"]["text"], "Tom & Jerry Hi");
  const int fetches = fetched_;
  Json upper = open(Json{{"url", page("/two-line")}, {"kind", "URL"}});
  EXPECT_EQ(fetched_, fetches);
  EXPECT_EQ(upper["tab"]["title"], page("/two-line"));
  EXPECT_EQ(open(Json{{"url", page("/long")}})["tab"]["text"], std::string(12000, 'x') + "…");

  // A document while a docked tab is shown opens behind it; an HTML file is a browser tab
  // and comes to the front.
  const std::string shown = call("GET", "/api/tabs")["active"];
  Json md = open(Json{{"app", "document"}, {"path", (dir() / "notes.md").string()}});
  EXPECT_EQ(md["tab"]["markdown"], "# Notes\n");
  EXPECT_EQ(call("GET", "/api/tabs")["active"], shown);
  Json html = open(Json{{"app", "document"}, {"url", (dir() / "PAGE.HTML").string()}});
  EXPECT_EQ(html["tab"]["app"], "browser");
  EXPECT_EQ(html["tab"]["kind"], "html");
  EXPECT_EQ(call("GET", "/api/tabs")["active"], html["tab"]["id"]);
  auto seen = frames(html["tab"]["id"].get<std::string>());
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[4].data["focus"], false);
  EXPECT_EQ(seen[5].data["focus"], true);

  // Only web pages are fetched: a local file's address is kept as text, its content is not.
  Json local = open(Json{{"url", "file:///etc/hostname"}});
  EXPECT_EQ(local["tab"]["text"], "file:///etc/hostname");
  EXPECT_EQ(local["tab"]["title"], "file:///etc/hostname");

  // A 400 MB answer: reading stops at 10,000,000 bytes and keeps what arrived.
  const long before = peak_rss_kb();
  Json endless = open(Json{{"url", page("/endless")}});
  EXPECT_EQ(endless["tab"]["title"], "Endless");
  EXPECT_LT(streamed_.load(), size_t(200) << 20);
  EXPECT_LT(peak_rss_kb() - before, 120 * 1024 * testing_support::kMemoryScale) << "peak resident memory grew too much";

  auto bad = send("POST", "/api/tabs", Json{{"app", "document"}, {"path", "/no/such.md"}}, 400);
  EXPECT_EQ(bad.body, R"({"error":"Document not found: /no/such.md"})");
}

}  // namespace
