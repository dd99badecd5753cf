// The OAuth pieces of the tool-server layer: the token files, PKCE, the authorization URL,
// discovery with its fallback, the code exchange, the refresh grant and the choice of the
// bearer token at connection, against a loopback authorization server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <iterator>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "fake_oauth_server.hpp"
#include "mcp/oauth.hpp"
#include "test_support.hpp"

using namespace mcp::oauth;
using testing_support::write_file;

namespace {

// Points TOLVANE_MCP_TOKENS_DIR at `dir` for the test's life.
class TokensDir {
 public:
  explicit TokensDir(const std::string& dir) {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // hold after the setenv below.
    if (const char* v = std::getenv("TOLVANE_MCP_TOKENS_DIR")) old_ = v;
    ::setenv("TOLVANE_MCP_TOKENS_DIR", dir.c_str(), 1);
  }
  ~TokensDir() {
    // A variable that was not set before is removed again, not set to an empty value, since an
    // empty folder setting has a meaning of its own.
    if (old_) ::setenv("TOLVANE_MCP_TOKENS_DIR", old_->c_str(), 1);
    else ::unsetenv("TOLVANE_MCP_TOKENS_DIR");
  }

 private:
  // Holds no value when the variable was unset at construction.
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so it fails a content comparison instead
// of stopping the test.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and not a random one.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Members are built in the order written, and each needs the one before it: the folder path comes
// from the temporary folder, and the environment setting from that path. They are destroyed in
// reverse, so the variable is restored before the temporary folder object goes.
class OAuthTest : public ::testing::Test {
 protected:
  core::TempDir tmp = core::TempDir::create("oauth").value();
  // Neither "deep" nor "tokens" exists at the start, so storing a token has to create both levels.
  std::filesystem::path dir = tmp.path() / "deep" / "tokens";
  TokensDir env{dir.string()};
};

}  // namespace

TEST(OAuthPieces, PkceMatchesTheRfcExampleAndTheAuthUrlIsExact) {
  // RFC 7636, appendix B: the verifier's octets, the verifier and its challenge.
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91, 88, 5,  88,  83,  132, 141, 121};
  EXPECT_EQ(base64url_no_pad(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets)),
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The challenge is the SHA-256 of the verifier's text, not of the 32 octets behind it, encoded
  // again as base64url.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // One byte takes two characters and two bytes take three; standard base64 would fill both up to
  // four with "=".
  EXPECT_EQ(base64url_no_pad("a"), "YQ");
  EXPECT_EQ(base64url_no_pad("ab"), "YWI");
  const std::string verifier = random_url_safe_token();
  // 43 characters is what 32 bytes need without padding: 256 bits at 6 bits each, rounded up. It
  // is also the shortest verifier that RFC 7636 permits.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(random_url_safe_token(), verifier);

  EXPECT_EQ(build_mcp_auth_url("https://a.example/authorize?tenant=x", "http://127.0.0.1:5123/callback", verifier, "st8"),
            "https://a.example/authorize?tenant=x?client_id=tolvane&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback"
            "&response_type=code&code_challenge=" +
                pkce_challenge(verifier) + "&code_challenge_method=S256&state=st8");

  EXPECT_EQ(normalized_server_url("https://h.example/mcp///"), "https://h.example/mcp");
  // Only slashes at the very end are removed. Here a space comes last, so the slash before it
  // stays, and neither the space nor the scheme's letter case is altered.
  EXPECT_EQ(normalized_server_url("HTTPS://h.example/ "), "HTTPS://h.example/ ");
  // The fallback endpoints are appended to the trimmed server URL and keep its path "/mcp".
  auto f = fallback_oauth_metadata("https://h.example/mcp///");
  EXPECT_EQ(f.authorization_endpoint, "https://h.example/mcp/oauth/authorize");
  EXPECT_EQ(f.token_endpoint, "https://h.example/mcp/oauth/token");
}

