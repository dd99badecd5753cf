// The relay settings, sharing and remote-mode endpoints through a real server: answers and
// their key order, what the settings file holds afterwards, and that no stored credential
// ever appears in an answer.
#include <regex>

#include "remote_fixture.hpp"

namespace remote_tests {
namespace {

class SettingsTest : public RemoteTest {};

// Keys and secrets are 48 lower-case hex digits, which is 24 bytes. regex_match needs the whole
// text to fit, so a longer value fails too.
const std::regex kToken("[0-9a-f]{48}");

// No settings file is written first, so these values are the built-in defaults.
TEST_F(SettingsTest, FreshSettingsAnswerTheDefaultsInOrder) {
  auto r = call("GET", "/api/settings/bridge");
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = json_of(r);
  // The whole list is compared, so an added, missing or moved key fails the test.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"mode", "local_port", "bridge_url", "entry_url", "service",
                                               "has_manager_token", "connected", "connecting", "system_id",
                                               "instance_id", "device_name", "share", "remote", "tolvane", "binary",
                                               "has_password"}));
  EXPECT_EQ(v["mode"], "local");
  EXPECT_EQ(v["local_port"], 8788);
  // Both local addresses are built from local_port, once as ws and once as http.
  EXPECT_EQ(v["bridge_url"], "ws://127.0.0.1:8788");
  EXPECT_EQ(v["entry_url"], "http://127.0.0.1:8788");
  EXPECT_EQ(v["service"], "tolvane");
  EXPECT_EQ(v["has_manager_token"], false);
  // Without an account service the id is "system:" followed by the system id; the next test shows
  // the other form, service then "@" then system id.
  EXPECT_EQ(v["instance_id"], "system:" + v["system_id"].get<std::string>());
  EXPECT_EQ(keys(v["share"]), (std::vector<std::string>{"enabled", "name", "key", "pending_requests", "connections"}));
  EXPECT_EQ(keys(v["remote"]),
            (std::vector<std::string>{"host", "ssh_port", "ssh_user", "bridge_port", "deployed", "last_error"}));
  EXPECT_EQ(v["remote"]["ssh_port"], 22);
  EXPECT_EQ(v["remote"]["ssh_user"], "root");
  EXPECT_EQ(v["remote"]["bridge_port"], 8788);
  EXPECT_EQ(keys(v["tolvane"]), (std::vector<std::string>{"enabled", "service", "url", "logged_in", "last_error"}));
  EXPECT_EQ(v["has_password"], false);
}

TEST_F(SettingsTest, InstanceIdUsesTheAccountServiceEvenWhenItsBlockIsOff) {
  // The two fields draw on different blocks: with the account block off, "service" comes from
  // "remote", yet the instance id is still built from "acct".
  write_config(Json{{"remote", {{"service", "self-hosted"}}}, {"tolvane", {{"enabled", false}, {"service", "acct"}}}});
  Json v = json_of(call("GET", "/api/settings/bridge"));
  EXPECT_EQ(v["service"], "self-hosted");
  EXPECT_EQ(v["instance_id"], "acct@" + v["system_id"].get<std::string>());
}

