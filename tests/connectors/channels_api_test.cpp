// The connectors and channels endpoints, and the bot channel end to end, on a real manager.
#include <gtest/gtest.h>

#include "fake_bot_api.hpp"
#include "manager_fixture.hpp"
#include "test_support.hpp"

namespace {

using testing_support::BotReply;
using testing_support::FakeReply;
using testing_support::FakeToolCall;
using testing_support::write_file;

// Runs each test against a manager started over files the test has written to its own data folder
// first.
class ChannelsApiTest : public ManagerWithFakeTest {
 protected:
  // Keeps the order of the answer, so comparing the result with an array checks the sorting as
  // well as the membership.
  Json channels_of(const Json& listing) {
    Json ids = Json::array();
    for (const auto& c : listing["channels"]) ids.push_back(c["id"]);
    return ids;
  }
};

// The three stored channels are written out of order, and "z" names a connector that is not
// installed. The full listing must sort them and still show "z", while the status of one connector
// shows only the channels that name it.
TEST_F(ChannelsApiTest, ConnectorsAndTheirStatus) {
  write_file(dir() / "config" / "ai" / "connectors" / "b-bot" / "connector.toml", "name = \"B\"\n");
  write_file(dir() / "data" / "channels.json", R"({
  "b-1": {"id": "b-1", "connector": "generic-webhook"},
  "a-2": {"id": "a-2", "connector": "generic-webhook"},
  "z": {"id": "z", "connector": "not-there"}
})");
  start_manager(false);
  Json all = call("GET", "/api/connectors");
  Json names = Json::array();
  for (const auto& c : all["connectors"]) names.push_back(c["name"]);
  // One listing, in ascending byte order of name.
  EXPECT_EQ(names, Json::parse(R"(["B","generic-webhook","secretary-webapp","webapp-network","zelm-bridge-entry"])"));
  // The name comes from the definition, not from its folder "b-bot". Keys the file leaves out are
  // listed as empty strings, except the runtime, which becomes "native".
  EXPECT_EQ(all["connectors"][0].dump(), R"({"name":"B","version":"","kind":"","runtime":"native","description":""})");
  EXPECT_EQ(channels_of(all), Json::parse(R"(["a-2","b-1","z"])"));
  // This listing has 13 fields per channel. The workspace listing, spelled out in the next test,
  // adds `manager_peer` as a fourteenth.
  EXPECT_EQ(all["channels"][0].size(), 13u);
  // The company header changes nothing here.
  EXPECT_EQ(send("GET", "/api/connectors", std::nullopt, 200, {"x-company-id: other"}).body, send("GET", "/api/connectors", std::nullopt).body);

  Json status = call("GET", "/api/connectors/generic-webhook/status");
  EXPECT_EQ(status["connector"]["runtime"], "http");
  EXPECT_EQ(channels_of(status), Json::parse(R"(["a-2","b-1"])"));
  // Connector names are matched with their case: "b" is refused although "B" is installed, and "B"
  // itself answers with no channels because none uses it.
  EXPECT_EQ(call("GET", "/api/connectors/b/status").dump(), R"({"error":"connector 'b' not installed"})");
  EXPECT_EQ(channels_of(call("GET", "/api/connectors/B/status")), Json::array());
}

