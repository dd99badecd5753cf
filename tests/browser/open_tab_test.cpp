// Opening a page or a file as an application tab: the page snapshot from a loopback server
// (titles, text, the body cap, non-web addresses) and documents read or converted from disk.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "browser/open_tab.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Peak resident memory of this process, in kB.
long peak_rss_kb() {
  // VmHWM is the highest resident size so far and does not fall when memory is freed. A test
  // therefore compares a reading before with one after, and memory used earlier in the process can
  // hide part of a later rise.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  // Without this entry both readings are 0, and a comparison of the two passes without measuring
  // anything.
  return 0;
}

// The server runs in its own thread for the length of one test. Each route stands for one kind of
// page the snapshot has to cope with, and the handlers run in the server's threads, not in the
// test's.
class PageServer : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The title tag is in capitals, carries an attribute, holds an entity and spans two lines. It
    // has to come out as "Tom & Jerry".
    srv.Get("/two-line", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><head><TITLE lang=en>Tom   &amp;\n   Jerry</TITLE></head><body><p>Hi</p></body></html>",
                    "text/html");
    });
    // One character more than the text limit, the smallest page that gets cut.
    srv.Get("/long", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<p>" + std::string(12001, 'x') + "</p>", "text/html");
    });
    srv.Get("/hidden", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<script>a()</script><STYLE>p{}</STYLE><noscript>n</noscript>", "text/html");
    });
    // An error status does not discard the body: its text is used, and the missing title falls
    // back to the address.
    srv.Get("/notitle", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content("<p>error page</p>", "text/html");
    });
    // Four single bytes that are not valid UTF-8, readable only through the charset named in the
    // header.
    srv.Get("/persian", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<title>\xD3\xE1\xC7\xE3</title>", "text/html; charset=windows-1256");
    });
    srv.Get("/to-file", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "file:///etc/hostname");
    });
    // Sends data until the client closes the connection. The failed write then ends the provider,
    // and only completed writes are counted.
    srv.Get("/endless", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        // The title comes first, so it lies well within the part that is read before the cap.
        std::string mb = "<title>Endless</title>" + std::string(1 << 20, 'z');
        for (;;) {
          if (!sink.write(mb.data(), mb.size())) return false;
          streamed += mb.size();
        }
      });
    });
    // The port is bound before the thread starts, so it is known and accepts connections by the
    // time a URL is built.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    srv.stop();
    // stop makes the listening call return. The thread has to be joined before the fixture is
    // destroyed, since destroying a joinable thread ends the program.
    thread.join();
    DataDirTest::TearDown();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // A failure is recorded and an empty tab returned, so the remaining cases still run.
  browser::Tab open(browser::OpenTabInput in) {
    auto t = browser::open_tab_for(in);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
    return t.ok() ? *t : browser::Tab{};
  }
  std::string error(browser::OpenTabInput in) {
    auto t = browser::open_tab_for(in);
    return t.ok() ? "(opened)" : t.error().message;
  }

  httplib::Server srv;
  std::thread thread;
  int port = 0;
  // Written by a server thread and read by the test, hence atomic.
  std::atomic<size_t> streamed{0};
};

