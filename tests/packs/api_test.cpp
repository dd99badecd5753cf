// The pack endpoints through a real manager: export, inspect, status, plan, install, the
// installed list, the store's packs and publishing, with packs written by python3's zipfile.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/process.hpp"
#include "core/unicode.hpp"
#include "fake_addon_store.hpp"
#include "http_client.hpp"
#include "manager_fixture.hpp"
#include "net/http.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeAddonStore;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the content is written out before the function returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Fixture that joins a running manager to a fake add-on store and adds helpers for making
// archives, posting multipart forms and reading replies. A test calls start() before its first
// request; archives are built in the test's own directory and returned as bytes, so they can be
// uploaded or served by the store.
class PackApi : public ManagerWithFakeTest {
 protected:
  // The store's address is only passed in as the manager starts, so the store must already be up
  // by then.
  void start() { start_manager(true, {{"TOLVANE_ADDON_STORE_URL", store.base_url()}}); }
  std::string zip(const Entries& entries) {
    Json list = Json::array();
    for (const auto& [n, c] : entries) list.push_back(Json::array({n, c}));
    // The same file is rewritten on each call. That works because the bytes are read back before
    // returning, so a test can hold several archives at once.
    const fs::path out = dir() / "made.zip";
    core::process::Options o;
    // Python gets the output path as its first argument and a JSON list of [name, content] pairs
    // as its second. Contents travel on the command line, so they have to be text of modest size;
    // larger or binary uploads are built as plain strings in the tests.
    o.argv = {"python3", "-c",
              "import sys, json, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
              "for n, c in json.loads(sys.argv[2]): z.writestr(n, c)\nz.close()\n",
              out.string(), core::json::dump_compact(list)};
    auto r = core::process::run(o);
    EXPECT_TRUE(r.ok() && r->status.success());
    return read(out);
  }
  // Lists entry names in archive order, which lets a test check that pack.json comes first. A
  // failed run gives an empty list, so callers should check for that before using front().
  std::vector<std::string> names_in(const std::string& data) {
    put(dir() / "check.zip", data);
    core::process::Options o;
    o.argv = {"python3", "-c", "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)",
              (dir() / "check.zip").string()};
    auto r = core::process::run(o);
    std::vector<std::string> out;
    std::string line;
    for (char c : r.ok() ? r->out : std::string()) {
      // A moved-from string has an unspecified value, so clear() is needed before the next name is
      // collected. Python ends each name with a newline, so nothing is left over after the loop.
      if (c == '\n') out.push_back(std::move(line)), line.clear();
      else line += c;
    }
    return out;
  }
  // The content type carries the boundary that separates the parts, so it has to come from the
  // same multipart_body result as the body.
  test_client::Reply form(const std::string& path, const std::vector<net::FormField>& fields) {
    auto body = net::multipart_body(fields);
    test_client::Call c;
    c.method = "POST";
    c.url = url(path);
    c.headers = {"Content-Type: " + body.content_type};
    c.body = body.body;
    c.send_body = true;
    return test_client::request(c);
  }
  // Uploads an archive and returns the reply, whose archive_path is what status, plan and install
  // take. Pass the expected status when a refusal is being tested.
  Json inspect(const std::string& archive, long expect = 200) {
    auto r = form("/api/packs/inspect", {{"archive", "p.zip", "application/zip", archive}});
    EXPECT_EQ(r.status, expect) << r.body;
    auto j = core::json::parse(r.body);
    return j ? *j : Json();
  }
  // A reply that is not JSON becomes a default Json, so the caller's comparison fails instead of
  // the parse stopping the test.
  Json body_of(const test_client::Reply& r) {
    auto j = core::json::parse(r.body);
    return j ? *j : Json();
  }
  fs::path staging() { return dir() / "tmp" / "packs"; }
  // Uses the error_code forms throughout, so a staging folder that does not exist yet counts as
  // zero entries instead of throwing.
  size_t staging_entries() {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(staging(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  // A pack with a workspace, a staff member assigned to it (and to one the pack lacks), a
  // room bound to it and two workflows, one of which cannot be published.
  std::string sample_pack() {
    // Each odd entry drives a later check. Workspace w9 is not in the manifest, so ana's second
    // assignment is dropped and flow-c is skipped; flow-b has an unknown node kind, so it is saved
    // as a draft. The id "Sales Kit" becomes the folder sales-kit on install.
    return zip({{"pack.json", R"({"format":1,"id":"Sales Kit","name":"Sales kit","version":"2.0",
                   "workspaces":[{"key":"w1","name":"Leads","path":"leads"}],
                   "requirements":[{"kind":"skill","id":"writer","title":"Skill: writer"},
                                   {"kind":"channel","id":"manager-app","title":"App"}]})"},
                {"files/w1/notes/readme.md", "hello"},
                {"staff/ana/staff.json", R"({"title":"Closer","skills":["writer"],"assignments":[
                   {"workspace":"pack:workspace:w1","task":"follow up","channels":["c1"]},
                   {"workspace":"pack:workspace:w9","task":"x"}]})"},
                {"staff/ana/persona.md", "Calm."},
                {"groups/room1.json", R"({"id":"x","title":"Deals","workspace":"pack:workspace:w1","members":["ana"]})"},
                {"workflows/w1/flow-a.json", R"({"id":"flow-a","name":"A","nodes":[
                   {"id":"in","kind":"start.on_demand","routes":["done"]}],"edges":[]})"},
                {"workflows/w1/flow-b.json", R"({"id":"flow-b","name":"B","nodes":[
                   {"id":"x","kind":"no.such.kind","routes":["done"]}],"edges":[]})"},
                {"workflows/w9/flow-c.json", R"({"id":"flow-c","name":"C","nodes":[],"edges":[]})"}});
  }
  // An empty company_id together with a new name asks for a company to be created. The pack lands
  // below root: for the sample that is root/sales-kit/leads. The settings end up as lines in the
  // workspace's index.md.
  Json install_body(const std::string& archive, const std::string& root) {
    return Json{{"archive_path", archive},
                {"answers", Json{{"company_id", ""}, {"new_company_name", "Beta"}, {"pack_root", root},
                                 {"settings", Json{{"region", "north"}, {"limit", 3}}}}}};
  }
  FakeAddonStore store;
};