// Walks one manager through listing, upsert and deletion as two companies. The steps build on each
// other: the later ones see the channels the earlier ones stored.
TEST_F(ChannelsApiTest, ListingUpsertAndDeletionWithTheCompanyRule) {
  write_file(dir() / "config" / "companies.json", R"({"default": {"id": "default", "name": "Default"}, "acme": {"id": "acme", "name": "Acme"}})");
  // The blank company of "mine" counts as the default one, and "theirs" belongs to acme. "hook"
  // also names acme but is a plain webhook; the listings below show it to both companies, so there
  // the company separates only the web app channels.
  write_file(dir() / "data" / "channels.json", R"({
  "mine": {"id": "mine", "connector": "secretary-webapp", "config": {"webapp": "divar", "company": " "}},
  "theirs": {"id": "theirs", "connector": "secretary-webapp", "config": {"webapp": "eitaa", "company": "acme"}},
  "open": {"id": "open", "connector": "generic-webhook", "config": {}},
  "hook": {"id": "hook", "connector": "generic-webhook", "config": {"company": "acme"}}
})");
  // The default company's application "bale" with a network-level skill.
  // The start-up sweep keeps only the Zaderurud channels whose applications are stored.
  write_file(dir() / "config" / "secretary.json",
             R"({"webapps": [{"id": "bale", "title": "Bale", "manager_peer": "+989121234567"}, {"id": "divar", "title": "Divar"}]})");
  // Each company has its own application file. Without this entry the start-up sweep would drop
  // "theirs", and the acme listing and the deletion refusal below would have nothing to work on.
  write_file(dir() / "config" / "secretary.acme.json", R"({"webapps": [{"id": "eitaa", "title": "Eitaa"}]})");
  write_file(dir() / "config" / "ai" / "skills" / "webapp-bale" / "SKILL.md", "---\nname: webapp-bale\ndescription: Bale.\n---\nB");
  // The "network" part of this adapter is what the upsert of "secretary-bale" relies on further
  // down, when its connector is switched.
  write_file(dir() / "config" / "ai" / "skills" / "webapp-bale" / "adapter.json",
             R"({"format": 1, "platform": {"slug": "bale"}, "network": {"transport": "poll"}, "interfaces": {"search": {"server": "find"}}})");
  start_manager(false);
  const std::vector<std::string> acme = {"x-company-id: acme"};
  Json mine = call("GET", "/api/workspaces/w1/channels");
  EXPECT_EQ(channels_of(mine), Json::parse(R"(["files","hook","mine","open"])"));
  // "files" is not in channels.json: the manager supplies it itself, marked `builtin`, with null
  // config and state. The full dump pins both the field order and the defaults.
  Json files = mine["channels"][0];
  EXPECT_EQ(files.dump(),
            R"({"id":"files","workspace":"","connector":"builtin","title":"Files & Folders","enabled":true,"config":null,)"
            R"("allow_from":[],"state":null,"routing":{"mode":"","default_staff":"","peers":{},"workflow":"","group":""},)"
            R"("capabilities":{"inputs":[],"interfaces":[],"outputs":[]},)"
            R"("connection":{"mode":"direct","bridge_url":"","entry":"","transport":"http","local_url":"","secret_token":""},)"
            R"("ignore":[],"builtin":true,"manager_peer":""})");
  // Index 1 is "hook" and index 2 is "mine". A webhook has no application to take a manager peer
  // from, so it gets an empty string; for "mine" only the type is checked.
  EXPECT_EQ(mine["channels"][1]["manager_peer"], "");
  EXPECT_TRUE(mine["channels"][2]["manager_peer"].is_string());
  // The workspace in the path does not filter the listing: two different workspaces get identical
  // bodies.
  EXPECT_EQ(send("GET", "/api/workspaces/other/channels").body, send("GET", "/api/workspaces/w1/channels").body);
  EXPECT_EQ(channels_of(Json::parse(send("GET", "/api/workspaces/w1/channels", std::nullopt, 200, acme).body)),
            Json::parse(R"(["files","hook","open","theirs"])"));
  // An unknown company acts as the default one.
  EXPECT_EQ(send("GET", "/api/workspaces/w1/channels", std::nullopt, 200, {"x-company-id: nobody"}).body,
            send("GET", "/api/workspaces/w1/channels").body);

  // Upsert: the defaults of a bare record, the path's workspace, the discovered capabilities.
  Json made = call("PUT", "/api/workspaces/w1/channels", Json{{"id", "new"}, {"connector", "generic-webhook"}});
  // The request held only an id and a connector, so the workspace, the enabled flag and the
  // capabilities checked here were all filled in by the manager.
  EXPECT_EQ(made["ok"], true);
  EXPECT_EQ(made["channel"]["workspace"], "w1");
  EXPECT_EQ(made["channel"]["enabled"], true);
  EXPECT_EQ(made["channel"]["capabilities"]["interfaces"][0]["name"], "reply");
  // A workspace of one space is not empty, so the path's "w1" does not replace it. Interfaces sent
  // by the caller are stored as they are, with nothing discovered added to them.
  Json kept = call("PUT", "/api/workspaces/w1/channels",
                   Json{{"id", "kept"}, {"workspace", " "},
                        {"capabilities", {{"interfaces", {{{"name", "only"}}}}}}});
  EXPECT_EQ(kept["channel"]["workspace"], " ");
  EXPECT_EQ(kept["channel"]["capabilities"]["interfaces"].size(), 1u);
  EXPECT_EQ(kept["channel"]["capabilities"]["interfaces"][0]["name"], "only");
  // An empty interface list triggers discovery, and the discovered set replaces the whole of what
  // was sent. That is why the caller's input "mine" gives way to "webhook.received".
  Json refilled = call("PUT", "/api/workspaces/w1/channels",
                       Json{{"id", "refilled"}, {"connector", "generic-webhook"},
                            {"capabilities", {{"inputs", {{{"id", "mine"}}}}, {"interfaces", Json::array()}}}});
  EXPECT_EQ(refilled["channel"]["capabilities"]["inputs"][0]["id"], "webhook.received");
  // The upsert has reached the file on disk, not just the running manager's memory.
  EXPECT_NE(testing_support::read_file(dir() / "data" / "channels.json").find("\"refilled\""), std::string::npos);

  // A channel of an application with a network-level skill is put on that runtime.
  Json net = call("PUT", "/api/workspaces/w1/channels",
                  Json{{"id", "secretary-bale"}, {"connector", "secretary-webapp"}, {"config", {{"webapp", "bale"}}}});
  // The request asked for "secretary-webapp"; the manager changed the connector because the
  // application has an adapter with a network part.
  EXPECT_EQ(net["channel"]["connector"], "webapp-network");

  // Refusals: another company's application, a slash in the id, bodies that do not fit.
  auto other = send("PUT", "/api/workspaces/w1/channels",
                    Json{{"id", "x"}, {"connector", "secretary-webapp"}, {"config", {{"webapp", "eitaa"}, {"company", "acme"}}}}, 409);
  EXPECT_EQ(other.body, R"({"ok":false,"error":"web app belongs to another company"})");
  // Ids appear as a single path segment in the delete and ignore routes, which a slash would split
  // in two.
  EXPECT_EQ(send("PUT", "/api/workspaces/w1/channels", Json{{"id", "wa/1"}}, 400).body,
            R"({"ok":false,"error":"channel id must not contain '/'"})");
  // Well-formed JSON of the wrong shape, here a missing id and then a string where a boolean
  // belongs, is answered with 422. Text that is not JSON gets 400 further down.
  send("PUT", "/api/workspaces/w1/channels", Json{{"title", "no id"}}, 422);
  send("PUT", "/api/workspaces/w1/channels", Json{{"id", "t"}, {"enabled", "yes"}}, 422);
  // `send` takes a Json value, so it can express neither a broken body nor another content type;
  // this helper sends raw text with a chosen header and returns only the status.
  auto raw_put = [&](const std::string& body, const std::string& type) {
    test_client::Call c;
    c.method = "PUT";
    c.url = url("/api/workspaces/w1/channels");
    c.headers = {"Content-Type: " + type};
    c.body = body;
    c.send_body = true;
    return test_client::request(c).status;
  };
  EXPECT_EQ(raw_put("{", "application/json"), 400);
  EXPECT_EQ(raw_put(R"({"id":"p"})", "text/plain"), 415);

  // Deletion: another company's channel stays; an unknown id is no failure; "files" stays listed.
  EXPECT_EQ(send("DELETE", "/api/workspaces/w1/channels/theirs", std::nullopt, 409).body,
            R"({"ok":false,"error":"channel belongs to another company"})");
  // The request that was just refused with 409 succeeds once the header names the owning company.
  EXPECT_EQ(Json::parse(send("DELETE", "/api/workspaces/w1/channels/theirs", std::nullopt, 200, acme).body)["ok"], true);
  EXPECT_EQ(call("DELETE", "/api/workspaces/w1/channels/nothing", Json()).dump(), R"({"ok":true})");
  EXPECT_EQ(call("DELETE", "/api/workspaces/w1/channels/files", Json()).dump(), R"({"ok":true})");
  // Deleting "files" reported success, yet it is still listed. It comes first because its id sorts
  // before the others stored by now.
  EXPECT_EQ(channels_of(call("GET", "/api/workspaces/w1/channels"))[0], "files");
}

