/*
 * Sends multipart problem reports to a running manager and checks where they end up: forwarded to
 * a fake maker service, or kept in a folder under reports. The sign-in is a token file written
 * before the manager starts, and without it nothing is forwarded. Form bodies are built by hand,
 * so that sizes, file names and content types are exactly what a test states. Outcomes are read
 * from the manager's reply, from the folders on disk and from the requests the fake service
 * recorded; where forwarding fails, the manager's piped stderr is read as well.
 */
#include <gtest/gtest.h>

#include "fake_maker.hpp"
#include "manager_fixture.hpp"

namespace {

using testing_support::FakeMaker;

// Trailing members may be left out: {"subject", "Again"} is a text part with neither file name nor
// type.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;  // "" for a text part
  std::string content_type;
};

// The part {"subject", "Hi"} becomes the delimiter line, its Content-Disposition line, a blank
// line, "Hi" and then the closing delimiter. Content is copied as it is, so it must not contain
// the boundary itself.
std::string form_body(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.content_type.empty()) b += "Content-Type: " + p.content_type + "\r\n";
    // The first line break ends the part's headers. The last one belongs to the delimiter that
    // follows and is not part of the content.
    b += "\r\n" + p.content + "\r\n";
  }
  return b + "--" + boundary + "--\r\n";
}

class ReportTest : public ManagerWithFakeTest {
 protected:
  FakeMaker maker;

  // The token file has to exist before the manager starts. Stderr is a pipe here because some
  // tests wait for log lines on it.
  void start(bool signed_in) {
    if (signed_in) testing_support::write_file(dir() / "config/auth.json", R"({"api_token":"tok-report-secret"})");
    start_manager(false, {{"TOLVANE_MAKER_API_URL", maker.base_url()}, {"TOLVANE_MAKER_WEB_URL", maker.base_url()}},
                  core::process::Stdio::Null, core::process::Stdio::Pipe);
  }

  test_client::Reply post(const std::vector<FormPart>& parts) {
    test_client::Call c;
    c.method = "POST";
    c.url = url("/api/reports");
    c.headers = {"Content-Type: multipart/form-data; boundary=XyZzy"};
    c.body = form_body(parts, "XyZzy");
    c.send_body = true;
    // The long limit leaves room for the bodies of 64 MiB that the boundary test sends.
    c.timeout_ms = 60000 * testing_support::kTimeScale;
    return test_client::request(c);
  }

  static Json json(const test_client::Reply& r) { return Json::parse(r.body); }

