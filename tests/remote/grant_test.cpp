// The hosted relay grant and revoke against the maker's service faked on loopback.
#include <cstdlib>

#include "fake_maker.hpp"
#include "remote_fixture.hpp"

namespace remote_tests {
namespace {

using testing_support::FakeMaker;
using testing_support::MakerAnswer;

// The server runs on a thread of this process, so an environment variable set here reaches it. The
// variable is set only after the base has started the server, so these tests depend on the address
// being read when a request is handled, not at start-up.
class GrantTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    ::setenv("TOLVANE_MAKER_API_URL", maker_.base_url().c_str(), 1);
  }
  // The variable is removed so that it does not leak into later tests in the same process, whose
  // fake, if they have one, listens elsewhere.
  void TearDown() override {
    ::unsetenv("TOLVANE_MAKER_API_URL");
    RemoteTest::TearDown();
  }
  // Puts the account file in place directly instead of going through a login. Its token is the one
  // the requests must later carry as their bearer value.
  void sign_in() { testing_support::write_file(dir() / "config" / "auth.json", R"({"api_token":"acct-token"})"); }
  // Expects status 200 even for a refused grant: the endpoint reports failure through "ok" and
  // "error" in the body, so callers must check those.
  Json grant() {
    auto r = call("POST", "/api/settings/bridge/tolvane/grant");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r);
  }
  // Keeps the order of requests(), which lets a test compare the sequence of grants and not just
  // their number.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : maker_.requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }

  FakeMaker maker_;
};

TEST_F(GrantTest, NotSignedInSendsNothing) {
  EXPECT_EQ(grant(), Json::parse(R"({"ok":false,"error":"Not logged into TolVane. Log in first to use the TolVane bridge."})"));
  EXPECT_TRUE(maker_.requests().empty());
  // The refusal comes before anything is saved, so not even a settings file with defaults may
  // appear.
  EXPECT_FALSE(fs::exists(bridge_config::config_path(dir())));
}

TEST_F(GrantTest, SuccessStoresTheBlockAndCompanionsAndAnswersNoToken) {
  sign_in();
  // "deployed" starts as true and no mode is given, so the later false and "remote" can only come
  // from the grant.
  write_config(Json{{"remote", {{"host", "h"}, {"deployed", true}}}});
  // Answers are used in the order they are queued: this one for the installation, the 500 for the
  // mobile companion, the last for the manager companion. A failing companion must not fail the
  // grant or stop the one after it.
  maker_.push_grant({200, R"({"service":"tolvane_u1","manager_token":"MTOKEN","bridge_url":"wss://relay.test/","tolvane_id":7,"instance_id":"i-1","ws_url":"wss://x"})"});
  maker_.push_grant({500, "boom"});
  maker_.push_grant({200, R"({"service":"mgr-svc","manager_token":"MGRTOKEN"})"});
  Json v = grant();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"ok", "service", "tolvane_id", "system_id", "instance_id", "bridge_url", "ws_url"}));
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["service"], "tolvane_u1");
  EXPECT_EQ(v["tolvane_id"], 7);
  EXPECT_EQ(v["bridge_url"], "wss://relay.test/");
  // Both stored tokens, MTOKEN and MGRTOKEN, contain this text, so one search covers them.
  EXPECT_EQ(v.dump().find("TOKEN"), std::string::npos);
  std::string sid = v["system_id"];
  // The companions ask under ids derived from the system id: for "abc" the three bodies name
  // "abc", "abc-mobile" and "abc-manager", in that order.
  EXPECT_EQ(bodies("/api/bridge/grant"),
            (std::vector<std::string>{R"({"system_id":")" + sid + R"("})", R"({"system_id":")" + sid + R"(-mobile"})",
                                      R"({"system_id":")" + sid + R"(-manager"})"}));
  for (const auto& r : maker_.requests()) EXPECT_EQ(r.authorization, "Bearer acct-token");
  Json cfg = read_config();
  EXPECT_EQ(cfg["mode"], "remote");
  EXPECT_EQ(cfg["remote"]["deployed"], false);
  Json t = cfg["tolvane"];
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["manager_token"], "MTOKEN");
  EXPECT_EQ(t["logged_in"], true);
  EXPECT_EQ(t["mobile_service"], "") << "the failed companion keeps its fields";
  EXPECT_EQ(t["manager_mobile_service"], "mgr-svc");
  EXPECT_EQ(t["manager_mobile_token"], "MGRTOKEN");
  // The settings answer drops the trailing slash, while the file keeps the address as it was
  // granted, which the check after the revoke confirms.
  EXPECT_EQ(json_of(call("GET", "/api/settings/bridge"))["bridge_url"], "wss://relay.test");

  // The revoke releases all three and keeps service, url, logged_in and mode.
  Json r = json_of(call("POST", "/api/settings/bridge/tolvane/revoke"));
  EXPECT_EQ(r, Json::parse(R"({"ok":true,"enabled":false})"));
  // Three releases are sent although the mobile companion's grant failed, so a revoke does not
  // depend on which grants succeeded.
  EXPECT_EQ(bodies("/api/bridge/revoke").size(), 3u);
  t = read_config()["tolvane"];
  EXPECT_EQ(t["enabled"], false);
  EXPECT_EQ(t["manager_token"], "");
  EXPECT_EQ(t["manager_mobile_token"], "");
  EXPECT_EQ(t["service"], "tolvane_u1");
  EXPECT_EQ(t["url"], "wss://relay.test/");
  EXPECT_EQ(t["logged_in"], true);
  EXPECT_EQ(read_config()["mode"], "remote");
}