// A bot token typed into `token_ref` is listed masked to its last four characters; writing
// the listed channel back keeps the stored token, and a real change replaces it.
TEST_F(ChannelsApiTest, RawBotTokensAreListedMaskedAndSurviveARoundTrip) {
  // The token has 33 characters; the listing shows eight stars and the last four, "WXYZ". The
  // second channel holds a reference to a secret instead of a token, and references are listed
  // unmasked.
  const std::string token = "123456:ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  write_file(dir() / "data" / "channels.json", R"({
  "bot": {"id": "bot", "connector": "telegram", "config": {"token_ref": ")" + token + R"("}},
  "ref": {"id": "ref", "connector": "telegram", "config": {"token_ref": "secret:tg"}}
})");
  start_manager(false);
  // Returns null for an id that is not listed, so the comparisons in the loop fail instead of
  // passing by accident.
  auto listed = [&](const Json& listing, const std::string& id) {
    for (const auto& c : listing["channels"])
      if (c["id"] == id) return c;
    return Json();
  };
  for (const char* path : {"/api/connectors", "/api/workspaces/w1/channels"}) {
    const Json all = call("GET", path);
    EXPECT_EQ(listed(all, "bot")["config"]["token_ref"], "********WXYZ") << path;
    EXPECT_EQ(listed(all, "ref")["config"]["token_ref"], "secret:tg") << path;
    // Searches the whole body, which would also catch the token leaking through some other field.
    EXPECT_EQ(send("GET", path, std::nullopt).body.find(token), std::string::npos) << path;
  }
  Json back = listed(call("GET", "/api/workspaces/w1/channels"), "bot");
  // The listing adds this field; it is taken out so that what is written back is the channel
  // record alone.
  back.erase("manager_peer");
  back["title"] = "Renamed";
  Json saved = call("PUT", "/api/workspaces/w1/channels", back);
  // The answer to a write is masked as well. The record sent held the masked text, and the file
  // still has the full token, so the mask was taken as "unchanged" and not stored as a new value.
  EXPECT_EQ(saved["channel"]["config"]["token_ref"], "********WXYZ");
  EXPECT_NE(testing_support::read_file(dir() / "data" / "channels.json").find(token), std::string::npos)
      << "the stored token stays";
  back["config"]["token_ref"] = "999:NEW-TOKEN-VALUE-0000";
  call("PUT", "/api/workspaces/w1/channels", back);
  const std::string file = testing_support::read_file(dir() / "data" / "channels.json");
  // A value that is not the mask of the stored token replaces it, and the old token is gone from
  // the file.
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find("999:NEW-TOKEN-VALUE-0000"), std::string::npos);
}