TEST_F(PackApi, ExportIdsPlaceholdersRequirementsAndWarnings) {
  start();
  Json acme = core::json::parse(send("POST", "/api/companies", Json{{"name", "Acme"}}, 201).body).value();
  const std::string company = acme["company"]["id"];
  const fs::path w1 = dir() / "ws1", w2 = dir() / "ws2";
  fs::create_directories(w1);
  fs::create_directories(w2);
  put(w1 / "big.txt", std::string(600 * 1024, 'a'));  // over 512 KiB: left out silently
  Json ws1 = call("POST", "/api/workspaces", Json{{"name", "Leads Desk"}, {"path", w1.string()}, {"company_id", company}});
  Json ws2 = call("POST", "/api/workspaces", Json{{"name", "Other"}, {"path", w2.string()}, {"company_id", company}});
  // Reading with a default keeps a failed creation from throwing here; the ASSERT then prints the
  // manager's reply.
  const std::string id1 = ws1.value("id", ""), id2 = ws2.value("id", "");
  ASSERT_FALSE(id1.empty()) << ws1;
  // Both people are assigned to both workspaces, so exporting ws1 alone has to leave out the ws2
  // assignment, and their shared skill must be listed once.
  for (const char* n : {"ana", "bo"})
    call("POST", "/api/staff", Json{{"name", n}, {"company", company}, {"skills", Json::array({"writer"})},
                                   {"assignments", Json::array({Json{{"workspace", id1}, {"task", "t"}},
                                                                Json{{"workspace", id2}, {"task", "u"}}})}});
  // Written while the manager is running, so the export has to pick it up without a restart.
  // Channels a and b belong to ws1 and together lead to a single channel requirement; c belongs to
  // ws2, which is not exported, and must add nothing.
  put(dir() / "data" / "channels.json",
      R"({"a":{"connector":"zelm-whatsapp","workspace":")" + id1 + R"("},"b":{"connector":"secretary-webapp","workspace":")" +
          id1 + R"("},"c":{"connector":"zelm-email","workspace":")" + id2 + R"("}})");

  struct Case {
    std::string name, id, file;
  };
  // A blank name falls back to the company, so Acme gives acme-pack. Otherwise the name is trimmed
  // and lowercased, and characters such as a space or & turn into hyphens: "Q&A Team" becomes
  // q-a-team.
  for (const Case& c : {Case{"", "acme-pack", "acme-pack.zip"}, Case{"  Sales Kit 2  ", "sales-kit-2", "sales-kit-2.zip"},
                        Case{"Q&A Team", "q-a-team", "q-a-team.zip"}}) {
    auto r = send("POST", "/api/packs/export",
                  Json{{"company_id", company}, {"name", c.name}, {"workspaces", Json::array({id1})},
                       {"staff", Json::array({"ana", "bo"})}},
                  200);
    EXPECT_EQ(r.header("x-pack-id"), c.id);
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"" + c.file + "\"");
    // The oversized big.txt is the sole file in ws1, so leaving it out means no workspace files at
    // all, and that is what the warning reports.
    EXPECT_EQ(r.header("x-pack-warnings"), "no workspace files were packed (workspaces have no files yet)");
    auto names = names_in(r.body);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "pack.json");
  }
  auto r = send("POST", "/api/packs/export",
                Json{{"company_id", company}, {"workspaces", Json::array({id1})}, {"staff", Json::array({"ana", "bo"})}},
                200);
  put(dir() / "out" / "p.zip", r.body);
  core::process::Options o;
  o.argv = {"python3", "-c",
            "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
            "print(z.read('pack.json').decode())\nprint('@@')\nprint(z.read('staff/ana/staff.json').decode())",
            (dir() / "out" / "p.zip").string()};
  auto out = core::process::run(o);
  ASSERT_TRUE(out.ok());
  const std::string text = out->out;
  // The script prints the manifest, then @@, then ana's record. Cutting at the first @@ and
  // skipping its two characters gives the two JSON texts.
  Json manifest = Json::parse(text.substr(0, text.find("@@")));
  Json ana = Json::parse(text.substr(text.find("@@") + 2));
  EXPECT_EQ(manifest["name"], "Acme pack");
  // The key is the workspace's id on this manager, while the path is made from its name: "Leads
  // Desk" becomes leads-desk.
  EXPECT_EQ(manifest["workspaces"], Json::parse(R"([{"key":")" + id1 + R"(","name":"Leads Desk","path":"leads-desk"}])"));
  std::vector<std::string> reqs;
  for (const auto& q : manifest["requirements"]) reqs.push_back(q["kind"].get<std::string>() + ":" + q["id"].get<std::string>());
  EXPECT_EQ(reqs, (std::vector<std::string>{"channel:webapp-bale", "skill:writer"}));
  // The id is written as a placeholder so that an install can put the new workspace's id in its
  // place.
  ASSERT_EQ(ana["assignments"].size(), 1u) << ana;
  EXPECT_EQ(ana["assignments"][0]["workspace"], "pack:workspace:" + id1);

  // Staff only: no connector requirement, and an empty warnings header.
  auto only = send("POST", "/api/packs/export", Json{{"company_id", company}, {"staff", Json::array({"ana"})}}, 200);
  EXPECT_TRUE(only.has_header("x-pack-warnings"));
  EXPECT_EQ(only.header("x-pack-warnings"), "");
  // An unknown company exports the default one.
  EXPECT_EQ(send("POST", "/api/packs/export", Json{{"company_id", "nobody"}}, 200).header("x-pack-id"), "default-pack");
  // Leaving company_id out is an error, unlike an unknown id, which falls back to the default
  // company.
  send("POST", "/api/packs/export", Json{{"name", "x"}}, 422);
}

