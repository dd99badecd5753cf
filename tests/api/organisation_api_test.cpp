// The staff, workspaces, companies and workspace settings endpoints on a real manager, and
// the room tools and delegation of a turn scripted through the loopback fake provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manager_fixture.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using testing_support::FakeReply;
namespace fs = std::filesystem;

// Exercises the staff, company, workspace and settings endpoints, then two turns scripted through
// the fake provider. The first class starts the manager in SetUp, because its tests need nothing
// but requests. The second leaves the start to the test, since scripts and files must be in place
// before it. req() checks the status and hands back the parsed body, while run_turn() takes one
// message from a new session to idle. The turn tests then read the files left on disk.
class OrganisationApiTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  }
  // A body that is not JSON becomes null instead of ending the test, so the comparison that
  // follows reports the mismatch.
  Json body_of(const test_client::Reply& r) {
    auto v = core::json::parse(r.body);
    return v ? *v : Json();
  }
  // The expected status is required here, and a mismatch prints the method, path and body. Passing
  // nullopt as the body sends none, which differs from sending an empty object.
  Json req(const std::string& method, const std::string& path, const std::optional<Json>& body, long status,
           std::vector<std::string> headers = {}) {
    auto r = send(method, path, body, status, std::move(headers));
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return body_of(r);
  }
};

TEST_F(OrganisationApiTest, StaffMembers) {
  // The blanks at the ends and the zero-width space are dropped, and the double blank inside
  // becomes one hyphen.
  Json made = req("POST", "/api/staff", Json{{"name", "  Office  Manager\u200b "}, {"title", "Boss"}}, 200);
  EXPECT_EQ(made["staff"]["name"], "Office-Manager");
  EXPECT_TRUE(made["agents"].is_array());
  // A taken name gets a number; a blank name takes the title.
  EXPECT_EQ(req("POST", "/api/staff", Json{{"name", "Office Manager"}}, 200)["staff"]["name"], "Office-Manager-2");
  EXPECT_EQ(req("POST", "/api/staff", Json{{"name", ""}, {"title", "Night Desk"}}, 200)["staff"]["name"], "Night-Desk");
  // A missing name and a null "enabled" do not fit the request's form, so they are 422. The name
  // "plan" fits the form but is not allowed, which gives 400.
  EXPECT_EQ(send("POST", "/api/staff", Json{{"title", "x"}}, 422).status, 422);
  EXPECT_EQ(send("POST", "/api/staff", Json{{"name", "x"}, {"enabled", nullptr}}, 422).status, 422);
  EXPECT_EQ(req("POST", "/api/staff", Json{{"name", "plan"}}, 400)["ok"], false);

  // "<keep>" keeps the persona; a real text replaces it.
  Json got = req("GET", "/api/staff/Office-Manager", std::nullopt, 200);
  const std::string persona = got["persona"];
  // The path decides which member is changed, and the name in the body does not rename it. The
  // marker also works with blanks around it.
  req("PUT", "/api/staff/Office-Manager", Json{{"name", "ignored"}, {"persona", " <keep> "}, {"title", "Chief"}}, 200);
  got = req("GET", "/api/staff/Office-Manager", std::nullopt, 200);
  EXPECT_EQ(got["persona"], persona);
  EXPECT_EQ(got["staff"]["title"], "Chief");
  req("PUT", "/api/staff/Office-Manager", Json{{"name", "x"}, {"persona", "New persona"}}, 200);
  EXPECT_EQ(req("GET", "/api/staff/Office-Manager", std::nullopt, 200)["persona"], "New persona");
  // Member names are looked up with their exact case.
  EXPECT_EQ(req("GET", "/api/staff/office-manager", std::nullopt, 404)["error"], "staff 'office-manager' not found");

  // The brief: read, replaced exactly as sent.
  req("PUT", "/api/staff/Office-Manager/brief", Json{{"brief", "  Orders\n"}}, 200);
  Json brief = req("GET", "/api/staff/Office-Manager/brief", std::nullopt, 200);
  // The leading blanks and the newline must survive, so the brief is not trimmed as names are.
  EXPECT_EQ(brief["brief"], "  Orders\n");
  EXPECT_EQ(brief["name"], "Office-Manager");
  EXPECT_EQ(req("PUT", "/api/staff/nobody/brief", Json{{"brief", "x"}}, 404)["error"], "staff 'nobody' not found");

  // Switching: anything but a boolean means on; the Zaderurud stays.
  EXPECT_EQ(req("PATCH", "/api/staff/Night-Desk/enabled", Json{{"enabled", false}}, 200)["staff"]["enabled"], false);
  EXPECT_EQ(req("PATCH", "/api/staff/Night-Desk/enabled", Json{{"enabled", "no"}}, 200)["staff"]["enabled"], true);
  EXPECT_EQ(req("DELETE", "/api/staff/secretary", std::nullopt, 400)["error"],
            "the Zaderurud is a permanent staff member and cannot be deleted");
  EXPECT_EQ(req("PATCH", "/api/staff/secretary/enabled", Json{{"enabled", false}}, 400)["error"],
            "the Zaderurud is a permanent staff member — use the Enable Zaderurud switch in Settings → Zaderurud to "
            "turn it off");
  // Deleting the same member twice gives 400 the second time, not the 404 that a read of an
  // unknown member gets.
  Json gone = req("DELETE", "/api/staff/Night-Desk", std::nullopt, 200);
  EXPECT_TRUE(gone["agents"].is_array());
  EXPECT_EQ(req("DELETE", "/api/staff/Night-Desk", std::nullopt, 400)["error"], "staff 'Night-Desk' not found");
  Json list = req("GET", "/api/staff", std::nullopt, 200);
  // The Zaderurud's own member is made when the manager starts.
  ASSERT_EQ(list["staff"].size(), 3u) << list.dump();
  EXPECT_EQ(list["staff"][0]["name"], "Office-Manager");
  EXPECT_EQ(list["staff"][2]["name"], "secretary");
}