TEST_F(PageServer, WebAddressesAndTheirFallbacks) {
  struct Case {
    const char* name;
    browser::OpenTabInput in;
    std::string app, kind, title, text;
  };
  const std::string two = url("/two-line");
  // Nothing is expected to listen on port 1, so the connection fails at once and without leaving
  // the machine.
  const std::string unreachable = "http://127.0.0.1:1/x";
  // A fetch happens when the kind is absent; "URL" and an empty kind are kept as given and leave
  // the text empty. After a failed fetch the address serves as both title and text, whereas a page
  // that was fetched but has no visible text gives empty text. Given content takes the place of
  // the page's text, and a given title is kept even when blank.
  const Case cases[] = {
      {"blank app fetches", {"  ", two}, "browser", "url", "Tom & Jerry", "Tom & Jerry Hi"},
      {"\"Document\" is not a document", {"Document", two}, "Document", "url", "Tom & Jerry", "Tom & Jerry Hi"},
      {"kind URL makes no fetch", {"", two, std::nullopt, "URL"}, "browser", "URL", two, ""},
      {"empty kind makes no fetch", {"", two, std::nullopt, ""}, "browser", "", two, ""},
      {"content with a fetch: title only", {"", two, std::nullopt, std::nullopt, "<b>mine</b>"}, "browser", "url",
       "Tom & Jerry", "<b>mine</b>"},
      {"a blank title is kept", {"", two, "  "}, "browser", "url", "  ", "Tom & Jerry Hi"},
      {"unreachable address", {"", unreachable}, "browser", "url", unreachable, unreachable},
      {"error page without a title", {"", url("/notitle")}, "browser", "url", url("/notitle"), "error page"},
      {"scripts and styles only", {"", url("/hidden")}, "browser", "url", url("/hidden"), ""},
      {"declared charset", {"", url("/persian")}, "browser", "url", "سلام", "سلام"},
      {"empty body {}", {}, "browser", "url", "", ""},
      {"a local file is not fetched", {"", "file:///etc/hostname"}, "browser", "url", "file:///etc/hostname",
       "file:///etc/hostname"},
      {"no redirect to a local file", {"", url("/to-file")}, "browser", "url", url("/to-file"), url("/to-file")},
  };
  for (const auto& c : cases) {
    auto t = open(c.in);
    EXPECT_EQ(t.app, c.app) << c.name;
    EXPECT_EQ(t.kind, c.kind) << c.name;
    EXPECT_EQ(t.title, c.title) << c.name;
    EXPECT_EQ(t.text, c.text) << c.name;
    EXPECT_EQ(t.status, "ready") << c.name;
    EXPECT_EQ(t.id.size(), 12u) << c.name;
    EXPECT_EQ(t.created_at, t.updated_at) << c.name;
    // Only the caller's content ends up in html; the markup of a fetched page is not stored there.
    EXPECT_EQ(t.html, c.in.content.value_or("")) << c.name;
  }
}

TEST_F(PageServer, LongTextIsCutAt12000Characters) {
  auto t = open({"", url("/long")});
  // Of the 12,001 letters 12,000 remain, and the ellipsis comes on top of that count.
  EXPECT_EQ(t.text, std::string(12000, 'x') + "…");
}