// The cases run in order against one settings file, and each sees what the earlier ones saved. The
// null device name, for instance, must leave the "laptop" stored by the case before it, so
// reordering the table changes what it proves.
TEST_F(SettingsTest, PutAppliesEachMemberAsTheTableSays) {
  struct Case {
    Json patch;
    std::function<void(const Json& cfg, const Json& answer)> check;
  };
  // "deployed" is true here so that the switch to remote mode has something to reset.
  write_config(Json{{"mode", "local"}, {"remote", {{"host", "h"}, {"deployed", true}, {"service", "svc"}}},
                    {"device_name", "desk"}});
  std::vector<Case> cases = {
      {Json{{"mode", "Remote"}}, [](const Json& c, const Json&) { EXPECT_EQ(c["mode"], "local"); }},
      {Json{{"mode", ""}}, [](const Json& c, const Json&) { EXPECT_EQ(c["mode"], "local"); }},
      {Json{{"mode", "remote"}},
       [](const Json& c, const Json& a) {
         // Only the exact lower-case word changed the mode; "Remote" and the empty text were
         // accepted with status 200 and ignored.
         EXPECT_EQ(c["mode"], "remote");
         EXPECT_EQ(c["remote"]["deployed"], false);
         EXPECT_EQ(a["remote_deployed"], false);
         // The mode is now remote, but the deployment was just reset and no account block is
         // enabled, so the answer has no relay address to give.
         EXPECT_TRUE(a["bridge_url"].is_null());
       }},
      {Json{{"device_name", "  laptop  "}}, [](const Json& c, const Json&) { EXPECT_EQ(c["device_name"], "laptop"); }},
      {Json{{"device_name", nullptr}}, [](const Json& c, const Json&) { EXPECT_EQ(c["device_name"], "laptop"); }},
      {Json{{"host", "  spaced  "}, {"ssh_port", 2222}, {"bridge_port", 0}, {"ssh_user", "u"}},
       [](const Json& c, const Json&) {
         // The host is stored with its spaces, whereas the device name above is trimmed.
         EXPECT_EQ(c["remote"]["host"], "  spaced  ");
         EXPECT_EQ(c["remote"]["ssh_port"], 2222);
         // Zero is kept as given and not replaced by the default 8788.
         EXPECT_EQ(c["remote"]["bridge_port"], 0);
         EXPECT_EQ(c["remote"]["ssh_user"], "u");
       }},
      {Json{{"local_port", 9000}, {"unknown", 1}}, [](const Json& c, const Json& a) {
         EXPECT_EQ(c["local_port"], 9000);
         // An unknown member is ignored without an error and does not show up in the answer, whose
         // key set is fixed.
         EXPECT_EQ(keys(a), (std::vector<std::string>{"ok", "mode", "bridge_url", "entry_url", "remote_deployed"}));
       }},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/api/settings/bridge", c.patch);
    ASSERT_EQ(r.status, 200) << c.patch << " " << r.body;
    // The file is read again after each request, so the check sees what was saved and not only
    // what was answered.
    c.check(read_config(), json_of(r));
  }
}

TEST_F(SettingsTest, RefusedPutsChangeNothing) {
  write_config(Json{{"local_port", 9100}, {"device_name", "kept"}});
  // The raw text is kept, so even a rewrite with equal values in another layout would show up at
  // the end.
  std::string before = testing_support::read_file(bridge_config::config_path(dir()));
  // 70000 is above the largest port, 65535, and -1 is below the range; the other three give a
  // member the wrong JSON type. Numbers in text form are not converted.
  for (const Json& patch : {Json{{"local_port", 70000}}, Json{{"local_port", -1}}, Json{{"ssh_port", "22"}},
                            Json{{"host", 5}}, Json{{"device_name", true}}}) {
    auto r = call("PUT", "/api/settings/bridge", patch);
    EXPECT_GE(r.status, 400) << patch;
    EXPECT_LT(r.status, 500) << patch;
  }
  // call() sends a dumped Json object, which cannot hold the same key twice, so this request is
  // put together by hand.
  test_client::Call c;
  c.method = "PUT";
  c.url = url("/api/settings/bridge");
  c.body = R"({"device_name":"a","device_name":"b"})";
  c.headers = {"Content-Type: application/json"};
  c.send_body = true;
  EXPECT_GE(test_client::request(c).status, 400) << "a member given twice";
  // The headers are replaced, not extended, and the body becomes a valid empty object, so the
  // content type is the only thing left to refuse.
  c.headers = {"Content-Type: text/plain"};
  c.body = "{}";
  EXPECT_GE(test_client::request(c).status, 400) << "no JSON content type";
  EXPECT_EQ(testing_support::read_file(bridge_config::config_path(dir())), before);
}

TEST_F(SettingsTest, EmptyPutStillSavesAndWakesTheRelaySession) {
  auto r = call("PUT", "/api/settings/bridge", Json::object());
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(fs::exists(bridge_config::config_path(dir())));
  // Nothing advances this clock, so the one-hour wait relies on the wake-up left by the PUT before
  // it began.
  core::ManualClock clock;
  EXPECT_TRUE(reg_->wake.wait_for(clock, std::chrono::hours(1), {})) << "a remembered wake-up ends the next wait";
}