TEST_F(OrganisationApiTest, CompaniesAndRequestScope) {
  Json list = req("GET", "/api/companies", std::nullopt, 200);
  ASSERT_EQ(list["companies"].size(), 1u);
  EXPECT_EQ(list["companies"][0]["id"], "default");
  // With a single company the flag is off.
  EXPECT_EQ(list["multi"], false);
  Json acme = req("POST", "/api/companies", Json{{"name", "  Acme  "}}, 201)["company"];
  EXPECT_EQ(acme["name"], "Acme");
  const std::string acme_id = acme["id"];
  // These two requests stand on either side of the limit: 64 characters pass and 65 are refused.
  EXPECT_EQ(send("POST", "/api/companies", Json{{"name", std::string(64, 'x')}}, 201).status, 201);
  EXPECT_EQ(req("POST", "/api/companies", Json{{"name", std::string(65, 'x')}}, 400)["error"],
            "company name is required (max 64 characters)");
  EXPECT_EQ(send("POST", "/api/companies", Json{{"name", nullptr}}, 422).status, 422);
  // The name is checked before the company is looked up, so an unknown id with an empty name gives
  // 400 and not 404.
  EXPECT_EQ(req("PATCH", "/api/companies/nope", Json{{"name", ""}}, 400)["error"],
            "company name is required (max 64 characters)");
  // The id in the path is taken as it is, blank included. The company header below is trimmed
  // instead.
  EXPECT_EQ(req("GET", "/api/companies/%20default", std::nullopt, 404)["error"], "company ' default' not found");
  EXPECT_EQ(req("DELETE", "/api/companies/default", std::nullopt, 400)["error"], "the default company cannot be deleted");

  // A company that owns a workspace cannot go until the workspace moves.
  Json ws = req("POST", "/api/workspaces", Json{{"name", "W"}, {"path", (dir() / "w").string()}}, 200,
                {"x-company-id: " + acme_id});
  // The body names no company, so the owner can only have come from the header.
  EXPECT_EQ(ws["company_id"], acme_id);
  EXPECT_EQ(req("DELETE", "/api/companies/" + acme_id, std::nullopt, 400)["error"],
            "company still owns 1 workspace(s) — move or delete them first");
  // Routines take their company from the header through the general rule.
  Json scoped = req("POST", "/api/routines", Json{{"title", "S"}, {"prompt", "p"}, {"cron", "0 9 * * *"}}, 201,
                    {"x-company-id:  " + acme_id + " "});
  EXPECT_EQ(scoped["company_id"], acme_id);
  // Moving the workspace to the default company removes the only obstacle. The routine that still
  // belongs to the company does not prevent the deletion.
  req("PATCH", "/api/workspaces/" + ws["id"].get<std::string>(), Json{{"company_id", "default"}}, 200);
  req("DELETE", "/api/companies/" + acme_id, std::nullopt, 200);

  // Routines still take their company from the header: a deleted company is "default".
  Json routine = req("POST", "/api/routines", Json{{"title", "R"}, {"prompt", "p"}, {"cron", "0 9 * * *"}}, 201,
                     {"x-company-id: " + acme_id});
  EXPECT_EQ(routine["company_id"], "default");
}

