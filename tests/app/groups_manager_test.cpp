// The team rooms' HTTP API in the real `tolvane manager`: room records and their ids and
// companies, the transcript with its live stream, turn state and compaction during a held
// member turn, the switches and hand-fired triggers, and the notes, task board, calendar and
// day view on real files.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <regex>

#include "event_stream.hpp"
#include "manager_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Json = core::json::Json;
using testing_support::FakeReply;

// Adds HTTP helpers and a gate for model calls to the manager fixture. The gate lets a test look
// at a room while a member's turn is still running: hold_streamed() installs it,
// streamed_at_least() tells when a call has reached it, and release() opens it. The four fields at
// the end belong to the gate and are shared between the test's thread and the fake provider's
// handler, so `hold_` and `streamed_` are touched under `mu_`.
class GroupsManagerTest : public ManagerWithFakeTest {
 protected:
  void TearDown() override {
    // Comes before the base teardown so that a handler still parked on `cv_` can return. A test
    // that fails before its own release() would otherwise leave one waiting while the manager and
    // the fake are shut down.
    release();
    ManagerWithFakeTest::TearDown();
  }

  // A raw request: `content_type` empty sends no Content-Type header.
  test_client::Reply raw(const std::string& method, const std::string& path, const std::string& body,
                         const std::string& content_type = "application/json",
                         std::vector<std::string> headers = {}) {
    test_client::Call c;
    c.method = method;
    c.url = url(path);
    c.headers = std::move(headers);
    // "Content-Type:" with no value keeps the client from adding a form type of its own.
    c.headers.push_back(content_type.empty() ? std::string("Content-Type:") : "Content-Type: " + content_type);
    c.body = body;
    // Set for an empty `body` too, since the compact calls below test how an empty body is treated
    // with and without a content type.
    c.send_body = true;
    return test_client::request(c);
  }
  // Parses with exceptions off, so a bad answer becomes a recorded failure that shows status and
  // body. The empty object returned then lets a caller's ["group"] or ["error"] yield null, and
  // the test goes on to its own comparison.
  static Json parsed(const test_client::Reply& r) {
    Json v = Json::parse(r.body, nullptr, false);
    if (v.is_discarded()) {
      ADD_FAILURE() << "not JSON (" << r.status << "): " << r.body << r.error;
      return Json::object();
    }
    return v;
  }
  // The member `key` of a GET answer (held by value: range loops must not iterate a temporary).
  Json got(const std::string& path, const std::string& key) {
    // A missing key or an answer that is not an object gives null. Looping over null runs zero
    // times, while comparing it with an expected value fails, so callers that loop should also
    // check what they collected.
    Json v = parsed(send("GET", path, std::nullopt));
    return v.is_object() && v.contains(key) ? v[key] : Json();
  }

  Json create(const Json& body, std::vector<std::string> headers = {}) {
    auto r = send("POST", "/api/groups", body, 200, std::move(headers));
    // The "group" member is copied into the return value before the parsed temporary is destroyed.
    return parsed(r)["group"];
  }
  fs::path rooms() const { return dir() / "config" / "groups"; }
  std::vector<std::string> published_sys() const {
    std::vector<std::string> out;
    // With the error code, a workflows directory that does not exist yields an empty walk instead
    // of an exception, so "nothing published yet" reads as an empty list.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir() / "config" / "ai" / "workflows", ec))
      if (e.path().parent_path().filename() == ".published" && e.path().filename().string().starts_with("sys-"))
        out.push_back(e.path().filename().string());
    return out;
  }