TEST_F(SettingsTest, SharingMakesKeyAndSecretOnceAndAnswersOnlyTheKey) {
  auto r = call("PUT", "/api/settings/bridge/share", Json{{"enabled", true}, {"name", "  Office  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = json_of(r);
  // The secret is made together with the key but is missing from this list; it can be seen only in
  // the settings file.
  EXPECT_EQ(keys(v["share"]), (std::vector<std::string>{"enabled", "name", "key"}));
  std::string key = v["share"]["key"];
  EXPECT_TRUE(std::regex_match(key, kToken)) << key;
  Json cfg = read_config();
  std::string secret = cfg["share"]["api_secret"];
  EXPECT_TRUE(std::regex_match(secret, kToken));
  EXPECT_NE(secret, key);
  EXPECT_EQ(cfg["share"]["name"], "Office");

  EXPECT_EQ(json_of(call("PUT", "/api/settings/bridge/share", Json{{"enabled", "true"}}))["share"]["enabled"], true)
      << "a text is no boolean: the flag stays";
  // Switching sharing off keeps both key and secret, so a key already handed out is the same when
  // sharing is enabled again.
  v = json_of(call("PUT", "/api/settings/bridge/share", Json{{"enabled", false}}));
  EXPECT_EQ(v["share"]["enabled"], false);
  EXPECT_EQ(v["share"]["key"], key);
  EXPECT_EQ(read_config()["share"]["api_secret"], secret);
  // An array has no members to apply, and the request is answered as a success, not refused.
  EXPECT_EQ(json_of(call("PUT", "/api/settings/bridge/share", Json::array()))["ok"], true);
}

TEST_F(SettingsTest, GetMakesAMissingShareKeyOnceAndNoAnswerCarriesAStoredSecret) {
  // Each credential is a distinct marker text, so a failure names the one that leaked. The share
  // block has a secret but no key, which makes the first GET create one.
  write_config(Json{{"remote", {{"manager_token", "SELFHOSTEDTOKEN"}}},
                    {"tolvane", {{"enabled", true}, {"manager_token", "ACCOUNTTOKEN"}, {"mobile_manager_token", "MOBILETOK"},
                                 {"manager_mobile_token", "MGRMOBTOK"}, {"url", "wss://relay.example/"}}},
                    {"share", {{"enabled", true}, {"api_secret", "SHARESECRET"}}}});
  set_shares({Json{{"service", "other"}, {"api_entry", "E"}, {"api_secret", "REMOTESECRET"}}});
  Json first = json_of(call("GET", "/api/settings/bridge"));
  std::string key = first["share"]["key"];
  EXPECT_TRUE(std::regex_match(key, kToken));
  // The same key on a second read shows that the first GET saved what it made.
  EXPECT_EQ(json_of(call("GET", "/api/settings/bridge"))["share"]["key"], key);
  // The answer may tell that a token exists, but not what it is.
  EXPECT_EQ(first["has_manager_token"], true);

  std::vector<std::string> bodies;
  bodies.push_back(call("GET", "/api/settings/bridge").body);
  bodies.push_back(call("PUT", "/api/settings/bridge", Json::object()).body);
  bodies.push_back(call("PUT", "/api/settings/bridge/share", Json{{"enabled", true}}).body);
  bodies.push_back(call("GET", "/api/bridge/shares").body);
  // The activation comes before the status request, so that the status answer has an active share
  // to describe, the likeliest place for REMOTESECRET to slip through.
  bodies.push_back(call("POST", "/api/remote/activate", Json{{"service", "other"}}).body);
  bodies.push_back(call("GET", "/api/remote/status").body);
  for (const auto& b : bodies)
    for (const char* secret : {"SELFHOSTEDTOKEN", "ACCOUNTTOKEN", "MOBILETOK", "MGRMOBTOK", "SHARESECRET", "REMOTESECRET"})
      EXPECT_EQ(b.find(secret), std::string::npos) << secret << " in " << b;
}

TEST_F(SettingsTest, SharesOfOthersLeaveOutTheOwnShareAndEverySecret) {
  // With no settings written the own service is the default "tolvane", so the first entry is
  // dropped. The second loses only its secret, and the plain text and the numeric service pass
  // through unchanged and in order.
  set_shares({Json{{"service", "tolvane"}, {"api_entry", "mine"}}, Json{{"service", "b"}, {"api_secret", "x"}, {"n", 1}},
              Json("loose"), Json{{"service", 7}}});
  Json v = json_of(call("GET", "/api/bridge/shares"));
  EXPECT_EQ(keys(v), (std::vector<std::string>{"connected", "shares"}));
  EXPECT_EQ(v["shares"], Json::parse(R"([{"service":"b","n":1},"loose",{"service":7}])"));
}

TEST_F(SettingsTest, ShareFramesGoToTheRelayAndRefusalsSayWhy) {
  // The key is blank once trimmed. It gets 400 although no session is open, so the input is
  // checked before the connection.
  EXPECT_EQ(call("POST", "/api/bridge/share/connect", Json{{"share_key", "   "}}).status, 400);
  auto r = call("POST", "/api/bridge/share/connect", Json{{"share_key", "k"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json_of(r), Json::parse(R"({"ok":false,"error":"bridge not connected"})"));
  // A number is treated like a missing member and gets the same message.
  EXPECT_EQ(json_of(call("POST", "/api/bridge/share/disconnect", Json{{"requester_service", 5}})),
            Json::parse(R"({"ok":false,"error":"requester_service is required"})"));

  connect_session();
  // "pending" tells the caller that the request was only handed to the relay; the owner's decision
  // is not part of this answer.
  r = call("POST", "/api/bridge/share/connect", Json{{"share_key", "  abc  "}});
  EXPECT_EQ(json_of(r), Json::parse(R"({"ok":true,"pending":true})"));
  // The request id is taken from the path. The body does not mention approval, and the frame below
  // then carries false, so leaving it out means a refusal.
  EXPECT_EQ(json_of(call("POST", "/api/bridge/share/connect/req-9", Json::object())), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("POST", "/api/bridge/share/disconnect", Json{{"requester_service", " b "}}).status, 200);
  auto frames = sent_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "share.connect");
  EXPECT_EQ(frames[0]["share_key"], "abc");
  EXPECT_EQ(frames[1], Json::parse(R"({"type":"share.connect_confirm","request_id":"req-9","approved":false})"));
  // The requester's name goes out with its spaces, unlike the share key, which was trimmed to
  // "abc".
  EXPECT_EQ(frames[2], Json::parse(R"({"type":"share.disconnect","requester_service":" b "})"));

  // The list is put straight into the registry, in place of a report from the relay.
  reg_->connections.set({Json{{"requester_service", "b"}}});
  EXPECT_EQ(json_of(call("GET", "/api/bridge/share/connections")),
            Json::parse(R"({"connections":[{"requester_service":"b"}]})"));
}

TEST_F(SettingsTest, RemoteModeActivationFollowsTheShareList) {
  // "a" is listed twice to show that the first match wins, giving "EA" and not "second". The last
  // two have an entry that is null or a number, and both count as having none.
  set_shares({Json{{"service", "a"}, {"api_entry", "EA"}, {"api_secret", "s"}},
              Json{{"service", "a"}, {"api_entry", "second"}}, Json{{"service", "b"}, {"api_entry", "EB"}},
              Json{{"service", "old"}, {"api_entry", nullptr}}, Json{{"service", "num"}, {"api_entry", 3}}});
  EXPECT_EQ(json_of(call("GET", "/api/remote/status")), Json::parse(R"({"active":false})"));
  auto r = call("POST", "/api/remote/activate", Json{{"service", "a"}});
  EXPECT_EQ(json_of(r), Json::parse(R"({"ok":true,"service":"a","share":{"service":"a","api_entry":"EA"}})"));
  struct Case {
    const char* service;
    int status;
    const char* error;
  };
  // Names must match exactly: neither a different case nor a leading space finds "a". Unknown
  // services get 404, known ones without a usable entry 503.
  for (const Case& c : {Case{"missing", 404, "remote app not found"}, Case{"A", 404, "remote app not found"},
                        Case{" a", 404, "remote app not found"},
                        Case{"old", 503, "remote app has no API entry (offline or old version)"},
                        Case{"num", 503, "remote app has no API entry (offline or old version)"}}) {
    r = call("POST", "/api/remote/activate", Json{{"service", c.service}});
    EXPECT_EQ(r.status, c.status) << c.service;
    EXPECT_EQ(json_of(r), (Json{{"error", c.error}})) << c.service;
    // A failed activation must not clear or replace the remote chosen before it.
    EXPECT_EQ(app_->active_remote.get(), std::optional<std::string>("a")) << "the earlier remote stays active";
  }
  EXPECT_GE(call("POST", "/api/remote/activate", Json::object()).status, 400);
  EXPECT_EQ(call("POST", "/api/remote/activate", Json{{"service", "b"}}).status, 200);
  // The active remote is remembered by name and its share is looked up for each status, so
  // emptying the list leaves "b" active with a null share.
  set_shares({});
  EXPECT_EQ(json_of(call("GET", "/api/remote/status")), Json::parse(R"({"active":true,"service":"b","share":null})"));
  EXPECT_EQ(json_of(call("POST", "/api/remote/deactivate")), Json::parse(R"({"ok":true})"));
  // Deactivating with nothing active is a success as well, so clients may repeat it.
  EXPECT_EQ(json_of(call("POST", "/api/remote/deactivate")), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(json_of(call("GET", "/api/remote/status")), Json::parse(R"({"active":false})"));
}

}  // namespace
}  // namespace remote_tests