TEST_F(OrganisationApiTest, WorkspacesAndSettings) {
  const fs::path folder = dir() / "proj";
  fs::create_directories(folder);
  // The link gives the same folder a second path, which the clash check below must see through.
  fs::create_directory_symlink(folder, dir() / "link");
  Json beta = req("POST", "/api/companies", Json{{"name", "Beta"}}, 201)["company"];
  const std::string beta_id = beta["id"];
  Json a = req("POST", "/api/workspaces", Json{{"name", "A"}, {"path", folder.string()}}, 200);
  // A trailing slash and a symbolic link both lead to the folder of A. The 409 names the existing
  // workspace, so a caller can go on with that one.
  for (const fs::path& same : {fs::path(folder.string() + "/"), dir() / "link"}) {
    Json clash = req("POST", "/api/workspaces", Json{{"name", "B"}, {"path", same.string()}}, 409);
    EXPECT_EQ(clash["error"], "A workspace with this path already exists");
    EXPECT_EQ(clash["existing"]["id"], a["id"]);
  }
  // Company: header, then company_id, then company, then the body.
  Json b = req("POST", "/api/workspaces?company=" + beta_id, Json{{"name", "B"}, {"path", "/nowhere/b"}}, 200);
  EXPECT_EQ(b["company_id"], beta_id);
  Json c = req("POST", "/api/workspaces?company_id=&company=" + beta_id,
               Json{{"name", "C"}, {"path", "/nowhere/c"}, {"company_id", beta_id}}, 200);
  // An empty company_id in the query still counts as given: it wins over "company" and over the
  // body, and then stands for the default company.
  EXPECT_EQ(c["company_id"], "default");
  Json d = req("POST", "/api/workspaces", Json{{"name", "D"}, {"path", "/nowhere/d"}, {"company_id", beta_id}}, 200,
               {"x-company-id: nope"});
  // The unknown id in the header wins over the valid one in the body and falls back to the default
  // company; the body is not tried next.
  EXPECT_EQ(d["company_id"], "default");
  EXPECT_EQ(send("POST", "/api/workspaces", Json{{"name", "E"}, {"path", "/e"}, {"company_id", nullptr}}, 422).status,
            422);
  // The reply is the array itself, and the names keep its order, so the checks below cover sorting
  // as well as membership.
  auto names = [&](const std::string& path, std::vector<std::string> headers = {}) {
    std::vector<std::string> out;
    for (const auto& w : req("GET", path, std::nullopt, 200, std::move(headers))) out.push_back(w["name"]);
    return out;
  };
  EXPECT_EQ(names("/api/workspaces?company_id=" + beta_id), (std::vector<std::string>{"B"}));
  // The header wins over the query here too, so Beta's B is missing, and the newest workspace
  // comes first.
  EXPECT_EQ(names("/api/workspaces?company=" + beta_id, {"x-company-id: default"}),
            (std::vector<std::string>{"D", "C", "A"}));
  // A change moves the workspace first in its listing.
  req("PATCH", "/api/workspaces/" + a["id"].get<std::string>(), Json{{"name", "A2"}, {"company_id", "  "}}, 200);
  // The blank company_id did not take the workspace out of the default company.
  EXPECT_EQ(names("/api/workspaces"), (std::vector<std::string>{"A2", "D", "C"}));
  EXPECT_EQ(req("PATCH", "/api/workspaces/none", Json::object(), 404)["error"], "Workspace not found");

  // Settings: unset reads null; null keeps; bad numbers are refused and store nothing.
  const std::string sp = "/api/workspaces/" + a["id"].get<std::string>() + "/settings";
  Json s = req("GET", sp, std::nullopt, 200);
  // Comparing the dumped text fixes the set of fields and their order, and shows that unset values
  // are sent as null instead of being left out.
  EXPECT_EQ(s.dump(), R"({"disabled_skills":[],"retro_enabled":null,"retro_min_turns":null,"retro_cooldown_secs":null})");
  // The repeated skill is stored as sent, so the list is not reduced to distinct names.
  req("PATCH", sp, Json{{"retro_enabled", true}, {"disabled_skills", {"x", "x"}}}, 200);
  s = req("PATCH", sp, Json{{"retro_enabled", nullptr}, {"disabled_skills", nullptr}, {"retro_min_turns", 3}}, 200);
  EXPECT_EQ(s.dump(), R"({"disabled_skills":["x","x"],"retro_enabled":true,"retro_min_turns":3,"retro_cooldown_secs":null})");
  // The cases are a negative number, a fraction, 4294967296, which is one more than 32 unsigned
  // bits can hold, and a number written as a string.
  for (const char* bad : {R"({"retro_min_turns": -1})", R"({"retro_min_turns": 2.5})",
                          R"({"retro_min_turns": 4294967296})", R"({"retro_cooldown_secs": "1"})"}) {
    // The request is built by hand so that the body goes out exactly as the text in the table.
    test_client::Call call_;
    call_.method = "PATCH";
    call_.url = url(sp);
    call_.headers = {"Content-Type: application/json"};
    call_.body = bad;
    call_.send_body = true;
    auto r = test_client::request(call_);
    EXPECT_EQ(r.status, 422) << bad << ": " << r.body;
  }
  // The 3 stored earlier is still there, so none of the refused requests changed it.
  EXPECT_EQ(req("GET", sp, std::nullopt, 200)["retro_min_turns"], 3);
  // This is the largest unsigned 64-bit value. It must come back exactly, which a detour through a
  // floating-point number would not allow; the turn count above has the narrower 32-bit range.
  s = req("PATCH", sp, Json{{"retro_cooldown_secs", 18446744073709551615ull}}, 200);
  EXPECT_EQ(s["retro_cooldown_secs"].get<uint64_t>(), 18446744073709551615ull);
  // The settings go with their workspace: once it is deleted, reading them is a 404.
  req("DELETE", "/api/workspaces/" + a["id"].get<std::string>(), std::nullopt, 200);
  EXPECT_EQ(req("GET", sp, std::nullopt, 404)["error"], "Workspace not found");
}