TEST_F(GrantTest, RefusalsAreAnsweredAndKeptAsLastError) {
  sign_in();
  struct Case {
    MakerAnswer answer;
    std::string type;
    std::string error;
    bool kept;
  };
  // Longer than the 500 characters kept from a body: the expected error is the 22 characters of
  // "HTTP 502 Bad Gateway: " plus 500 of the 700, so 522 in all.
  std::string long_body(700, 'x');
  // A JSON error body yields its message with the code in brackets, while any other body is quoted
  // after the status and its reason phrase.
  std::vector<Case> cases = {
      {{401, R"({"error":{"message":"expired","code":"auth"}})"}, "application/json", "HTTP 401: expired (auth)", true},
      {{502, long_body}, "text/plain", "HTTP 502 Bad Gateway: " + long_body.substr(0, 500), true},
  };
  for (const auto& c : cases) {
    maker_.push_grant(c.answer, c.type);
    Json v = grant();
    EXPECT_EQ(v, Json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(read_config()["tolvane"]["last_error"], c.error);
  }
  // An empty 2xx body is a bad answer; the earlier error stays.
  maker_.push_grant({200, ""});
  Json v = grant();
  EXPECT_EQ(v["ok"], false);
  // rfind with position 0 is a prefix test; the parser's own wording after it is left open.
  EXPECT_EQ(v["error"].get<std::string>().rfind("bad grant response: ", 0), 0u) << v;
  EXPECT_EQ(read_config()["tolvane"]["last_error"], cases.back().error);
  EXPECT_EQ(read_config()["tolvane"]["enabled"], false);

  // An empty object enables the block with empty texts and null pass-throughs.
  v = grant();
  // No answer was queued for this grant, so it is served by the fake's default.
  EXPECT_EQ(v["ok"], true);
  EXPECT_TRUE(v["tolvane_id"].is_null() && v["instance_id"].is_null() && v["ws_url"].is_null());
  // A successful grant clears the error that the 502 case left behind.
  EXPECT_EQ(read_config()["tolvane"]["last_error"], "");
}

// The address is replaced while the server is already running. Port 1 on loopback is expected to
// have no listener, so the connection itself fails and no HTTP status is involved.
TEST_F(GrantTest, UnreachableServiceIsKeptAsLastError) {
  sign_in();
  ::setenv("TOLVANE_MAKER_API_URL", "http://127.0.0.1:1", 1);
  Json v = grant();
  EXPECT_EQ(v["ok"], false);
  std::string error = v["error"];
  EXPECT_EQ(error.rfind("could not reach TolVane: ", 0), 0u) << error;
  EXPECT_EQ(read_config()["tolvane"]["last_error"], error);
}

TEST_F(GrantTest, RevokeWhileSignedOutSendsNothingAndStillClears) {
  // The block is written by hand and there is no account file, so the revoke has no account token
  // to send. The local credentials must go all the same, and "service" must stay as it does after
  // a signed-in revoke.
  write_config(Json{{"tolvane", {{"enabled", true}, {"manager_token", "T"}, {"mobile_service", "m"}, {"service", "s"}}}});
  EXPECT_EQ(json_of(call("POST", "/api/settings/bridge/tolvane/revoke")), Json::parse(R"({"ok":true,"enabled":false})"));
  EXPECT_TRUE(maker_.requests().empty());
  Json t = read_config()["tolvane"];
  EXPECT_EQ(t["enabled"], false);
  EXPECT_EQ(t["manager_token"], "");
  EXPECT_EQ(t["mobile_service"], "");
  EXPECT_EQ(t["service"], "s");
}

}  // namespace
}  // namespace remote_tests