// Checks answers and announcements together. Events are read in order, so the test proves silence
// by making a real change on another channel and expecting that one to be the next event.
TEST_F(ChannelsApiTest, IgnoreListEditsAnnounceOnlyRealChanges) {
  write_file(dir() / "config" / "companies.json", R"({"default": {"id": "default", "name": "Default"}, "acme": {"id": "acme", "name": "Acme"}})");
  write_file(dir() / "data" / "channels.json", R"({
  "c": {"id": "c", "connector": "generic-webhook"},
  "d": {"id": "d", "connector": "generic-webhook"},
  "theirs": {"id": "theirs", "connector": "secretary-webapp", "config": {"webapp": "eitaa", "company": "acme"}}
})");
  write_file(dir() / "config" / "secretary.acme.json", R"({"webapps": [{"id": "eitaa", "title": "Eitaa"}]})");
  start_manager(false);
  auto events = open_events("/api/events");
  const std::string base = "/api/workspaces/w/channels/";
  // The spaces around the peer are trimmed before it is stored, as the listing below confirms.
  EXPECT_EQ(call("POST", base + "c/ignore", Json{{"peer", " 09123456789 "}, {"title", "Ali"}}).dump(), R"({"ok":true,"added":true})");
  EXPECT_EQ(wait_for(*events, "channels.updated")["channel"], "c");
  // This is the same phone number in another spelling. Both reduce to one key starting with +98,
  // so nothing is added and no event follows.
  EXPECT_EQ(call("POST", base + "c/ignore", Json{{"peer", "+98 912 345 6789"}}).dump(), R"({"ok":true,"added":false})");
  EXPECT_EQ(send("POST", base + "c/ignore", Json{{"peer", "  "}}, 400).body, R"({"ok":false,"error":"peer is required"})");
  // The order of the checks shows here: a blank peer is refused with 400 even on an unknown
  // channel, and 404 needs a usable peer. The company check comes before both, since the blank
  // peer on "theirs" gets 409.
  EXPECT_EQ(send("POST", base + "nope/ignore", Json{{"peer", " "}}, 400).body, R"({"ok":false,"error":"peer is required"})");
  EXPECT_EQ(send("POST", base + "nope/ignore", Json{{"peer", "x"}}, 404).body, R"({"ok":false,"error":"unknown channel 'nope'"})");
  EXPECT_EQ(send("POST", base + "theirs/ignore", Json{{"peer", ""}}, 409).body,
            R"({"ok":false,"error":"channel belongs to another company"})");
  // Index 0 is "c", not "files": the built-in channel is sorted by id among the others and not
  // pinned to the top.
  Json stored = call("GET", "/api/workspaces/w/channels")["channels"][0];
  ASSERT_EQ(stored["id"], "c");
  ASSERT_EQ(stored["ignore"].size(), 1u);
  // The entry keeps the peer as first typed, without the outer spaces. The normalised form serves
  // for matching and is not what is stored.
  EXPECT_EQ(stored["ignore"][0]["peer"], "09123456789");
  EXPECT_EQ(stored["ignore"][0]["title"], "Ali");

  EXPECT_EQ(call("DELETE", base + "c/ignore/nobody", Json()).dump(), R"({"ok":true,"removed":false})");
  // Serves as the marker: had the repeated add or the removal of "nobody" announced anything, the
  // next event read would name "c" instead of "d".
  EXPECT_EQ(call("POST", base + "d/ignore", Json{{"peer", "zed"}}).dump(), R"({"ok":true,"added":true})");
  EXPECT_EQ(wait_for(*events, "channels.updated")["channel"], "d");  // the repeated add and the miss said nothing
  // The path decodes to "+98 912 345 6789", which removes the entry stored in the 0912 form
  // because both have the same key.
  EXPECT_EQ(call("DELETE", base + "c/ignore/%2B98%20912%20345%206789", Json()).dump(), R"({"ok":true,"removed":true})");
  EXPECT_EQ(wait_for(*events, "channels.updated")["channel"], "c");
  EXPECT_EQ(call("POST", base + "c/ignore", Json{{"peer", "bob"}}).dump(), R"({"ok":true,"added":true})");
  EXPECT_EQ(wait_for(*events, "channels.updated")["channel"], "c");
  // Clearing reports how many entries it removed. "bob" is the only one left, giving 1; the second
  // clear gives 0, and so does an unknown channel, which is not an error here.
  EXPECT_EQ(call("DELETE", base + "c/ignore", Json()).dump(), R"({"ok":true,"cleared":1})");
  EXPECT_EQ(wait_for(*events, "channels.updated")["channel"], "c");
  EXPECT_EQ(call("DELETE", base + "c/ignore", Json()).dump(), R"({"ok":true,"cleared":0})");
  EXPECT_EQ(call("DELETE", base + "nope/ignore", Json()).dump(), R"({"ok":true,"cleared":0})");
  // Nothing more was announced: the next event is the one this add on another channel makes.
  EXPECT_EQ(call("POST", base + "d/ignore", Json{{"peer", "eve"}}).dump(), R"({"ok":true,"added":true})");
  EXPECT_EQ(wait_for(*events, "channels.updated")["channel"], "d");
}