TEST_F(PackApi, InspectStatusPlanAndRefusals) {
  start();
  // Two archive fields: the second is staged.
  auto two = form("/api/packs/inspect", {{"archive", "a.zip", "application/zip", zip({{"x.txt", "x"}})},
                                         {"archive", "b.zip", "application/zip", sample_pack()}});
  ASSERT_EQ(two.status, 200) << two.body;
  Json a = body_of(two);
  EXPECT_EQ(a["manifest"]["id"], "Sales Kit");
  // Neither requirement is met yet; the writer entry turns true further down, once its skill file
  // exists.
  EXPECT_EQ(a["satisfied"], Json::parse(R"({"writer":false,"manager-app":false})"));
  EXPECT_EQ(a["contents"]["groups"], Json::parse(R"(["room1"])"));
  EXPECT_EQ(a["contents"]["staff"], Json::parse(R"(["ana"])"));
  EXPECT_EQ(a["contents"]["workflows"].size(), 3u);
  const std::string archive = a["archive_path"];
  EXPECT_EQ(fs::path(archive).parent_path(), staging());

  EXPECT_EQ(body_of(form("/api/packs/inspect", {{"name", std::nullopt, std::nullopt, "x"}}))["error"],
            "multipart field 'archive' is required");
  auto past = form("/api/packs/inspect", {{"archive", "big.zip", "application/zip", std::string(3u << 20, 'z')}});
  EXPECT_NE(past.status, 200);  // the HTTP layer's 2 MiB body limit
  Json notpack = inspect(zip({{"x.txt", "x"}}), 400);
  EXPECT_EQ(notpack["error"], "pack.json missing at archive root");

  // Status and plan take only staged archives.
  put(dir() / "elsewhere.zip", sample_pack());
  fs::create_directories(staging() / "afolder");
  // The three paths are a valid pack outside staging, a folder inside it, and a path that starts
  // in staging but climbs out: two steps up from tmp/packs reach elsewhere.zip. Comparing path
  // prefixes as text would let the last one through.
  for (const std::string& bad : {(dir() / "elsewhere.zip").string(), (staging() / "afolder").string(),
                                (staging() / ".." / ".." / "elsewhere.zip").string()}) {
    EXPECT_EQ(body_of(send("GET", "/api/packs/status?archive_path=" + core::text::percent_encode(bad), std::nullopt,
                           400))["error"],
              "unknown staged pack") << bad;
    EXPECT_EQ(body_of(send("POST", "/api/packs/plan", Json{{"archive_path", bad}, {"answers", Json::object()}},
                           400))["error"],
              "archive_path must be a pack uploaded via /api/packs/inspect");
  }
  // The skill is added after the upload, so status has to check requirements afresh and not repeat
  // the answer given by inspect.
  put(dir() / "config" / "ai" / "skills" / "writer" / "SKILL.md", "---\nname: writer\n---\n");
  EXPECT_EQ(call("GET", "/api/packs/status?archive_path=" + core::text::percent_encode(archive))["satisfied"]["writer"],
            true);

  // With no answers the plan still replies normally, with ok false, and lists both problems
  // together so that a user can fix them in one go.
  Json blank = call("POST", "/api/packs/plan", Json{{"archive_path", archive}, {"answers", Json::object()}});
  EXPECT_EQ(blank["ok"], false);
  EXPECT_EQ(blank["conflicts"], Json::array({"pick a company (or name a new one)",
                                             "pick the folder the pack installs into (pack_root)"}));
  EXPECT_EQ(blank["planned_workspaces"], Json::array());
  const fs::path root = dir() / "packs";
  // One file in the target folder is enough to block the plan. The folder is removed again below,
  // or the next plan would report the same conflict.
  put(root / "sales-kit" / "leads" / "keep.txt", "mine");
  Json busy = call("POST", "/api/packs/plan", install_body(archive, root.string()));
  EXPECT_EQ(busy["conflicts"], Json::array({"folder '" + (root / "sales-kit" / "leads").string() +
                                            "' already exists and is not empty — pick another pack folder"}));
  fs::remove_all(root);
  Json good = call("POST", "/api/packs/plan", install_body(archive, root.string()));
  EXPECT_EQ(good["ok"], true) << good;
  // A workflow without its workspace is a warning, not a conflict, so ok stays true. The array is
  // compared whole, so the plan must not mention ana's dangling assignment; that warning comes
  // from the install.
  EXPECT_EQ(good["warnings"], Json::array({"workflow 'flow-c' needs workspace 'w9' which is not installed — skipped"}));
  EXPECT_EQ(good["planned_workspaces"],
            Json::array({Json{{"key", "w1"}, {"name", "Leads"}, {"path", (root / "sales-kit" / "leads").string()}}}));
  // Status and plan must clean up their working entries in staging, including after the calls
  // above that ended in a refusal or a conflict.
  for (const auto& e : fs::directory_iterator(staging())) {
    const std::string n = e.path().filename();
    EXPECT_FALSE(n.starts_with("status-") || n.starts_with("plan-")) << n;
  }
}