TEST_F(PageServer, AnEndlessBodyStopsAtTheCapWithMemoryBounded) {
  // Read before the fetch, so that only the growth caused by it is measured.
  long before = peak_rss_kb();
  auto start = std::chrono::steady_clock::now();
  auto page = browser::fetch_page_snapshot(url("/endless"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(page.title, "Endless");
  // The ellipsis shows that the text was cut as for any long page, so reaching the cap is not
  // treated as a failed fetch.
  EXPECT_TRUE(page.text.ends_with("zzz…"));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The cap is 10,000,000 bytes; a reader without one would hold the whole stream.
  EXPECT_LT(peak_rss_kb() - before, 120 * 1024 * testing_support::kMemoryScale);
  // Allows about 210 million bytes, far more than the cap, because the server may go on writing
  // into buffers before it notices the closed connection.
  EXPECT_LT(streamed.load(), size_t(200) << 20);
}

class DocumentTab : public testing_support::DataDirTest {
 protected:
  // Returns the full path, which the cases then pass in either as the path or as the url.
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = dir() / name;
    testing_support::write_file(p, bytes);
    return p;
  }
};

TEST_F(DocumentTab, FilesBecomePreviewsOrMarkdown) {
  auto html = put("PAGE.HTM", "<h1>Hi &amp; bye</h1>\n<p>x</p>");
  auto md = put("notes.md", "# Notes\n\n- a\n");
  struct Case {
    const char* name;
    browser::OpenTabInput in;
    std::string app, kind, title, text, markdown, html;
  };
  // An HTML file turns into a browser tab of kind html whatever kind was asked for, with its
  // markup in html and the text taken from it. There each tag becomes one space and the line break
  // stays, so the text is " Hi & bye \n x ". A markdown file fills text and markdown alike, and
  // given content goes to html only.
  const Case cases[] = {
      {"HTM in capitals", {"document", "", std::nullopt, "url", std::nullopt, html.string()}, "browser", "html",
       "PAGE.HTM", " Hi & bye \n x ", "", "<h1>Hi &amp; bye</h1>\n<p>x</p>"},
      {"markdown read as text", {" document ", md.string(), "T", "html"}, "document", "markdown", "T",
       "# Notes\n\n- a\n", "# Notes\n\n- a\n", ""},
      {"blank path uses url", {"document", md.string(), std::nullopt, std::nullopt, "c", "   "}, "document",
       "markdown", "notes.md", "# Notes\n\n- a\n", "# Notes\n\n- a\n", "c"},
  };
  for (const auto& c : cases) {
    auto t = browser::open_tab_for(c.in);
    // Must be fatal, since the lines below dereference the result.
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message;
    EXPECT_EQ(t->app, c.app) << c.name;
    EXPECT_EQ(t->kind, c.kind) << c.name;
    EXPECT_EQ(t->title, c.title) << c.name;
    EXPECT_EQ(t->text, c.text) << c.name;
    EXPECT_EQ(t->markdown, c.markdown) << c.name;
    EXPECT_EQ(t->html, c.html) << c.name;
    // The tab's url is the path if it holds anything but spaces, otherwise the given url. The
    // first case takes the path; the second has none and the third has three spaces, so both take
    // the url.
    EXPECT_EQ(t->url, c.in.path && !c.in.path->empty() && c.in.path->find_first_not_of(' ') != std::string::npos
                          ? *c.in.path
                          : c.in.url)
        << c.name;
  }
}

TEST_F(DocumentTab, FailuresNameThePath) {
  // 0xff and 0xfe cannot occur in UTF-8, so the file exists and can be read but is refused as
  // text.
  auto bad = put("bytes.bin", std::string("ok \xff\xfe no", 8));
  // A folder exists on disk, yet it gets the same answer as a missing document.
  auto folder = dir() / "folder";
  fs::create_directories(folder);
  // The extension selects the conversion, which then fails because the content is not an archive.
  auto fake_docx = put("broken.docx", "this is no zip");
  struct Case {
    const char* name;
    browser::OpenTabInput in;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", {"document", ""}, "Document not found: "},
      {"a folder", {"document", "", std::nullopt, std::nullopt, std::nullopt, folder.string()},
       "Document not found: " + folder.string()},
      {"invalid UTF-8", {"document", bad.string()},
       "Failed to read document " + bad.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto t = browser::open_tab_for(c.in);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().message, c.error) << c.name;
  }
  auto t = browser::open_tab_for({"document", fake_docx.string()});
  ASSERT_FALSE(t.ok());
  // The reason in the middle comes from the converter, so only the fixed start and end of the
  // message are compared.
  EXPECT_TRUE(t.error().message.starts_with("Failed to read document " + fake_docx.string() + ": ")) << t.error().message;
  EXPECT_TRUE(t.error().message.ends_with(" (fall back to read_document / read_file if it is not a supported format)"));
}

#ifdef BROWSER_OFFICE_DIR
TEST_F(DocumentTab, ALibreOfficeDocumentIsConvertedToMarkdown) {
  fs::path docx = fs::path(BROWSER_OFFICE_DIR) / "lo_outline.docx";
  // Stops with the path in the message when the sample is missing, so that this is not mistaken
  // for a failed conversion.
  ASSERT_TRUE(fs::exists(docx)) << docx;
  auto t = browser::open_tab_for({"document", docx.string()});
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->app, "document");
  EXPECT_EQ(t->kind, "markdown");
  EXPECT_EQ(t->title, "lo_outline.docx");
  EXPECT_FALSE(t->markdown.empty());
  // A converted document fills both fields with the same markdown, just like a markdown file read
  // from disk.
  EXPECT_EQ(t->markdown, t->text);
}
#endif

}  // namespace