// Turns scripted through the fake: the room tools answer from the real room files, and a
// delegation runs the member's own turn in a session of its own.
class OrganisationTurnTest : public ManagerWithFakeTest {
 protected:
  // Memory is off, so the scripted calls are the only tools at work. The event stream is opened
  // before the message is posted, and the function returns only after idle, when the callers can
  // read the session files. The wait uses EXPECT because the function returns a value.
  std::string run_turn(const std::string& text) {
    Json session = call("POST", "/api/sessions", Json{{"directory", dir().string()}});
    const std::string sid = session["id"];
    auto events = open_events("/api/sessions/" + sid + "/events");
    call("POST", "/api/chat", Json{{"session_id", sid}, {"content", text}, {"model_id", "fake-model"},
                                   {"enabled_memory", false}});
    EXPECT_FALSE(wait_for(*events, "session.idle").is_null());
    return sid;
  }
};

TEST_F(OrganisationTurnTest, RoomToolsWorkOnTheRoomFiles) {
  // The room exists from the start but has no workspace yet, since a workspace id is only known
  // once the running manager has made one.
  testing_support::write_file(dir() / "config" / "groups" / "r1.json",
                              R"({"id": "r1", "title": "Room One", "created_at": "2026-01-01T00:00:00+00:00"})");
  FakeReply create = FakeReply::text("");
  create.with_tool_call({"c1", "group_tasks", R"({"operation":"create","group_id":"r1","title":"Ship it"})"});
  FakeReply today = FakeReply::text("");
  today.with_tool_call({"c2", "office", R"({"operation":"today"})"});
  FakeReply archive = FakeReply::text("");
  archive.with_tool_call({"c3", "office", R"({"operation":"archive","path":"report.pdf","category":"bills","group_id":"r1"})"});
  // The replies are used in this order, one for each step of the turn. Creating the task first is
  // what gives "today" an open task to report.
  script_steps({create, today, archive});
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  if (HasFatalFailure()) return;
  // The room files its documents into its workspace.
  const fs::path work = dir() / "ws";
  testing_support::write_file(work / "report.pdf", "%PDF");
  Json ws = call("POST", "/api/workspaces", Json{{"name", "W"}, {"path", work.string()}});
  // The record is replaced before the turn begins, so the archive call finds the room's workspace.
  testing_support::write_file(dir() / "config" / "groups" / "r1.json",
                              Json{{"id", "r1"}, {"title", "Room One"}, {"workspace", ws["id"]},
                                   {"created_at", "2026-01-01T00:00:00+00:00"}}.dump());
  // The session works in dir(), while report.pdf lies in the room's workspace, so the relative
  // path has to be resolved against the room and not the session.
  run_turn("plan the day");
  bool filed = false;
  // The search goes through the subfolders, so the test does not fix how the archive is divided
  // below the category. The check after it shows that the file was moved, not copied.
  for (const auto& e : fs::recursive_directory_iterator(work / "archive" / "bills"))
    filed = filed || e.path().filename() == "report.pdf";
  EXPECT_TRUE(filed);
  EXPECT_FALSE(fs::exists(work / "report.pdf"));
  // Filing a document also leaves a note in the room, under the heading "File archive".
  EXPECT_NE(testing_support::read_file(dir() / "config" / "groups" / "r1.notes.json").find("File archive"),
            std::string::npos);
  const std::string tasks = testing_support::read_file(dir() / "config" / "groups" / "r1.tasks.json");
  EXPECT_NE(tasks.find("\"title\": \"Ship it\""), std::string::npos) << tasks;
  const std::string files = session_files();
  EXPECT_NE(files.find(stored("Task 'Ship it' created on the board.")), std::string::npos) << files;
  // The task has no assignee, which is shown as "unassigned", and the room appears by its title
  // and not its id.
  EXPECT_NE(files.find(stored("📋 Open tasks: 1\n• Ship it → unassigned [Room One]")), std::string::npos) << files;
}

