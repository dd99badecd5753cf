/*
 * Runs downloads against a test server whose status, range start, dropped connections and
 * redirects are set by each test. The fixture puts the download on its own thread and moves a
 * manual clock from the test thread, so pauses between attempts take no real time and can be
 * measured exactly. Clock and abort flag are shared with the download through its context. A test
 * first prepares the server and any partial file, then runs the download, and then checks the
 * returned text, the file on disk and the requests the server recorded.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "core/clock.hpp"
#include "file_download/download.hpp"
#include "range_server.hpp"
#include "test_support.hpp"

namespace {

using file_download::DownloadOptions;
using testing_support::RangeServer;
namespace fs = std::filesystem;

// Makes repeatable text in which misplaced bytes show up. The i / 13 term shifts the pattern, so
// it does not simply repeat after 26 bytes: index 13 gives (91 + 1) % 26 = 14, an 'o', and index
// 26 gives 'c' where index 0 gave 'a'.
std::string resource(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

class DownloadTest : public testing_support::DataDirTest {
 protected:
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // Hands over the fixture's own clock and flag, not new ones, so advancing the clock or setting
  // the flag in a test reaches a download that is already running.
  file_download::Context ctx() {
    file_download::Context c;
    c.clock = clock;
    c.abort = abort;
    return c;
  }
  // Atomic because the test thread sets it while the download thread may be reading it.
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);

  // Runs the download on its own thread and moves the manual clock to each pause's end
  // until it is done; `paused` is how far the clock moved.
  core::Result<std::string> run(const std::string& url, const std::string& path, DownloadOptions o,
                                std::optional<fs::path> workdir = std::nullopt) {
    auto start = clock->now();
    // The async policy is needed: a deferred task would never report ready, and the loop below
    // would spin forever. The loop polls in 1 ms steps of real time and moves the manual clock on,
    // which is what lets a pausing download continue.
    auto done = std::async(std::launch::async, [&] {
      return file_download::download_with_options(url, path, workdir, o, ctx());
    });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance_to_next_deadline();
    // Only the loop above moves the clock during a run, so the difference is the time spent in
    // pauses.
    paused = clock->now() - start;
    return done.get();
  }
  core::Clock::duration paused{};
};

TEST_F(DownloadTest, ResumeAnswersTable) {
  const std::string full = resource(1500);
  struct Case {
    const char* name;
    std::function<void(RangeServer&)> setup;
    std::string expect_text;  // after "Downloaded <url> -> <path> "
    std::string expect_file;
  };
  const std::string partial = full.substr(0, 1000);
  // All rows start with the first 1000 of 1500 bytes on disk and differ in the answer to
  // "bytes=1000-". A 206 from 1000 adds the missing 500 bytes; a 200, or a 206 that starts at 0,
  // carries the whole resource and must replace the file, since appending would give 2500 bytes.
  // For the 416 row the server's content is exactly the partial file, so nothing is left to fetch
  // and the file counts as complete.
  std::vector<Case> cases = {
      {"206 appends", [](RangeServer&) {}, "(1500 bytes)", full},
      {"200 replaces", [](RangeServer& s) { s.set_ignore_range(true); }, "(1500 bytes)", full},
      {"416 keeps the file", [&](RangeServer& s) { s.set_content(partial); }, "(1000 bytes)", partial},
      {"206 from 0 rewrites", [](RangeServer& s) { s.set_range_start(0); }, "(1500 bytes)", full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row starts with no recorded requests and without the settings of the row
    // before.
    RangeServer server(full);
    c.setup(server);
    fs::path dest = dir() / "out.bin";
    testing_support::write_file(dest, partial);
    auto r = run(server.url(), dest.string(), {});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, "Downloaded " + server.url() + " -> " + dest.string() + " " + c.expect_text);
    EXPECT_EQ(testing_support::read_file(dest), c.expect_file);
    // One request means that the answer was accepted at once, not after a retry. ASSERT also
    // protects the [0] below.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["range"], "bytes=1000-");
  }
}

TEST_F(DownloadTest, RangeStartingElsewhereFailsAndLeavesTheFile) {
  const std::string full = resource(1500);
  RangeServer server(full);
  // The client asks for bytes from 1000 but is offered them from 400. Appending those would repeat
  // 600 bytes, so the attempt has to fail before the file is touched.
  server.set_range_start(400);
  fs::path dest = dir() / "out.bin";
  testing_support::write_file(dest, full.substr(0, 1000));
  DownloadOptions o;
  o.retries = 0;
  auto r = run(server.url(), dest.string(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download failed after 1 attempts: read failed: unexpected Content-Range bytes 400-1499/1500");
  EXPECT_EQ(testing_support::read_file(dest), full.substr(0, 1000));
}

TEST_F(DownloadTest, DroppedConnectionResumesAfterAPause) {
  const std::string full = resource(200'000);
  RangeServer server(full);
  // The first two answers break off after 70000 bytes. Each retry continues from what is on disk,
  // at 70000 and then 140000, and the third request delivers the last 60000.
  server.drop_after(70'000, 2);
  fs::path dest = dir() / "big.bin";
  auto r = run(server.url(), dest.string(), {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "Downloaded " + server.url() + " -> " + dest.string() + " (200000 bytes)");
  EXPECT_EQ(testing_support::read_file(dest), full);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.count("range"), 0u);
  EXPECT_EQ(reqs[1].headers["range"], "bytes=70000-");
  EXPECT_EQ(reqs[2].headers["range"], "bytes=140000-");
  // The pause grows by two seconds with each failed attempt: 2 after the first, 4 after the
  // second.
  EXPECT_EQ(paused, std::chrono::seconds(2 + 4));
}

TEST_F(DownloadTest, RetriesPauseAndEndWithTheLastError) {
  RangeServer server("x");
  server.set_status(500);
  struct Case {
    std::optional<uint32_t> retries;
    size_t attempts;
    std::chrono::seconds pauses;
  };
  // Without a setting there are 3 retries, so 4 attempts. A setting of 0 leaves the first attempt
  // only, and 100 is cut to 10 retries. No pause follows the last attempt, so 4 attempts wait 2 +
  // 4 + 6 = 12 seconds.
  for (const Case& c : {Case{std::nullopt, 4, std::chrono::seconds(2 + 4 + 6)}, Case{0, 1, std::chrono::seconds(0)},
                        Case{100, 11, std::chrono::seconds(2 * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10))}}) {
    DownloadOptions o;
    o.retries = c.retries;
    // The server is shared by the rows and keeps all its requests, so only the difference belongs
    // to this run.
    size_t before = server.requests().size();
    auto r = run(server.url(), (dir() / "f").string(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "download failed after " + std::to_string(c.attempts) +
                                     " attempts: server returned HTTP 500 Internal Server Error");
    EXPECT_EQ(server.requests().size() - before, c.attempts);
    EXPECT_EQ(paused, c.pauses);
  }
}

TEST_F(DownloadTest, AbortStopsAPause) {
  RangeServer server("x");
  server.set_status(503);
  auto done = std::async(std::launch::async, [&] {
    return file_download::download_with_options(server.url(), (dir() / "f").string(), std::nullopt, {}, ctx());
  });
  while (clock->waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flag is set only once something waits on the clock, so the download is inside its pause by
  // then; set earlier, it could stop the download at another point.
  abort->store(true);
  // The pause looks at the flag between slices of the clock.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    clock->advance(std::chrono::milliseconds(100));
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("download stopped: the run was interrupted", 0), 0u) << r.error().message;
  // The abort ends the remaining attempts as well as the pause.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, LargePartialFileIsFetchedWhole) {
  RangeServer server("fresh");
  fs::path dest = dir() / "huge.bin";
  {
    // A partial file of 300,000,000 bytes is too large to resume: the request carries no Range
    // header, and the five bytes of the answer replace the file.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, 300'000'000), 0);  // sparse: costs no disk
    ::close(fd);
  }
  auto r = run(server.url(), dest.string(), {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(server.requests()[0].headers.count("range"), 0u);
  EXPECT_EQ(testing_support::read_file(dest), "fresh");
}

TEST_F(DownloadTest, EmptyAnswerCountsAsTooSmallOnlyForWebView2) {
  RangeServer server("");
  DownloadOptions o;
  // One retry gives the two attempts named in the message. An empty answer is an error when the
  // path contains WebView2; for the other path the same answer is a finished download of 0 bytes.
  o.retries = 1;
  auto r = run(server.url(), (dir() / "WebView2" / "setup.exe").string(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download failed after 2 attempts: downloaded file too small");
  auto ok = run(server.url(), (dir() / "empty.bin").string(), o);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_NE(ok->find("(0 bytes)"), std::string::npos);
}

TEST_F(DownloadTest, OtherMethodsSendOneRequest) {
  RangeServer server("answer");
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* sent;
    const char* file;
  };
  // Method names are matched without regard to case, so "post" goes out as POST, and OPTIONS is
  // sent as GET. HEAD brings no body, so the file ends up empty.
  for (const Case& c : {Case{"post", std::string("{\"q\":1}"), "POST", "answer"}, Case{"OPTIONS", std::nullopt, "GET", "answer"},
                        Case{"HEAD", std::nullopt, "HEAD", ""}}) {
    SCOPED_TRACE(c.method);
    size_t before = server.requests().size();
    DownloadOptions o;
    o.method = c.method;
    o.body = c.body;
    o.accept = "application/json";
    // Accept is given twice on purpose: the accept option wins over the header list, as the check
    // for application/json shows.
    o.headers = {{"Authorization", "Bearer t"}, {"Accept", "text/plain"}};
    fs::path dest = dir() / "single.out";
    // An existing file is no partial download in this mode: no Range header is sent, and the old
    // content is replaced even when the answer is empty.
    testing_support::write_file(dest, "old content");
    auto r = run(server.url(), dest.string(), o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, "Downloaded " + server.url() + " -> " + dest.string() + " (" + std::to_string(std::string(c.file).size()) +
                      " bytes, HTTP 200)");
    EXPECT_EQ(testing_support::read_file(dest), c.file);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size() - before, 1u);
    const auto& q = reqs.back();
    EXPECT_EQ(q.method, c.sent);
    EXPECT_EQ(q.body, c.body.value_or(""));
    EXPECT_EQ(q.headers.at("authorization"), "Bearer t");
    EXPECT_EQ(q.headers.at("accept"), "application/json");
    EXPECT_EQ(q.headers.count("user-agent"), 0u);
    EXPECT_EQ(q.headers.count("range"), 0u);
  }
}

TEST_F(DownloadTest, RelativePathLandsUnderTheWorkingFolder) {
  RangeServer server("data");
  // The test creates neither the working folder nor a/b below it, so the download has to make the
  // missing parents itself.
  auto r = run(server.url(), "a/b/c.txt", {}, dir() / "work");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing_support::read_file(dir() / "work/a/b/c.txt"), "data");
}

TEST_F(DownloadTest, FollowsRedirects) {
  RangeServer server("target");
  // The target address comes from the running server, so the redirect can only be set after the
  // server is constructed.
  server.set_redirect(server.url("/file"));
  auto r = run(server.url("/moved"), (dir() / "r.txt").string(), {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing_support::read_file(dir() / "r.txt"), "target");
}

TEST_F(DownloadTest, RefusalsBeforeAnyRequest) {
  // Another scheme is refused at once, without attempts or pauses.
  auto ftp = run("ftp://127.0.0.1/x", (dir() / "x").string(), {});
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message, "request failed: unsupported URL scheme ftp");
  // A refused scheme is final: the clock has not moved, so no retry pause took place.
  EXPECT_EQ(paused, core::Clock::duration::zero());
  // A destination whose parent is a file.
  testing_support::write_file(dir() / "plain", "x");
  // The folder is created before a connection is attempted, so the error names the directory
  // although the address would matter next.
  auto bad = run("http://127.0.0.1:1/", (dir() / "plain" / "f").string(), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("failed to create directory: ", 0), 0u) << bad.error().message;
  // No address: every attempt fails in the client's words.
  auto none = run("", (dir() / "y").string(), {});
  ASSERT_FALSE(none.ok());
  // Only the start is compared, because the rest of the sentence is worded by the HTTP client.
  // Unlike a refused scheme, an empty address goes through all four attempts.
  EXPECT_EQ(none.error().message.rfind("download failed after 4 attempts: request failed: ", 0), 0u)
      << none.error().message;
}

}  // namespace