// Follows one message through the whole chain: the poller fetches it, routing hands it to the
// staff member, the scripted model calls the channel tool, and the text leaves through the fake
// bot. A restart then checks that the polling position was kept.
TEST_F(ChannelsApiTest, ABotMessageReachesTheStaffMemberWhoseAnswerGoesOutOnTheBot) {
  testing_support::FakeBotApi bot;
  // Telegram is not among the connectors the manager seeds, so the test installs a definition
  // itself.
  write_file(dir() / "config" / "ai" / "connectors" / "telegram" / "connector.toml", "name = \"telegram\"\n");
  write_file(dir() / "config" / "secrets.json", R"({"tg": "4242:BOT-TOKEN"})");
  // "secret:tg" refers to the entry in secrets.json; the token seen on the outgoing request proves
  // it was resolved. `base_url` points the channel at the fake server, and sender 42 is on the
  // allow list.
  write_file(dir() / "data" / "channels.json", R"({"tg": {"id": "tg", "connector": "telegram", "title": "Bot",
    "allow_from": ["42"], "config": {"token_ref": "secret:tg", "base_url": ")" + bot.base_url() + R"("},
    "routing": {"mode": "staff", "default_staff": "anna"}}})");
  // The first scripted reply calls the channel tool and the second ends the turn.
  script_steps({FakeReply::text("").with_tool_call(FakeToolCall{
                    "s1", "channel", R"({"operation":"send","channel":"tg","to":"42","text":"Hello from Anna"})"}),
                FakeReply::text("<final>Answered.</final>")});
  start_manager();
  // The staff member that routing names must exist before the message is pushed.
  ASSERT_EQ(call("POST", "/api/staff", Json{{"name", "anna"}, {"title", "Desk"}})["staff"]["name"], "anna");
  ASSERT_TRUE(eventually([&] { return !bot.requests("getUpdates").empty(); }));
  // With no update id stored, polling starts at 0 + 1.
  EXPECT_EQ(bot.requests("getUpdates")[0].query, "offset=1&timeout=30");
  // Update 7 is a new message and update 8 an edit of it. Their texts differ only by the
  // exclamation mark, which lets the checks below tell which of them reached the model.
  bot.push_updates(BotReply::json(
      R"({"ok":true,"result":[{"update_id":7,"message":{"message_id":11,"from":{"id":42},"chat":{"id":42},"text":"Hi Anna"}},)"
      R"({"update_id":8,"edited_message":{"message_id":11,"from":{"id":42},"text":"Hi Anna!"}}]})"));
  // The message waits out the conversation's hold, then the desk's turn answers on the bot.
  bool answered = false;
  // The hold can outlast one `eventually` limit, so the wait is repeated up to three times.
  for (int i = 0; i < 3 && !answered; ++i) answered = eventually([&] { return !bot.requests("sendMessage").empty(); });
  ASSERT_TRUE(answered) << sent_to_model().substr(0, 2000);
  auto sent = bot.requests("sendMessage");
  // Exactly one message goes out: the tool call's text. The closing "Answered." of the turn is not
  // sent to the chat.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "4242:BOT-TOKEN");
  EXPECT_EQ(sent[0].body, R"({"chat_id":"42","text":"Hello from Anna","disable_web_page_preview":true})");
  EXPECT_NE(sent_to_model().find("Hi Anna"), std::string::npos);
  EXPECT_EQ(sent_to_model().find("Hi Anna!"), std::string::npos);
  // The edit was not passed to the model, but its id still counts as consumed; otherwise it would
  // be fetched again.
  EXPECT_NE(testing_support::read_file(dir() / "data" / "channels.json").find("\"last_update_id\": 8"), std::string::npos);

  // After a restart the poller asks for what follows update 8.
  send("POST", "/api/shutdown", Json::object(), 0);
  // The old manager has to be gone before the requests are counted, or a late poll of its own
  // could take the place of the new manager's first one.
  ASSERT_TRUE(wait_manager_down());
  const size_t before = bot.requests("getUpdates").size();
  start_manager(false);
  ASSERT_TRUE(eventually([&] { return bot.requests("getUpdates").size() > before; }));
  // `before` is the index of the first request after the restart, and its offset is the stored 8 +
  // 1.
  EXPECT_EQ(bot.requests("getUpdates")[before].query, "offset=9&timeout=30");
}

}  // namespace