TEST_F(OAuthTest, TokenFilesRoundTripWithNullsAndOwnerOnlyModes) {
  McpToken bare{"at", std::nullopt, std::nullopt, std::nullopt, "docs"};
  ASSERT_TRUE(store_mcp_token(bare).ok());
  EXPECT_EQ(token_path("docs"), dir / "docs.json");
  // The exact text matters here: absent values are written as null instead of being left out, and
  // there is no newline at the end.
  EXPECT_EQ(read_all(dir / "docs.json"),
            "{\n  \"access_token\": \"at\",\n  \"refresh_token\": null,\n  \"expires_at\": null,\n  \"scope\": null,\n"
            "  \"server_name\": \"docs\"\n}");
  // Both created levels are for the owner only, not just the innermost one.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "deep"), 0700u);
  EXPECT_EQ(mode_of(dir / "docs.json"), 0600u);
  EXPECT_EQ(get_mcp_token("docs"), bare);

  // Same server name as before, so this replaces the earlier file.
  McpToken full{"at2", "rt", 1700000000, "read write", "docs"};
  ASSERT_TRUE(store_mcp_token(full).ok());
  EXPECT_EQ(get_mcp_token("docs"), full);
  ::chmod((dir / "docs.json").c_str(), 0644);  // other modes are still read
  EXPECT_EQ(get_mcp_token("docs"), full);

  // Names that are not plain file names stay inside the folder.
  for (const std::string name : {"../escape", ".", "..", "a/b", "%2E"}) {
    const auto p = token_path(name);
    EXPECT_EQ(p.parent_path(), dir) << name;
    ASSERT_TRUE(store_mcp_token({"x", {}, {}, {}, name}).ok()) << name;
    // The file name may be an altered form of the server name, but the name kept inside the file
    // is the original.
    EXPECT_EQ(get_mcp_token(name)->server_name, name);
  }
  // Joined to the folder unchanged, "../escape" would have landed here, beside the tokens folder.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "deep" / "escape.json"));
}

TEST_F(OAuthTest, MalformedTokenFilesReadAsNone) {
  // One member of the wrong type makes the whole file count as no token, even if the access token
  // itself is readable. Lifetimes must be non-negative numbers; digits in quotes are not
  // converted.
  const std::pair<const char*, const char*> cases[] = {
      {"no server name", R"({"access_token":"a"})"},
      {"negative expiry", R"({"access_token":"a","server_name":"s","expires_at":-1})"},
      {"expiry as text", R"({"access_token":"a","server_name":"s","expires_at":"1700000000"})"},
      {"broken json", R"({"access_token":)"},
      {"refresh as number", R"({"access_token":"a","server_name":"s","refresh_token":5})"},
  };
  // Nothing has been stored in this test, so the folder has to be made by hand.
  std::filesystem::create_directories(dir);
  for (const auto& [what, body] : cases) {
    write_file(dir / "s.json", body);
    EXPECT_FALSE(get_mcp_token("s")) << what;
  }
  // The counter-check: same path, with a valid body that has an unknown member and lacks the
  // optional ones. It shows that the rows above fail for their content and not for their location.
  write_file(dir / "s.json", R"({"access_token":"a","server_name":"s","extra":1})");
  EXPECT_TRUE(get_mcp_token("s"));
  EXPECT_FALSE(get_mcp_token("missing"));
}

TEST(OAuthPieces, EmptyTokensDirMeansTheWorkingFolder) {
  TokensDir env("");
  EXPECT_EQ(token_path("docs"), std::filesystem::path("docs.json"));
}