  // Streamed model calls wait while `hold_` is set; each one is counted.
  void hold_streamed() {
    fake_.on_request([this](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      // Calls that are not streamed get a title at once. They are neither held nor counted, so
      // `streamed_` counts just the streamed calls a test waits for.
      if (!r.stream) return FakeReply::text("\"Title\"");
      std::unique_lock g(mu_);
      // Counted before the wait: streamed_at_least(1) has to become true while the call is still
      // held. The wait gives up `mu_`, which lets the test's thread read the counter and call
      // release().
      ++streamed_;
      cv_.notify_all();
      cv_.wait(g, [&] { return !hold_; });
      return FakeReply::text("").with_tool_call(
          testing_support::FakeToolCall{"f", "final_answer", Json{{"answer", "noted"}}.dump()});
    });
  }
  // Changes `hold_` under the mutex so that a handler cannot miss the wake-up between testing the
  // flag and going to sleep. Nothing sets the flag again, so later calls pass straight through,
  // and a second release() from TearDown changes nothing.
  void release() {
    std::lock_guard g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool streamed_at_least(int n) {
    return eventually([&] {
      std::lock_guard g(mu_);
      return streamed_ >= n;
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Starts closed, which matters just to tests that call hold_streamed(); without that handler
  // nobody reads the flag.
  bool hold_ = true;
  int streamed_ = 0;
};

TEST_F(GroupsManagerTest, RoomRecordsIdsCompaniesAndMembers) {
  start_manager();
  // An empty body: a 12-hex id that is also the title, on, without members.
  Json g = create(Json::object());
  EXPECT_TRUE(std::regex_match(g["id"].get<std::string>(), std::regex("[0-9a-f]{12}"))) << g;
  EXPECT_EQ(g["title"], g["id"]);
  EXPECT_EQ(g["company_id"], "default");
  EXPECT_EQ(g["enabled"], true);
  EXPECT_EQ(g["auto_output"], false);
  EXPECT_EQ(g["members"], Json::array());
  std::vector<std::string> keys;
  for (auto& [k, v] : g.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names. The expected list is not
  // alphabetical, so a record written with sorted keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "company_id", "proposition", "workspace", "members",
                                            "member_priorities", "triggers", "interactions", "auto_output", "enabled",
                                            "created_at", "updated_at"}));

  for (auto [given, id] : {std::pair{"Sales Team!", "Sales-Team-"}, std::pair{"ünï", "-n-"}, std::pair{" a b ", "-a-b-"}})
    EXPECT_EQ(create(Json{{"id", given}})["id"], id) << given;
  // The mend: "Sales-Team-" already names a room; the second create is refused, nothing written.
  const std::string before = testing_support::read_file(rooms() / "Sales-Team-.json");
  // The ids above show the rule behind the clash: a character outside the accepted set becomes one
  // dash, per character and not per byte ("ünï" gives "-n-"), and outer spaces are not trimmed.
  // Different requested ids can therefore end up as the same room file.
  auto again = send("POST", "/api/groups", Json{{"id", "Sales-Team-"}, {"title", "Other"}}, 409);
  EXPECT_EQ(again.body, R"({"ok":false,"error":"group 'Sales-Team-' already exists"})");
  EXPECT_EQ(testing_support::read_file(rooms() / "Sales-Team-.json"), before);
  // The trigger schedule's own file name is refused.
  auto sched = send("POST", "/api/groups", Json{{"id", "schedule"}}, 400);
  EXPECT_EQ(parsed(sched)["ok"], false);
  EXPECT_FALSE(fs::exists(rooms() / "schedule.json"));

  // The members table and the priority cut to 32 bits.
  Json m = create(Json{{"id", "m"},
                       {"members", Json::array({"A", Json{{"name", "B"}, {"priority", 2}}, Json{{"name", "A"}, {"priority", -1}},
                                                5, Json{{"priority", 3}}, ""})}});
  // "A" appears twice and keeps its first place in the list, while its later entry supplies the
  // priority -1. The number 5, the entry without a name and the empty string are dropped without
  // an error.
  EXPECT_EQ(m["members"], Json::array({"A", "B"}));
  EXPECT_EQ(m["member_priorities"], (Json{{"A", -1}, {"B", 2}}));
  Json big = create(Json{{"id", "big"}, {"members", Json::array({Json{{"name", "C"}, {"priority", 4294967297LL}}})}});
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. The same kind of excess is treated
  // differently in the `member_priorities` map: 3000000000 is above 2147483647 and the request
  // below is refused with 422.
  EXPECT_EQ(big["member_priorities"]["C"], 1);
  auto out_of_range = raw("POST", "/api/groups", R"({"member_priorities":{"A":3000000000}})");
  EXPECT_EQ(out_of_range.status, 422);
  EXPECT_TRUE(out_of_range.body.starts_with("Failed to deserialize the JSON body into the target type")) << out_of_range.body;
  // Three refusals with three codes: a content type other than JSON gives 415, text that is not
  // JSON gives 400, and valid JSON with a value of the wrong type or range gives the 422 above.
  EXPECT_EQ(raw("POST", "/api/groups", "{}", "text/plain").status, 415);
  EXPECT_EQ(raw("POST", "/api/groups", "{", "application/json").status, 400);

  // Companies: a workspace of company A wins over body and header; unknown or non-ASCII headers give "default".
  auto company = parsed(send("POST", "/api/companies", Json{{"name", "Acme"}}, 201))["company"];
  const std::string a = company["id"];
  fs::create_directories(dir() / "wsA");
  Json ws = parsed(send("POST", "/api/workspaces", Json{{"name", "A"}, {"path", (dir() / "wsA").string()}, {"company_id", a}}));
  // Accepts the workspace's id either inside a "workspace" object or at the top level of the
  // answer.
  const std::string wid = ws.contains("workspace") ? ws["workspace"]["id"] : ws["id"];
  EXPECT_EQ(create(Json{{"workspace", wid}, {"company_id", "default"}}, {"x-company-id: default"})["company_id"], a);
  EXPECT_EQ(create(Json::object(), {"x-company-id: " + a})["company_id"], a);
  EXPECT_EQ(create(Json::object(), {"x-company-id: nowhere"})["company_id"], "default");
  EXPECT_EQ(create(Json::object(), {"x-company-id: " + a + "\xc3\xa9"})["company_id"], "default");
  const Json listed = parsed(send("GET", "/api/groups", std::nullopt, 200, {"x-company-id: " + a}))["groups"];
  // The two rooms are the one that took its company from the workspace and the one that took it
  // from the header. The rooms made with the unknown and the non-ASCII header went to "default"
  // and must not show up here.
  EXPECT_EQ(listed.size(), 2u);

  // Replace with {}: cleared, turned on, id/title/company kept.
  send("PUT", "/api/groups/m", Json{{"enabled", false}, {"proposition", "p"}});
  Json r = parsed(send("PUT", "/api/groups/m", Json{{"id", "zzz"}}))["group"];
  EXPECT_EQ(r["id"], "m");
  EXPECT_EQ(r["title"], "m");
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["proposition"], "");
  EXPECT_EQ(r["members"], Json::array());
  EXPECT_EQ(r["member_priorities"], Json::object());

  // Ids that name no file: 404 and nothing touched.
  for (const char* bad : {"%2E%2E", "a%2Fb", "a%5Cb"}) {
    // Decoded, the three ids are "..", "a/b" and "a\b". Each would point outside a plain file name
    // in the rooms directory, so reading, replacing and deleting must all answer as if there were
    // no such room.
    EXPECT_EQ(send("GET", std::string("/api/groups/") + bad, std::nullopt, 404).body,
              R"({"ok":false,"error":"group not found"})");
    send("PUT", std::string("/api/groups/") + bad, Json::object(), 404);
    send("DELETE", std::string("/api/groups/") + bad, std::nullopt, 404);
  }

  // A channel trigger gives a published system workflow; deleting the room retires it.
  create(Json{{"id", "chan"},
              {"triggers", Json::array({Json{{"id", "t1"}, {"kind", "channel"}, {"config", Json{{"channel", "tg1"}}}}})}});
  // Creating the room is enough to publish the workflow, with no separate step. The matching check
  // after the DELETE would prove nothing if the list had been empty here already.
  EXPECT_FALSE(published_sys().empty());
  send("DELETE", "/api/groups/chan", std::nullopt);
  EXPECT_TRUE(published_sys().empty());
  send("DELETE", "/api/groups/chan", std::nullopt, 404);
  EXPECT_FALSE(fs::exists(rooms() / "chan.json"));
}

TEST_F(GroupsManagerTest, TheZaderurudJoinsEveryRoomWhenItsCompanySaysSo) {
  // Written before the manager starts, so the setting is in place when the first room is created.
  testing_support::write_file(dir() / "config" / "secretary.json", R"({"auto_join_groups": true})");
  start_manager();
  Json g = create(Json::object());
  EXPECT_EQ(g["members"], Json::array({"secretary"}));
  EXPECT_EQ(g["member_priorities"], (Json{{"secretary", 0}}));
  const std::string id = g["id"];
  Json r = parsed(send("PUT", "/api/groups/" + id, Json{{"members", Json::array({"ana"})}}))["group"];
  // The replacement names just "ana", and "secretary" is appended after her. The rule applies on
  // PUT as well as on create, so a replace cannot drop this member while the setting is on.
  EXPECT_EQ(r["members"], Json::array({"ana", "secretary"}));
  Json own = create(Json{{"members", Json::array({Json{{"name", "secretary"}, {"priority", 5}}})}});
  // A member list that already names "secretary" gets no second entry, and its priority 5 is kept
  // instead of the 0 that joining automatically gives.
  EXPECT_EQ(own["members"], Json::array({"secretary"}));
  EXPECT_EQ(own["member_priorities"], (Json{{"secretary", 5}}));
  // Another company has no settings of its own: no auto-join there.
  const std::string other = parsed(send("POST", "/api/companies", Json{{"name", "Solo"}}, 201))["company"]["id"];
  EXPECT_EQ(create(Json{{"company_id", other}})["members"], Json::array());
}

TEST_F(GroupsManagerTest, TranscriptStreamsTurnStateAndCompaction) {
  // Installed before the manager starts and before any message is posted, so the first streamed
  // call of the round is certain to meet the gate.
  hold_streamed();
  start_manager();
  send("POST", "/api/staff", Json{{"name", "ana"}, {"model", "fake-model"}});
  create(Json{{"id", "r1"}, {"members", Json::array({"ana"})}});
  create(Json{{"id", "r2"}});
  create(Json{{"id", "off"}, {"enabled", false}});

  // The blank content is reported even though the room does not exist: the text is checked before
  // the room is looked up. The next request, with real content, gets the error about the room.
  EXPECT_EQ(send("POST", "/api/groups/nope/messages", Json{{"content", "   "}}, 400).body,
            R"({"ok":false,"error":"message is empty"})");
  EXPECT_EQ(parsed(send("POST", "/api/groups/nope/messages", Json{{"content", "x"}}, 400))["error"],
            "group 'nope' not found");
  EXPECT_EQ(parsed(send("POST", "/api/groups/off/messages", Json{{"content", "x"}}, 400))["error"],
            "group 'off' is disabled");
  auto missing = send("GET", "/api/groups/nope/events", std::nullopt, 404);
  EXPECT_EQ(missing.body, R"({"error":"Group not found"})");

  // The streams are opened before the message is posted. Two listen to the same room to show that
  // each gets its own copy of an event, and the third listens to another room to show that nothing
  // leaks across.
  auto s1 = open_events("/api/groups/r1/events");
  auto s2 = open_events("/api/groups/r1/events");
  auto other = open_events("/api/groups/r2/events");
  Json posted = parsed(send("POST", "/api/groups/r1/messages", Json{{"content", "  hello  "}}))["message"];
  // The content comes back with its outer spaces: blank text is refused, but accepted text is not
  // trimmed.
  EXPECT_EQ(posted["content"], "  hello  ");
  EXPECT_EQ(posted["role"], "admin");
  for (auto* s : {s1.get(), s2.get()}) {
    auto frame = s->next(10000);
    ASSERT_TRUE(frame);
    // The pattern fixes the order data, event, id and the closing blank line. Since "." does not
    // match a newline, it also requires the JSON to sit on a single data line.
    EXPECT_TRUE(std::regex_match(*frame, std::regex("data: \\{.*\\}\nevent: group\\.message\\.new\nid: [0-9]+\n\n")))
        << *frame;
  }
  // The round starts: the member's turn is held by the fake.
  ASSERT_TRUE(streamed_at_least(1));
  for (auto* s : {s1.get(), s2.get()}) EXPECT_FALSE(wait_for(*s, "group.turn.started", std::chrono::seconds(10)).is_null());
  Json turn = parsed(send("GET", "/api/groups/r1/turn", std::nullopt));
  EXPECT_EQ(turn, (Json{{"group_id", "r1"}, {"locked", true}, {"holder", "ana"},
                        {"order", Json::array({Json{{"name", "ana"}, {"priority", 0}, {"holding", true}}})}}));
  EXPECT_EQ(send("POST", "/api/groups/r1/compact", std::nullopt, 409).body,
            R"({"error":"Group is mid-round — wait for the turn to finish"})");
  release();
  for (auto* s : {s1.get(), s2.get()}) EXPECT_FALSE(wait_for(*s, "group.turn.completed", std::chrono::seconds(20)).is_null());
  // Polled, so that the test does not rely on the lock being gone at the moment the completed
  // event arrives.
  EXPECT_TRUE(eventually([&] { return got("/api/groups/r1/turn", "locked") == false; }));
  // The other room's stream saw none of r1's round.
  EXPECT_FALSE(other->next(300).has_value());
  EXPECT_TRUE(eventually([&] {
    // The probe is a real request: the one that gets past 409 has itself run a compaction. That
    // does not disturb the checks below, because a room with nothing to compact gives the same
    // answer again.
    return raw("POST", "/api/groups/r1/compact", "", "").status != 409;  // the post-round sweep may hold it briefly
  }));
  // Compaction: a JSON content type with an empty body is refused; without one it runs.
  EXPECT_EQ(raw("POST", "/api/groups/r1/compact", "", "application/json").status, 400);
  Json c = parsed(raw("POST", "/api/groups/r1/compact", "", ""));
  ASSERT_EQ(c["results"].size(), 1u) << c;
  EXPECT_EQ(c["results"][0]["staff"], "ana");
  // One short exchange leaves nothing to compact: skipped, and no note.
  EXPECT_EQ(c["results"][0], (Json{{"staff", "ana"}, {"ok", false}, {"skipped", true}, {"error", "Nothing to compact yet"}}));
  EXPECT_EQ(c["compacted"], 0);
  // A member without a session in the room.
  send("PUT", "/api/groups/r2", Json{{"members", Json::array({"bob"})}});
  Json c2 = parsed(raw("POST", "/api/groups/r2/compact", "", ""));
  // "bob" was added without ever taking a turn. His failure is listed with `skipped` false, unlike
  // the `skipped` true for "ana", and the request as a whole still reports ok.
  EXPECT_EQ(c2, (Json{{"ok", true}, {"compacted", 0},
                      {"results", Json::array({Json{{"staff", "bob"}, {"ok", false}, {"skipped", false},
                                                     {"error", "Session not found"}}})}}));
  EXPECT_EQ(send("POST", "/api/groups/nope/compact", std::nullopt, 404).body, R"({"error":"group 'nope' not found"})");

  // Clearing a room without a transcript still announces.
  send("DELETE", "/api/groups/r2/messages", std::nullopt);
  // The room r2 had no messages, so the event comes from the request itself and not from lines
  // being removed.
  EXPECT_EQ(wait_for(*other, "group.messages.cleared", std::chrono::seconds(10)), (Json{{"group_id", "r2"}}));
  EXPECT_EQ(got("/api/groups/r2/messages", "messages"), Json::array());
  send("GET", "/api/groups/nope/turn", std::nullopt, 404);
}

TEST_F(GroupsManagerTest, SwitchesFireAndInteractions) {
  start_manager();
  create(Json{{"id", "r"},
              {"triggers", Json::array({Json{{"id", "t"}, {"kind", "manual"}, {"config", Json{{"template", "hi ${who}"}}}},
                                        Json{{"id", "off"}, {"kind", "manual"}, {"enabled", false}}})},
              {"interactions", Json::array({Json{{"id", "ev"}, {"kind", "event"},
                                                 {"config", Json{{"title", "Meet"}, {"start", "whenever"}}}},
                                            Json{{"id", "weird"}, {"kind", "nope"}}})}});
  EXPECT_EQ(raw("PATCH", "/api/groups/r/enabled", R"({"enabled":"true"})").status, 422);
  // Sent as raw text because a Json object cannot hold the same key twice. A repeated key is
  // refused instead of letting the last value win.
  EXPECT_EQ(raw("PATCH", "/api/groups/r/enabled", R"({"enabled":true,"enabled":false})").status, 422);
  // The same missing room gives 422 for a body of the wrong type and 404 for a good one, so the
  // body is checked before the room is looked up.
  EXPECT_EQ(raw("PATCH", "/api/groups/missing/enabled", R"({"enabled":"true"})").status, 422);
  EXPECT_EQ(send("PATCH", "/api/groups/missing/enabled", Json{{"enabled", true}}, 404).body,
            R"({"ok":false,"error":"group not found"})");
  Json fired = parsed(send("POST", "/api/groups/r/triggers/t/fire", Json{{"input", Json{{"who", "ana"}}}}));
  EXPECT_EQ(fired["ok"], true);
  EXPECT_EQ(fired["message"]["role"], "trigger");
  EXPECT_EQ(parsed(send("POST", "/api/groups/r/triggers/off/fire", Json::object(), 400))["error"], "trigger is disabled");
  // Firing needs a JSON content type even when there is no input to pass; a caller without input
  // sends an empty object, as the requests around this one do.
  EXPECT_EQ(raw("POST", "/api/groups/r/triggers/t/fire", "", "").status, 415);

  Json sw = parsed(send("PATCH", "/api/groups/r/enabled", Json{{"enabled", false}, {"other", 1}}));
  EXPECT_EQ(sw["group"]["enabled"], false);
  // The trigger itself is still enabled and fired a moment ago. Switching the room off is what
  // stops it now.
  EXPECT_EQ(parsed(send("POST", "/api/groups/r/triggers/t/fire", Json::object(), 400))["error"], "group 'r' is disabled");
  EXPECT_EQ(parsed(send("POST", "/api/groups/nope/triggers/t/fire", Json::object(), 400))["error"],
            "group 'nope' not found");
  Json ao = parsed(send("PATCH", "/api/groups/r/auto-output", Json{{"auto_output", true}}));
  EXPECT_EQ(ao["group"]["auto_output"], true);
  // The two switches are independent: turning on automatic output leaves the room switched off.
  EXPECT_EQ(ao["group"]["enabled"], false);

  // An event interaction whose start the calendar refuses: the run succeeds, its result does not.
  Json ran = parsed(send("POST", "/api/groups/r/interactions/ev/run", Json{{"args", Json::object()}}));
  EXPECT_EQ(ran["ok"], true);
  EXPECT_EQ(ran["result"]["ok"], false) << ran;
  EXPECT_EQ(parsed(send("POST", "/api/groups/r/interactions/weird/run", Json::object(), 400))["error"],
            "unknown interaction kind 'nope'");
}

TEST_F(GroupsManagerTest, NotesAndTasks) {
  start_manager();
  create(Json{{"id", "r"}});
  EXPECT_EQ(got("/api/groups/r/notes", "notes"), Json::array());
  send("GET", "/api/groups/nope/notes", std::nullopt, 404);
  Json n1 = parsed(send("POST", "/api/groups/r/notes", Json::object()))["note"];
  EXPECT_EQ(n1["created_by"], "admin");
  Json n2 = parsed(send("POST", "/api/groups/r/notes", Json{{"title", "two"}, {"by", "lena"}}))["note"];
  EXPECT_EQ(n2["updated_by"], "lena");
  Json n3 = parsed(send("POST", "/api/groups/r/notes", Json{{"title", "three"}}))["note"];
  send("PATCH", "/api/groups/r/notes/" + n1["id"].get<std::string>() + "/pin", Json{{"pinned", true}});
  auto ids = [&] {
    std::vector<std::string> out;
    for (auto& n : got("/api/groups/r/notes", "notes")) out.push_back(n["id"]);
    return out;
  };
  // The pinned note comes first although it is the oldest. The other two follow with the newer one
  // in front, so n3 stands before n2.
  EXPECT_EQ(ids(), (std::vector<std::string>{n1["id"], n3["id"], n2["id"]}));
  const std::string d = n3["id"];
  send("DELETE", "/api/groups/r/notes/" + d, std::nullopt);
  // Deleting twice is accepted, and both requests are recorded: the history below holds "deleted"
  // two times.
  send("DELETE", "/api/groups/r/notes/" + d, std::nullopt);
  EXPECT_EQ(got("/api/groups/r/notes/" + d, "note")["deleted"], true);
  // A deleted note stays readable and can even be pinned without coming back. Writing to it with
  // PUT is what revives it.
  EXPECT_EQ(parsed(send("PATCH", "/api/groups/r/notes/" + d + "/pin", Json{{"pinned", true}}))["note"]["deleted"], true);
  Json revived = parsed(send("PUT", "/api/groups/r/notes/" + d, Json{{"title", "back"}}))["note"];
  EXPECT_EQ(revived["deleted"], false);
  EXPECT_EQ(revived["content"], "");
  std::vector<std::string> changes;
  for (auto& h : got("/api/groups/r/notes/" + d + "/history", "history"))
    changes.push_back(h["change"]);
  // The history runs from oldest to newest, one entry for each request made on this note: the
  // POST, two DELETEs, the pin and the PUT.
  EXPECT_EQ(changes, (std::vector<std::string>{"created", "deleted", "deleted", "pinned", "updated"}));
  // PUT on an unknown id creates the note under that id, and its history starts with "created",
  // not "updated". DELETE on an unknown id is an error, and it answers 400 where a missing room
  // gives 404.
  Json fresh = parsed(send("PUT", "/api/groups/r/notes/chosen-id", Json{{"title", "t"}}))["note"];
  EXPECT_EQ(fresh["id"], "chosen-id");
  EXPECT_EQ(got("/api/groups/r/notes/chosen-id/history", "history")[0]["change"], "created");
  EXPECT_EQ(parsed(send("DELETE", "/api/groups/r/notes/none", std::nullopt, 400))["error"], "note 'none' not found");
  // An explicit null is refused, while leaving the title out was fine for n1 above.
  EXPECT_EQ(raw("POST", "/api/groups/r/notes", R"({"title":null})").status, 422);
  send("GET", "/api/groups/%2E%2E/notes", std::nullopt, 404);

  // Tasks.
  EXPECT_EQ(parsed(send("POST", "/api/groups/r/office/tasks", Json::object(), 400))["error"], "task title is required");
  Json t = parsed(send("POST", "/api/groups/r/office/tasks", Json{{"title", "  Buy paper  "}}))["task"];
  EXPECT_EQ(t["title"], "Buy paper");
  EXPECT_EQ(t["status"], "open");
  EXPECT_EQ(t["priority"], "normal");
  EXPECT_EQ(t["requester"], "admin");
  Json late = parsed(send("POST", "/api/groups/r/office/tasks", Json{{"title", "Late"}, {"due", "2000-01-01"}}))["task"];
  Json doing = parsed(send("POST", "/api/groups/r/office/tasks", Json{{"title", "Doing"}, {"status", "doing"}}))["task"];
  // Keyed by title, so two tasks with the same title would count as one. The sizes below hold
  // because the three titles differ.
  auto listed = [&](const std::string& q) {
    std::map<std::string, Json> out;
    for (auto& v : got("/api/groups/r/office/tasks" + q, "tasks")) out[v["title"]] = v;
    return out;
  };
  EXPECT_EQ(listed("").size(), 3u);
  EXPECT_EQ(listed("?include_done=1").size(), 3u);
  EXPECT_EQ(listed("?include_done=true").size(), 3u);
  // Of the values tried, "1" and "true" act like leaving the parameter out. "TRUE" counts as a no,
  // so the comparison is case-sensitive.
  for (const char* q : {"?include_done=0", "?include_done=false", "?include_done=TRUE"}) EXPECT_EQ(listed(q).size(), 2u) << q;
  EXPECT_EQ(listed("")["Late"]["overdue"], true);
  EXPECT_EQ(listed("")["Buy paper"]["overdue"], false);
  const std::string late_id = late["id"];
  Json merged = parsed(send("PUT", "/api/groups/r/office/tasks/" + late_id,
                            Json{{"status", "done"}, {"result", "Shipped"}, {"requester", "x"}, {"by", "lena"}}))["task"];
  // Unlike PUT on a room, PUT on a task merges: the due date was not sent and survives. The
  // requester is fixed at creation, so the "x" in the body is ignored, while `by` becomes
  // `updated_by`.
  EXPECT_EQ(merged["due"], "2000-01-01");
  EXPECT_EQ(merged["requester"], "admin");
  EXPECT_EQ(merged["updated_by"], "lena");
  // The due date still lies in the past; it is the status "done" that ends the overdue mark.
  EXPECT_EQ(listed("")["Late"]["overdue"], false);
  // A title that is sent must not be blank, though it may be left out, as the update above did.
  EXPECT_EQ(parsed(send("PUT", "/api/groups/r/office/tasks/" + late_id, Json{{"title", "   "}}, 400))["error"],
            "task title is required");
  EXPECT_EQ(parsed(send("PUT", "/api/groups/r/office/tasks/zz", Json::object(), 400))["error"], "task 'zz' not found");
  const std::string doing_id = doing["id"];
  send("DELETE", "/api/groups/r/office/tasks/" + doing_id, std::nullopt);
  // Tasks are really removed, so a second delete fails. Notes keep a deleted record and accept it.
  EXPECT_EQ(parsed(send("DELETE", "/api/groups/r/office/tasks/" + doing_id, std::nullopt, 400))["error"],
            "task '" + doing_id + "' not found");

  std::vector<Json> notes;
  for (auto& m : got("/api/groups/r/messages", "messages")) notes.push_back(m);
  // Deleting "Doing" posts nothing either, so additions and the one accepted update account for
  // the four messages. The assertion stops the test before the fixed indexes below could run past
  // the end.
  ASSERT_EQ(notes.size(), 4u);  // three added, one change (the refused one posts nothing)
  EXPECT_EQ(notes[0]["content"], "📋 Task added: \"Buy paper\" → unassigned");
  EXPECT_EQ(notes[1]["content"], "📋 Task added: \"Late\" → unassigned (due 2000-01-01)");
  EXPECT_EQ(notes[3]["content"], "✅ Task \"Late\" — Shipped");
  EXPECT_EQ(notes[3]["meta"], (Json{{"task_id", late_id}, {"office", "task"}, {"change", "updated"}, {"by", "lena"},
                                    {"silent", true}}));
  EXPECT_EQ(notes[3]["role"], "system");
  for (const char* p : {"/api/groups/%2E%2E/office/tasks"}) send("GET", p, std::nullopt, 404);
  send("POST", "/api/groups/%2E%2E/office/tasks", Json{{"title", "x"}}, 404);
  EXPECT_FALSE(fs::exists(dir() / "config" / "..tasks.json"));
}

// Local times of the machine's zone: two zones, one with a spring-forward gap.
class GroupsCalendarTest : public GroupsManagerTest, public testing::WithParamInterface<const char*> {};

// Formats `t` in the time zone of the test process, so its result agrees with the manager's just
// when both run with the same TZ. If the text does not fit in the buffer, strftime returns 0 and
// the result is an empty string.
std::string local_text(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

TEST_P(GroupsCalendarTest, EventsAndDayView) {
  // Set here for local_text() and passed to the manager for its own clock. tzset() is needed
  // because localtime_r is not required to notice a changed TZ by itself.
  setenv("TZ", GetParam(), 1);
  tzset();
  start_manager(true, {{"TZ", GetParam()}});
  create(Json{{"id", "r"}, {"title", "Room R"}});
  auto company = parsed(send("POST", "/api/companies", Json{{"name", "Other"}}, 201))["company"];
  create(Json{{"id", "o"}, {"title", "Room O"}, {"company_id", company["id"]}});

  const std::time_t now = std::time(nullptr);
  const std::string m45 = local_text(now - 45 * 60, "%Y-%m-%dT%H:%M:%S");
  const std::string m75 = local_text(now - 75 * 60, "%Y-%m-%dT%H:%M:%S");
  send("POST", "/api/groups/r/office/events", Json{{"title", "recent"}, {"start", m45}});
  send("POST", "/api/groups/r/office/events", Json{{"title", "old"}, {"start", m75}});
  std::vector<std::string> titles;
  for (auto& e : got("/api/groups/r/office/events", "events")) titles.push_back(e["title"]);
  // The list without a day keeps an event that began 45 minutes ago and drops one from 75 minutes
  // ago. The starts carry no offset, so they must be read as local time: taken as UTC, Tehran's
  // text (3:30 ahead) would put the older event 2 hours 15 minutes in the future, and it would be
  // listed.
  EXPECT_EQ(titles, (std::vector<std::string>{"recent"}));

  for (const char* start : {"2026-08-21T10:00", "2026-08-21", "2026-08-21T10:00:00", "2026-08-21T10:00:00+03:30"}) {
    Json e = parsed(send("POST", "/api/groups/r/office/events", Json{{"title", " Standup "}, {"start", start}}))["event"];
    // The start comes back exactly as it was sent, whether it is a bare date or has seconds or an
    // offset; it is not rewritten into one form. The title, in contrast, is trimmed.
    EXPECT_EQ(e["start"], start);
    EXPECT_EQ(e["title"], "Standup");
    EXPECT_EQ(e["created_by"], "admin");
  }
  for (const Json& bad : {Json{{"title", "x"}, {"start", "tomorrow 10am"}}, Json{{"title", "x"}}})
    EXPECT_EQ(parsed(send("POST", "/api/groups/r/office/events", bad, 400))["error"],
              "event start must be a date/datetime like 2026-08-21T10:00");
  // With both fields missing, the title is the one reported, so it is checked before the start.
  EXPECT_EQ(parsed(send("POST", "/api/groups/r/office/events", Json::object(), 400))["error"], "event title is required");
  // A local time the zone skips (spring forward) is refused.
  if (std::string(GetParam()) == "Europe/Berlin")
    send("POST", "/api/groups/r/office/events", Json{{"title", "gap"}, {"start", "2026-03-29T02:30"}}, 400);

  auto day = [&](const std::string& q) {
    return got("/api/groups/r/office/events?day=" + q, "events").size();
  };
  // The four starts from the loop above fall on this day in both zones. The one with an offset,
  // 10:00+03:30, is 06:30 UTC, which is 10:00 in Tehran and 08:30 in Berlin.
  EXPECT_EQ(day("2026-08-21"), 4u);
  EXPECT_EQ(day("21.08.2026"), 0u);
  // An empty day matches nothing, as the badly formed one does. It does not fall back to the list
  // without a day.
  EXPECT_EQ(day(""), 0u);

  Json p1 = parsed(send("POST", "/api/groups/r/office/events",
                        Json{{"title", "p"}, {"start", "2026-08-22"}, {"participants", "ana, bob,,  "}}))["event"];
  // Text is split at commas, trimmed, and its empty pieces are dropped. An array is filtered by
  // type alone: the 7 goes but the empty string stays. Another kind of value, such as true, gives
  // an empty list and no error.
  EXPECT_EQ(p1["participants"], Json::array({"ana", "bob"}));
  Json p2 = parsed(send("POST", "/api/groups/r/office/events",
                        Json{{"title", "p"}, {"start", "2026-08-22"}, {"participants", Json::array({"ana", 7, ""})}}))["event"];
  EXPECT_EQ(p2["participants"], Json::array({"ana", ""}));
  Json p3 = parsed(send("POST", "/api/groups/r/office/events",
                        Json{{"title", "p"}, {"start", "2026-08-22"}, {"participants", true}}))["event"];
  EXPECT_EQ(p3["participants"], Json::array());
  const std::string pid = p3["id"];
  send("DELETE", "/api/groups/r/office/events/" + pid, std::nullopt);
  EXPECT_EQ(parsed(send("DELETE", "/api/groups/r/office/events/" + pid, std::nullopt, 400))["error"],
            "event '" + pid + "' not found");

  // The day view over both companies' rooms.
  send("POST", "/api/groups/o/office/tasks", Json{{"title", "other task"}});
  // Dated well ahead, yet it is expected in the day view below, so that view's events are not
  // limited to the current date.
  send("POST", "/api/groups/o/office/events", Json{{"title", "other event"}, {"start", "2027-09-01T09:00"}});
  send("POST", "/api/groups/r/office/tasks", Json{{"title", "mine"}});
  Json today = parsed(send("GET", "/api/office/today", std::nullopt));
  std::vector<std::string> keys;
  for (auto& [k, v] : today.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "digest", "tasks", "events"}));
  EXPECT_EQ(today["date"], local_text(std::time(nullptr), "%Y-%m-%d"));
  ASSERT_EQ(today["tasks"].size(), 2u);
  EXPECT_EQ(today["tasks"][0]["title"], "mine");  // the latest change first
  EXPECT_EQ(today["tasks"][1]["group"], "Room O");
  bool other_event = false;
  // Collects over the whole list, because r's events are listed too and the position of this one
  // is not fixed.
  for (auto& e : today["events"]) other_event = other_event || e["group"] == "Room O";
  EXPECT_TRUE(other_event);
  EXPECT_NE(today["digest"].get<std::string>().find("Open tasks"), std::string::npos);
  const Json booked = got("/api/groups/o/messages", "messages");
  ASSERT_EQ(booked.size(), 2u);
  // Index 0 is the message for "other task", posted first. The booking quotes the start in the
  // form it was sent.
  EXPECT_EQ(booked[1]["content"], "📅 Event booked: \"other event\" → 2027-09-01T09:00");
  // Puts the process back on the machine's own zone, so later tests in this program do not inherit
  // the parameter.
  unsetenv("TZ");
  tzset();
}

// The suffixes come out as "Asia" and "Euro". GoogleTest accepts just letters, digits and
// underscores in them, which rules out the slash of a full zone name, and they must differ: a
// second zone from the same continent would clash.
INSTANTIATE_TEST_SUITE_P(Zones, GroupsCalendarTest, testing::Values("Asia/Tehran", "Europe/Berlin"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

}  // namespace