TEST_F(PackApi, InstallEndToEndAndConcurrentInstalls) {
  start();
  const fs::path root = dir() / "packs";
  // Two uploads of the same pack are staged separately. The first is used up by the install below,
  // and the second is kept for the concurrent part.
  const std::string archive = inspect(sample_pack())["archive_path"];
  const std::string second = inspect(sample_pack())["archive_path"];
  Json done = call("POST", "/api/packs/install", install_body(archive, root.string()));
  ASSERT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["company_name"], "Beta");
  EXPECT_EQ(done["company_created"], true);
  const fs::path leads = root / "sales-kit" / "leads";
  EXPECT_EQ(read(leads / "notes" / "readme.md"), "hello");
  EXPECT_EQ(read(leads / "index.md"), "# Pack settings (Sales Kit)\n\n- region: north\n- limit: 3\n") << read(leads / "index.md");
  EXPECT_EQ(done["staff"], Json::array({"ana"}));
  EXPECT_EQ(done["groups"], Json::array({"room1"}));
  const std::string ws = done["workspaces"][0]["id"];
  std::vector<std::string> flows;  // in the order the pack's folder lists them
  for (const auto& f : done["workflows"]) flows.push_back(core::json::dump_compact(f));
  std::sort(flows.begin(), flows.end());
  // Sorting removes the dependence on folder listing order. flow-c is absent because its workspace
  // w9 was not installed, while flow-b is listed but unpublished.
  EXPECT_EQ(flows, (std::vector<std::string>{R"({"id":"flow-a","workspace":")" + ws + R"(","published":true})",
                                             R"({"id":"flow-b","workspace":")" + ws + R"(","published":false})"}));
  // The list is searched as one text because the draft warning ends with a reason that is not
  // pinned here.
  std::string warnings = done["warnings"].dump();
  EXPECT_NE(warnings.find("staff 'ana': assignment for unknown workspace 'w9' dropped"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("workflow 'flow-b' saved as draft (not published yet): "), std::string::npos) << warnings;
  EXPECT_EQ(done["remaining"].size(), 2u);
  Json ana = call("GET", "/api/staff/ana");
  EXPECT_EQ(ana["staff"]["assignments"].size(), 1u) << ana;
  // The placeholder from the pack must have been replaced with the id the new workspace received.
  EXPECT_EQ(ana["staff"]["assignments"][0]["workspace"], ws);
  // A successful install removes its staged archive, which is why installing the same path again
  // below is answered with 400.
  EXPECT_FALSE(fs::exists(archive));
  for (const auto& e : fs::directory_iterator(staging()))
    EXPECT_FALSE(e.path().filename().string().starts_with("install-")) << e.path();
  Json listed = call("GET", "/api/packs/installed?company_id=" + done["company_id"].get<std::string>());
  ASSERT_EQ(listed["installed"].size(), 1u);
  EXPECT_EQ(listed["installed"][0]["instance_id"], done["instance_id"]);
  // The pack went into the newly created company Beta, so a listing that names no company must not
  // show it.
  EXPECT_EQ(call("GET", "/api/packs/installed")["installed"], Json::array());
  // The same archive cannot be installed twice.
  EXPECT_EQ(send("POST", "/api/packs/install", install_body(archive, root.string()), 400).status, 400);

  // Two installs of one pack into one new folder: one wins, the other finds it taken.
  const fs::path other = dir() / "other";
  const std::string third = inspect(sample_pack())["archive_path"];
  Json body2 = install_body(second, other.string()), body3 = install_body(third, other.string());
  // Both requests use the existing default company and leave out staff and groups, so the target
  // folder is what they compete for. Each has its own archive, since a shared one could fail
  // merely by being used up.
  for (Json* b : {&body2, &body3}) {
    (*b)["answers"]["new_company_name"] = "";
    (*b)["answers"]["company_id"] = "default";
    (*b)["answers"]["include"] = Json{{"staff", Json::array()}, {"groups", Json::array()}};
  }
  // Zero is passed as the expected status because either request may win. The lambdas capture by
  // reference, and both futures are collected while the bodies are still alive.
  auto f2 = std::async(std::launch::async, [&] { return send("POST", "/api/packs/install", body2, 0).status; });
  auto f3 = std::async(std::launch::async, [&] { return send("POST", "/api/packs/install", body3, 0).status; });
  std::vector<long> statuses{f2.get(), f3.get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 409}));
}