  std::vector<fs::path> report_folders() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code overload, a reports folder that does not exist gives an empty list
    // instead of an exception. The order of the entries is not defined.
    for (const auto& e : fs::directory_iterator(dir() / "reports", ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(ReportTest, KeptLocallyWithoutSignIn) {
  start(false);
  auto r = post({{"subject", "Crash on save"},
                 {"description", "It broke."},
                 {"empty", ""},
                 {"stream", "{\"a\":1}\n", "ui.jsonl", "text/plain"},
                 {"rendered", "<p>hi</p>", "chat.html", "text/plain"},
                 {"screenshot", "PNG", "shot.png", "image/png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = json(r);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["queued"], true);
  EXPECT_EQ(a["message"], "Not logged in to TolVane \u2014 report saved locally.");
  auto folders = report_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(a["saved_dir"], folders[0].string());
  // Files are stored under the name of their part, not the uploaded one: ui.jsonl arrives as
  // "stream" and becomes stream.jsonl.
  EXPECT_EQ(testing_support::read_file(folders[0] / "stream.jsonl"), "{\"a\":1}\n");
  EXPECT_EQ(testing_support::read_file(folders[0] / "rendered.html"), "<p>hi</p>");
  EXPECT_FALSE(fs::exists(folders[0] / "backend-stream.jsonl"));
  // The three files are stream.jsonl, rendered.html and report.json.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folders[0])) ++files;
  EXPECT_EQ(files, 3u);  // nothing of the dropped screenshot
  Json saved = Json::parse(testing_support::read_file(folders[0] / "report.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  // The order of the keys is checked too. The empty text field is kept in the local copy, while
  // the dropped screenshot leaves no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "description", "empty", "stream_file", "rendered_file",
                                            "saved_at", "saved_dir"}));
  EXPECT_EQ(saved["empty"], "");
  // "report-" has 7 characters and the dash after the time is 1, so cutting at 23 works only if
  // saved_at has 15. The ending after it is taken from the name itself and so is not checked.
  EXPECT_EQ(folders[0].filename().string(), "report-" + saved["saved_at"].get<std::string>() + "-" +
                                                folders[0].filename().string().substr(23));
  EXPECT_EQ(maker.count("POST", "/api/reports/"), 0u);

  // A second report in the same second gets a folder of its own.
  ASSERT_EQ(post({{"subject", "Again"}}).status, 200);
  ASSERT_EQ(post({{"subject", "Again"}}).status, 200);
  EXPECT_EQ(report_folders().size(), 3u);
}

TEST_F(ReportTest, RefusalsAndBoundaries) {
  start(false);
  struct Case {
    std::vector<FormPart> parts;
    long status;
    std::string error;  // "" for a success
  };
  // 67,108,864 bytes is 64 MiB, the largest file part accepted; the last case adds one byte and is
  // refused.
  const std::string big_file(67'108'864, 'x');
  // The subject minimum works on trimmed bytes, whatever the message says: "  ab  " leaves 2 and
  // is refused, while the euro sign has 3 and passes. The other limits come in pairs, one value
  // just allowed and the next one refused.
  std::vector<Case> cases = {
      {{{"subject", "  ab  "}}, 400, "subject is required (min 3 chars)"},
      {{{"subject", "\u20ac"}}, 200, ""},  // one character of three bytes
      {{{"subject", "fine"}, {"description", std::string(200'000, 'd')}}, 200, ""},
      {{{"subject", "fine"}, {"description", std::string(200'001, 'd')}}, 413, "field 'description' too large"},
      {{{"subject", "fine"}, {"stream", big_file, "s.jsonl", ""}}, 200, ""},
      {{{"subject", "fine"}, {"stream", big_file + "y", "s.jsonl", ""}}, 413, "part 'stream' too large (67108865 bytes)"},
  };
  size_t saved = 0;
  for (const auto& c : cases) {
    auto r = post(c.parts);
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.error.empty()) {
      ++saved;
      continue;
    }
    Json a = json(r);
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], c.error);
  }
  EXPECT_EQ(report_folders().size(), saved);  // a refusal leaves nothing behind
  // Built by hand because form_body closes every body, and this one has to break off inside its
  // only part.
  auto broken = test_client::Call{};
  broken.method = "POST";
  broken.url = url("/api/reports");
  broken.headers = {"Content-Type: multipart/form-data; boundary=XyZzy"};
  broken.send_body = true;
  broken.body = "--XyZzy\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nunfinished";
  auto r = test_client::request(broken);
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 tests for a prefix, so the parser's own wording after it is free to
  // change.
  EXPECT_EQ(json(r)["error"].get<std::string>().rfind("bad multipart: ", 0), 0u) << r.body;
}

TEST_F(ReportTest, ForwardedWithTheSessionCapture) {
  // Only the two lines of s-1 may be forwarded. The line of another session and the one that is
  // not JSON have to be skipped without spoiling the rest.
  testing_support::write_file(dir() / "stream_capture.jsonl",
                              "{\"session_id\":\"s-1\",\"n\":1}\n{\"session_id\":\"other\"}\nnot json\n"
                              "{\"session_id\":\"s-1\",\"n\":2}\n");
  start(true);
  maker.set_reports({200, R"({"id":"r-77"})"});
  auto r = post({{"subject", "Slow replies"},
                 {"empty", ""},
                 {"session_id", "s-1"},
                 {"backend_stream", "uploaded", "b.jsonl", "text/plain"},
                 {"rendered", "<p>x</p>", "chat.html", "application/octet-stream"},
                 {"stream", "ui", "ui.jsonl", "text/plain"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = json(r);
  EXPECT_EQ(a["queued"], false);
  EXPECT_EQ(a["result"], Json::parse(R"({"id":"r-77"})"));
  ASSERT_EQ(maker.count("POST", "/api/reports/"), 1u);
  auto seen = maker.requests().back();
  EXPECT_EQ(seen.authorization, "Bearer tok-report-secret");
  struct Want {
    std::string name, filename, type, content;
  };
  // Six parts go in and five come out: the empty field is dropped, and the uploaded backend_stream
  // gives way to the manager's own capture. The files come in a fixed order, and their types
  // follow the part, so application/octet-stream turns into text/html for "rendered".
  std::vector<Want> want = {{"subject", "", "", "Slow replies"},
                            {"session_id", "", "", "s-1"},
                            {"stream", "ui.jsonl", "application/jsonl", "ui"},
                            {"rendered", "chat.html", "text/html", "<p>x</p>"},
                            {"backend_stream", "backend-stream-s-1.jsonl", "application/jsonl",
                             "{\"session_id\":\"s-1\",\"n\":1}\n{\"session_id\":\"s-1\",\"n\":2}\n"}};
  ASSERT_EQ(seen.parts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen.parts[i].name, want[i].name);
    EXPECT_EQ(seen.parts[i].filename, want[i].filename);
    EXPECT_EQ(seen.parts[i].content_type, want[i].type);
    EXPECT_EQ(seen.parts[i].content, want[i].content);
  }
  // A text answer is passed on as a string.
  maker.set_reports({200, "thanks"});
  EXPECT_EQ(json(post({{"subject", "Other"}}))["result"], "thanks");
  // Both reports were forwarded, so no local copy is left.
  EXPECT_TRUE(report_folders().empty());
}

TEST_F(ReportTest, FailedForwardingKeepsTheReportLocally) {
  start(true);
  maker.set_reports({500, "<html>down for maintenance</html>"});
  auto r = post({{"subject", "Lost work"}, {"stream", "ui", "ui.jsonl", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The sender still gets a 200: a report that could not be forwarded counts as accepted once it
  // is saved.
  EXPECT_EQ(json(r)["queued"], true);
  auto line = read_until(manager_->stderr_fd(), "saving locally instead", 10 * testing_support::kTimeScale);
  EXPECT_NE(line.find("[reports] server http 500 Internal Server Error (<html>down for maintenance</html>); saving locally instead"),
            std::string::npos) << line;
  // The sign-in token must not show up in the log output read so far.
  EXPECT_EQ(line.find("tok-report-secret"), std::string::npos);
  auto folders = report_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(testing_support::read_file(folders[0] / "stream.jsonl"), "ui");
}

TEST_F(ReportTest, UnreachableServiceKeepsTheReportLocally) {
  testing_support::write_file(dir() / "config/auth.json", R"({"api_token":"tok-report-secret"})");
  // Started directly and not through start, which would point the service at the fake maker.
  // Nothing is expected to listen on port 1, so the connection itself fails and no HTTP status
  // comes back.
  start_manager(false, {{"TOLVANE_MAKER_API_URL", "http://127.0.0.1:1"}}, core::process::Stdio::Null,
                core::process::Stdio::Pipe);
  auto r = post({{"subject", "Offline"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["queued"], true);
  auto line = read_until(manager_->stderr_fd(), "saving locally instead", 10 * testing_support::kTimeScale);
  // The reason inside the parentheses is left unchecked, since its text depends on the system.
  EXPECT_NE(line.find("[reports] forward failed ("), std::string::npos) << line;
  EXPECT_EQ(report_folders().size(), 1u);
}

}  // namespace