TEST(OAuthDiscovery, MetadataMembersFallbacksAndParseError) {
  FakeOAuthServer srv;
  // The extra slashes make each row check the trimming too, as the expected endpoints are built
  // from the URL without them.
  const std::string url = srv.base() + "/mcp///";
  const std::string b = srv.base() + "/mcp";
  // Fallback works per member: with only "token_endpoint" given, "T" is used for that one and the
  // other is still derived from the server URL. A member that is not a string counts as missing,
  // and so do both when the JSON is not an object. An answer with an error status also leads to
  // the fallback.
  struct Case {
    int status;
    std::string body, auth, token;
  } cases[] = {
      {404, "", b + "/oauth/authorize", b + "/oauth/token"},
      {500, "{}", b + "/oauth/authorize", b + "/oauth/token"},
      {200, R"({"token_endpoint":"T"})", b + "/oauth/authorize", "T"},
      {200, R"({"authorization_endpoint":5,"token_endpoint":null})", b + "/oauth/authorize", b + "/oauth/token"},
      {200, R"({"authorization_endpoint":"","token_endpoint":{}})", "", b + "/oauth/token"},
      {200, R"(["not an object"])", b + "/oauth/authorize", b + "/oauth/token"},
  };
  for (const auto& c : cases) {
    srv.set_metadata(c.status, c.body);
    auto m = fetch_oauth_metadata(url);
    ASSERT_TRUE(m.ok()) << c.body;
    EXPECT_EQ(m->authorization_endpoint, c.auth) << c.body;
    EXPECT_EQ(m->token_endpoint, c.token) << c.body;
  }
  // The well-known path is added after the server's own path, not placed at the root of the host.
  EXPECT_EQ(srv.metadata_paths().front(), "/mcp/.well-known/oauth-authorization-server");

  // A success status with a body that is not JSON is an error, unlike an error status or an
  // unreachable server, which both lead to the fallback.
  srv.set_metadata(200, "<html>");
  auto bad = fetch_oauth_metadata(url);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("OAuth metadata parse error: ")) << bad.error().message;

  // Nothing listening: the fallback, no error.
  auto gone = fetch_oauth_metadata("http://127.0.0.1:1/mcp");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->token_endpoint, "http://127.0.0.1:1/mcp/oauth/token");
}

TEST(OAuthExchange, FormBodyAnswersAndRefusals) {
  FakeOAuthServer srv;
  srv.push_token_answer(200, R"({"access_token":"A","refresh_token":"R","expires_in":3600,"scope":"s1"})");
  // The stored expiry is an absolute time, the current time plus 3600. The clock may move during
  // the exchange, so the result is bounded by a reading before it and one after it.
  const uint64_t before = now_unix();
  auto t = exchange_code(srv.token_url(), "c o/de", "ver", "http://127.0.0.1:5/callback");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->access_token, "A");
  EXPECT_EQ(t->refresh_token, "R");
  EXPECT_EQ(t->scope, "s1");
  // exchange_code is not told which server the token is for, so its caller has to fill in the name
  // before storing.
  EXPECT_EQ(t->server_name, "");
  EXPECT_GE(*t->expires_at, before + 3600);
  EXPECT_LE(*t->expires_at, now_unix() + 3600);
  // Values are percent-encoded, with a space as %20 and not as "+". The comparison also fixes the
  // order of the fields.
  EXPECT_EQ(srv.token_forms().at(0),
            "grant_type=authorization_code&code=c%20o%2Fde&code_verifier=ver&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  EXPECT_EQ(srv.token_content_types().at(0), "application/x-www-form-urlencoded");
  EXPECT_EQ(srv.token_authorization().at(0), "");

  // Rows pair by index with the messages in the next table. A success status is not enough: an
  // answer without an access token, or with its lifetime as text, is reported as bad JSON.
  const std::pair<int, std::string> refused[] = {
      {400, R"({"error":"invalid_grant"})"},
      {200, R"({"token_type":"bearer"})"},
      {200, R"({"access_token":"A","expires_in":"3600"})"},
  };
  const std::string want[] = {
      "exchange_code: HTTP 400 Bad Request — {\"error\":\"invalid_grant\"}",
      "exchange_code: bad JSON: ",
      "exchange_code: bad JSON: ",
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    srv.push_token_answer(refused[i].first, refused[i].second);
    auto r = exchange_code(srv.token_url(), "c", "v", "r");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(want[i])) << r.error().message;
  }
  // Failing to connect has its own prefix, so it can be told from a refusal by the server.
  auto down = exchange_code("http://127.0.0.1:1/token", "c", "v", "r");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().message.starts_with("exchange_code: request failed: ")) << down.error().message;
}