TEST_F(PackApi, StoreListDownloadAndPublish) {
  start();
  // Of the four items just a comes back: z sits under addons and not skills, "Pack" fails the
  // case-sensitive type match, and c has no type. Extra keys are passed on unchanged.
  store.set("GET", "/api/addons", {200, R"({"addons":[{"name":"z","type":"pack"}],"skills":[
      {"name":"a","type":"pack","extra":1},{"name":"b","type":"Pack"},{"name":"c"}]})"});
  EXPECT_EQ(call("GET", "/api/packs/store"), Json::parse(R"({"ok":true,"packs":[{"name":"a","type":"pack","extra":1}],"count":1})"));
  store.set("GET", "/api/addons", {200, "nope", "text/plain"});
  EXPECT_TRUE(body_of(send("GET", "/api/packs/store", std::nullopt, 502))["error"].get<std::string>().starts_with(
      "bad store json: "));

  // The encoded slash must stay encoded on its way to the store; decoding it would turn one item
  // name into two path segments.
  store.set("GET", "/api/addons/kit%2Fone/download", {200, sample_pack(), "application/zip"});
  Json got = call("GET", "/api/packs/download/kit%2Fone");
  EXPECT_EQ(got["manifest"]["id"], "Sales Kit") << got;
  EXPECT_TRUE(fs::is_regular_file(got["archive_path"].get<std::string>()));
  // Counts are compared, not checked against zero, because the archive downloaded just above stays
  // staged. A failed download must add nothing.
  const size_t before = staging_entries();
  EXPECT_EQ(send("GET", "/api/packs/download/gone", std::nullopt, 502).body, R"({"ok":false,"error":"store http 404"})");
  EXPECT_EQ(staging_entries(), before);
  // Two kinds of bad item are told apart: bytes that are not a zip give 500, while a readable zip
  // without pack.json gives 502 with a message saying why.
  store.set("GET", "/api/addons/junk/download", {200, "not a zip", "application/zip"});
  EXPECT_EQ(send("GET", "/api/packs/download/junk", std::nullopt, 500).status, 500);
  store.set("GET", "/api/addons/plain/download", {200, zip({{"x.txt", "x"}}), "application/zip"});
  EXPECT_TRUE(body_of(send("GET", "/api/packs/download/plain", std::nullopt, 502))["error"].get<std::string>().starts_with(
      "store item is not a valid pack: "));

  // Publish: signed out first, then the form's checks and the store's answers.
  const std::vector<net::FormField> fields = {{"name", std::nullopt, std::nullopt, " Kit"},
                                              {"tags", std::nullopt, std::nullopt, "x"},
                                              {"version", std::nullopt, std::nullopt, "1.0"},
                                              {"archive", "k.zip", "application/zip", "BYTES"}};
  // Earlier requests are cleared so that the empty list proves a signed-out publish never
  // contacted the store.
  store.clear_requests();
  EXPECT_EQ(form("/api/packs/publish", fields).status, 401);
  EXPECT_TRUE(store.requests().empty());
  // The token is added while the manager is running, so the next publish must read it without a
  // restart and forward it as a Bearer header.
  put(dir() / "config" / "auth.json", R"({"api_token":"tok-9"})");
  // A name of blanks counts as missing, yet the leading space in " Kit" is kept and reaches the
  // store as sent.
  EXPECT_EQ(body_of(form("/api/packs/publish", {{"name", std::nullopt, std::nullopt, "   "},
                                                {"archive", "k.zip", "application/zip", "B"}}))["error"],
            "pack name is required");
  EXPECT_EQ(body_of(form("/api/packs/publish", {}))["error"], "multipart field 'archive' is required");
  store.set("POST", "/api/addons/", {200, "ok", "text/plain"});
  // A successful store answer that is not JSON is wrapped under raw, so the client still gets a
  // JSON reply.
  EXPECT_EQ(body_of(form("/api/packs/publish", fields)), Json::parse(R"({"ok":true,"result":{"raw":"ok"}})"));
  auto parts = store.requests().back().parts;
  // Four fields went in but five parts reach the store. The second holds "pack", which the client
  // did not send, and the file is renamed from k.zip after the pack's name. The fatal check guards
  // the indexing below.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].content, " Kit");
  EXPECT_EQ(parts[1].content, "pack");
  EXPECT_EQ(parts[4].filename, " Kit.zip");
  EXPECT_EQ(parts[4].content, "BYTES");
  EXPECT_EQ(store.requests().back().authorization, "Bearer tok-9");
  // A refusal's plain text becomes the error message, with its trailing newline trimmed.
  store.set("POST", "/api/addons/", {409, "exists\n", "text/plain"});
  EXPECT_EQ(body_of(form("/api/packs/publish", fields)), Json::parse(R"({"ok":false,"error":"exists"})"));
}

}  // namespace