TEST_F(OrganisationTurnTest, DelegationRunsTheMembersTurn) {
  // The guard file must exist before the manager starts, because the environment variable passed
  // at the start points to it. It holds the permission for one agent to call another.
  testing_support::write_file(dir() / "guard.json", R"({"allow_agent_to_agent": true})");
  FakeReply ask = FakeReply::text("");
  ask.with_tool_call({"d1", "delegate", R"({"staff":"ann","task":"Count the chairs"})"});
  FakeReply unknown = FakeReply::text("");
  unknown.with_tool_call({"d2", "delegate", R"({"staff":"x","task":"anything"})"});
  // The turns share one script. The first reply goes to the asking turn, the second to ann's own
  // turn while the asker waits, and the third to the asker again; a different order would hand ann
  // a tool call meant for the other.
  script_steps({ask, FakeReply::text("<final>Twelve chairs.</final>"), unknown});
  start_manager(true, {{"TOLVANE_GUARD", (dir() / "guard.json").string()}}, core::process::Stdio::Null,
                core::process::Stdio::Inherit);
  if (HasFatalFailure()) return;
  // ann is given the fake model, so her turn also draws its reply from the script.
  call("POST", "/api/staff", Json{{"name", "ann"}, {"model", "fake-model"}});
  run_turn("ask ann");
  const std::string files = session_files();
  EXPECT_NE(files.find("delegate:ann:"), std::string::npos);
  EXPECT_NE(files.find(stored("Count the chairs")), std::string::npos);
  EXPECT_NE(files.find(stored("Twelve chairs.")), std::string::npos);
  EXPECT_NE(files.find(stored("Error: staff 'x' not found")), std::string::npos) << files;
  // An unknown member is refused before a session is made for it, so there is no trace of one for
  // "x".
  EXPECT_EQ(files.find("delegate:x:"), std::string::npos);
  // The member's reply went back to the delegating turn as the tool's output.
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find("Twelve chairs."), std::string::npos);
  // The error goes to the model as the output of the call, so the turn continues and can react to
  // it.
  EXPECT_NE(sent.find("Error: staff 'x' not found"), std::string::npos);
}

}  // namespace