TEST_F(OAuthTest, ConnectingRefreshesOnlyWithinSixtySecondsAndKeepsRefreshTokenAndScope) {
  FakeOAuthServer srv;
  // Only the token endpoint is announced, since refreshing needs no other.
  srv.set_metadata(200, "{\"token_endpoint\":\"" + srv.token_url() + "\"}");
  // The current time is passed in, so the 60-second limit can be tested to the second without
  // waiting.
  const uint64_t now = 1'800'000'000;

  // No stored token: none, and nothing is asked.
  EXPECT_EQ(*get_valid_mcp_token("s", srv.base(), now), std::nullopt);
  // No lifetime: sent as it is, however old.
  ASSERT_TRUE(store_mcp_token({"old", "R", std::nullopt, "sc", "s"}).ok());
  EXPECT_EQ(*get_valid_mcp_token("s", srv.base(), now), "old");
  // now + 61: sent without refresh.
  ASSERT_TRUE(store_mcp_token({"fresh", "R", now + 61, "sc", "s"}).ok());
  EXPECT_EQ(*get_valid_mcp_token("s", srv.base(), now), "fresh");
  // Still empty after the calls above: a token that needs no refresh causes no request for
  // metadata.
  EXPECT_TRUE(srv.metadata_paths().empty());
  // Expired without refresh token: none, and no discovery.
  ASSERT_TRUE(store_mcp_token({"stale", std::nullopt, now - 5, "sc", "s"}).ok());
  EXPECT_EQ(*get_valid_mcp_token("s", srv.base(), now), std::nullopt);
  EXPECT_TRUE(srv.metadata_paths().empty());

  // now + 60: refreshed; the answer has no refresh token, no lifetime and its own scope.
  ASSERT_TRUE(store_mcp_token({"due", "R", now + 60, "sc", "s"}).ok());
  // The answer is queued before the call, because the refresh happens inside it.
  srv.push_token_answer(200, R"({"access_token":"new","scope":"other"})");
  // With exactly 60 seconds left the token already counts as due; 61, as above, is the first value
  // that does not.
  EXPECT_EQ(*get_valid_mcp_token("s", srv.base(), now), "new");
  EXPECT_EQ(srv.token_forms().back(), "grant_type=refresh_token&refresh_token=R");
  // The old refresh token is carried over as the answer brought none, and the stored scope "sc"
  // wins over the answer's "other". The old expiry is dropped, so the new token counts as one
  // without a lifetime and is sent as it is from now on.
  EXPECT_EQ(get_mcp_token("s"), (McpToken{"new", "R", std::nullopt, "sc", "s"}));

  // A refused refresh is an error (the caller connects without a token).
  ASSERT_TRUE(store_mcp_token({"due", "R", now, "sc", "s"}).ok());
  srv.push_token_answer(401, "nope");
  auto refused = get_valid_mcp_token("s", srv.base(), now);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "refresh: HTTP 401 Unauthorized — nope");

  // Refresh errors of their own.
  EXPECT_EQ(refresh_mcp_token("gone", srv.token_url()).error().message, "No stored token for gone");
  ASSERT_TRUE(store_mcp_token({"x", std::nullopt, std::nullopt, std::nullopt, "norefresh"}).ok());
  EXPECT_EQ(refresh_mcp_token("norefresh", srv.token_url()).error().message, "Token for norefresh has no refresh token");
}

namespace {

// The value of `key` in the query of `url` (percent escapes decoded).
std::string query_value(const std::string& url, const std::string& key) {
  // The key is searched for together with its separator and "=", so "state" cannot match the end
  // of a longer name. A key that is absent gives an empty string.
  size_t p = url.find("&" + key + "=");
  if (p == std::string::npos) p = url.find("?" + key + "=");
  if (p == std::string::npos) return "";
  // The added 2 stands for the separator and the "=". In "?a=x&b=y", key "a" is found at 0, the
  // value starts at 3 and its length is 4 - 0 - 1 - 2 = 1. For the last parameter find returns
  // npos, the length stays huge, and substr stops at the end of the string.
  std::string v = url.substr(p + key.size() + 2, url.find('&', p + 1) - p - key.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%') {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A browser stand-in: sends `request(redirect_uri_path, state)` to the redirect listener on a
// thread of its own and keeps what the listener answered.
struct FakeBrowser {
  std::function<std::string(const std::string& state)> request;  // the request head to send
  std::string auth_url, answer;
  // Declared last so that it is destroyed first: its destructor joins the thread, which writes to
  // "answer" until it ends.
  std::jthread thread;

  BrowserOpener opener() {
    // The opener keeps a pointer to this object, so the object must stay in place until the
    // sign-in is over.
    return [this](const std::string& url) -> core::Status {
      auth_url = url;
      const std::string redirect = query_value(url, "redirect_uri");
      const int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
      const std::string head = request(query_value(url, "state"));
      // The request runs on its own thread because the opener has to return before the sign-in
      // goes on to wait for the callback; waiting here for the answer would block both sides.
      thread = std::jthread([this, port, head] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          // The answer has no Content-Length, so it is read until the listener closes the
          // connection.
          char buf[512];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
      });
      return {};
    };
  }
};

}  // namespace

TEST_F(OAuthTest, SignInVariants) {
  FakeOAuthServer srv;
  srv.set_metadata(200, "{\"authorization_endpoint\":\"" + srv.base() + "/authorize\",\"token_endpoint\":\"" +
                            srv.token_url() + "\"}");
  // The browser gets this same page in each case, also when the sign-in then fails; the reason
  // goes only to the caller.
  const std::string page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "MCP OAuth authentication finished. You can close this tab.\r\n";
  ASSERT_EQ(page.size(), 139u);
  // The rows show the order of the checks. The favicon request carries the right state and still
  // fails on its path, and the forged state fails although a code is present. A request line
  // without a target counts as path "/". The first request decides the outcome: a wrong one ends
  // the sign-in instead of being skipped.
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> request;
    std::string want_error;  // empty: success
  } cases[] = {
      {"success", [](const std::string& st) { return "GET /callback?code=the+c%6Fde&state=" + st + " HTTP/1.1\r\nHost: x\r\n\r\n"; }, ""},
      {"favicon first", [](const std::string& st) { return "GET /favicon.ico?state=" + st + " HTTP/1.1\r\n\r\n"; },
       "OAuth callback path mismatch: expected '/callback', got '/favicon.ico'"},
      {"wrong state", [](const std::string&) { return std::string("GET /callback?code=c&state=forged HTTP/1.1\r\n\r\n"); },
       "OAuth state mismatch — possible CSRF attack"},
      {"error without code",
       [](const std::string& st) { return "GET /callback?error=access_denied&state=" + st + " HTTP/1.1\r\n\r\n"; },
       "OAuth callback did not contain an authorization code"},
      {"method only", [](const std::string&) { return std::string("GET\r\n\r\n"); },
       "OAuth callback path mismatch: expected '/callback', got '/'"},
  };
  for (auto& c : cases) {
    // The server is shared by all rows, so a refused row is checked against the number of
    // exchanges made before it.
    const size_t exchanges = srv.token_forms().size();
    // Queued only where an exchange is expected; an unused answer would otherwise wait for a later
    // row.
    if (c.want_error.empty()) srv.push_token_answer(200, R"({"access_token":"A","refresh_token":"R","expires_in":60})");
    FakeBrowser browser{c.request};
    auto r = run_mcp_auth_flow("srv", srv.base() + "/mcp", browser.opener());
    // The answer is complete, and may be read here, only once the thread has ended.
    browser.thread.join();
    EXPECT_EQ(browser.answer, page) << c.what;
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->token_path, dir / "srv.json");
      EXPECT_EQ(get_mcp_token("srv")->access_token, "A");
      // The code goes through two encodings: "the+c%6Fde" in the callback is decoded to "the
      // code", and the exchange sends it as "the%20code".
      EXPECT_TRUE(srv.token_forms().back().starts_with("grant_type=authorization_code&code=the%20code&code_verifier="));
      EXPECT_TRUE(r->auth_url.starts_with(srv.base() + "/authorize?client_id=tolvane&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
      // Removed so that the later rows can check that a refused sign-in stores nothing.
      std::filesystem::remove(dir / "srv.json");
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message, c.want_error) << c.what;
      EXPECT_EQ(srv.token_forms().size(), exchanges) << c.what;  // no exchange
      EXPECT_FALSE(get_mcp_token("srv")) << c.what;
    }
  }
}

TEST_F(OAuthTest, SignInRefusalsTimeoutAndBrowserFailure) {
  FakeOAuthServer srv;  // no metadata: the fallback endpoints under /mcp
  // The exchange answers 400, then a lifetime written as text.
  for (const auto& [status, body, want] : std::vector<std::tuple<int, std::string, std::string>>{
           {400, R"({"error":"invalid_grant"})", "exchange_code: HTTP 400 Bad Request — {\"error\":\"invalid_grant\"}"},
           {200, R"({"access_token":"A","expires_in":"60"})", "exchange_code: bad JSON: "}}) {
    FakeOAuthServer tokens;
    tokens.set_metadata(200, "{\"token_endpoint\":\"" + tokens.token_url() + "\"}");
    tokens.push_token_answer(status, body);
    // The callback itself is correct, so the failure can only come from the exchange after it.
    FakeBrowser browser{[](const std::string& st) { return "GET /callback?code=c&state=" + st + " HTTP/1.1\r\n\r\n"; }};
    auto r = run_mcp_auth_flow("srv", tokens.base(), browser.opener());
    browser.thread.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
    EXPECT_FALSE(get_mcp_token("srv"));
  }

  // No usable browser: the opener's error, after the listener was opened; nothing stored.
  auto no_browser = run_mcp_auth_flow("srv", srv.base() + "/mcp", [](const std::string&) { return core::fail("no display"); });
  ASSERT_FALSE(no_browser.ok());
  EXPECT_EQ(no_browser.error().message, "Failed to open browser for OAuth: no display");

  // Nobody calls back: the 180 s run out on the manual clock and the listener is closed.
  auto session = begin_mcp_auth("srv", srv.base() + "/mcp");
  ASSERT_TRUE(session.ok());
  // Discovery belongs to the first step, so the endpoints are known before any browser is opened.
  EXPECT_EQ(session->endpoints.token_endpoint, srv.base() + "/mcp/oauth/token");
  core::ManualClock clock;
  // Tells the test that the opener has run. It can be set once only; a second call of the opener
  // would throw.
  std::promise<void> opened;
  // The session call blocks until a callback or the deadline, so it runs on another thread while
  // this one moves the clock.
  auto fut = std::async(std::launch::async, [&] {
    return run_mcp_auth_session(*session, [&](const std::string&) { opened.set_value(); return core::Status(); }, clock);
  });
  opened.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the wait has taken its deadline
  // The clock must not move before the deadline is taken, or the deadline would lie later than
  // planned. At 179 seconds the call must still be waiting, which is checked for 60 real
  // milliseconds; one more second reaches 180.
  clock.advance(std::chrono::seconds(179));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto timed_out = fut.get();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message, "Timeout waiting for OAuth callback");
  auto again = bind_callback_listener(session->redirect_uri);  // the port is free again
  EXPECT_TRUE(again.ok()) << again.error().message;

  // Each URI fails at a different step: it does not parse, it has no host, or it names no port and
  // its scheme supplies none.
  const std::pair<std::string, std::string> bad_uris[] = {
      {"nonsense", "Failed to parse redirect URI 'nonsense': "},
      {"http://:5/callback", "Redirect URI 'http://:5/callback' is missing host"},
      {"gopher://127.0.0.1/x", "Redirect URI 'gopher://127.0.0.1/x' is missing port"},
  };
  for (const auto& [uri, want] : bad_uris) {
    auto l = bind_callback_listener(uri);
    ASSERT_FALSE(l.ok()) << uri;
    EXPECT_TRUE(l.error().message.starts_with(want)) << l.error().message;
  }
}

// The real opener path: `xdg-open` first on PATH is a stub that requests the callback.
TEST_F(OAuthTest, SignInThroughXdgOpen) {
  FakeOAuthServer srv;
  srv.set_metadata(200, "{\"token_endpoint\":\"" + srv.token_url() + "\"}");
  srv.push_token_answer(200, R"({"access_token":"via-browser"})");
  // Copied before PATH is changed, for the same reason as in TokensDir.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(TOLVANE_TEST_DATA) + "/servers/bin:" + old_path).c_str(), 1);
  const auto answer_file = tmp.path() / "answer.txt";
  ::setenv("STUB_ANSWER_FILE", answer_file.c_str(), 1);
  auto r = run_mcp_auth_flow("web", srv.base());
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is restored before this check, because a failing ASSERT leaves the test at once and later
  // tests would inherit the stub folder.
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The answer held nothing but the access token, so the other values are stored as absent; the
  // server name comes from the call.
  EXPECT_EQ(get_mcp_token("web"), (McpToken{"via-browser", std::nullopt, std::nullopt, std::nullopt, "web"}));
  // This code is not set anywhere in the test; it shows that the callback came from the stub.
  EXPECT_TRUE(srv.token_forms().at(0).starts_with("grant_type=authorization_code&code=stub-code&"));
}
