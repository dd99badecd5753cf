// The staff store on real folders: names derived and made unique, the create and update
// rules, listing, assignment, deletion and the re-pointing of stale models.
#include <gtest/gtest.h>

#include "api/providers/providers.hpp"
#include "app_state/app_state.hpp"
#include "staff/run/run.hpp"
#include "staff/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using staff::StaffStore;
using staff::StaffWriteRequest;
using testing_support::read_file;
using testing_support::write_file;

// The refusal text is compared in full, so a change to the store's wording has to be made here as
// well.
constexpr const char* kInvalid =
    "invalid staff name — use letters (any language), numbers, '-' or '_' (built-in names are reserved)";

class StaffStoreTest : public testing_support::DataDirTest {
 protected:
  // Tests write manifests straight into this folder to stage members the store did not create, and
  // read it back to see what reached the disk.
  fs::path staff_dir() const { return dir() / "config" / "ai" / "staff"; }
  // Sets only the name and title; the other request fields keep the defaults of StaffWriteRequest.
  StaffWriteRequest req(const std::string& name, const std::string& title = "") {
    StaffWriteRequest r;
    r.name = name;
    r.title = title;
    return r;
  }
};

TEST_F(StaffStoreTest, CreateDerivesUniqueNames) {
  StaffStore store(dir());
  // The same request goes in three times. Outer blanks are dropped and each inner run of blanks
  // becomes one '-', which gives "Sales-Lead"; the second and third calls find that name taken and
  // get "-2" and "-3".
  for (const char* want : {"Sales-Lead", "Sales-Lead-2", "Sales-Lead-3"}) {
    auto s = store.create(req("  Sales \t  Lead  "));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->name, want);
    // With no title in the request, the title is the final unique name, suffix included.
    EXPECT_EQ(s->title, want);
    EXPECT_EQ(s->company, "default");
    EXPECT_TRUE(fs::is_directory(staff_dir() / want / "state"));
    EXPECT_EQ(read_file(staff_dir() / want / "persona.md"), staff::default_persona(*s));
    EXPECT_EQ(read_file(staff_dir() / want / "brief.md"), staff::default_brief_text(*s));
  }
  // A blank name falls back to the title. Only the derived name swaps the space for '-'; the title
  // itself keeps it.
  auto desk = store.create(req("   ", "Support Desk"));
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->name, "Support-Desk");
  EXPECT_EQ(desk->title, "Support Desk");
  // nullopt means no company filter: three Sales-Lead members plus the desk make four.
  EXPECT_EQ(store.list_for(std::nullopt).size(), 4u);
}

TEST_F(StaffStoreTest, InvalidNamesAreRefusedWithoutAFolder) {
  StaffStore store(dir());
  // One name per rule: only spaces and zero-width characters, a reserved built-in name, a dot, a
  // slash, 65 characters, and a path that would climb out of the staff folder.
  for (const std::string& name : {std::string("\u200b \u200d\ufeff "), std::string("plan"), std::string("a.b"),
                                  std::string("a/b"), std::string(65, 'x'), std::string("../x")}) {
    auto s = store.create(req(name));
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message, kInvalid);
  }
  // Names are checked before the disk is touched, so not even the parent staff folder appears.
  EXPECT_FALSE(fs::exists(staff_dir()));
}

// A folder left behind holds another member's manifest: it is not taken over.
TEST_F(StaffStoreTest, ALeftoverFolderOfAnotherMemberIsNotReused) {
  StaffStore store(dir());
  // Written behind the store's back, so its map does not know Bob.
  write_file(staff_dir() / "Sales" / "staff.toml", "name = \"Bob\"\nenabled = false\n");
  write_file(staff_dir() / "Old" / "persona.md", "kept persona");  // a folder with no manifest
  // No member is called "Sales", yet the folder of that name holds Bob's manifest, so the folder
  // alone is enough to push the new member on to "Sales-2".
  auto s = store.create(req("Sales"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "Sales-2");
  // Comparing the whole text shows that Bob's manifest was not rewritten, not even with equivalent
  // content.
  EXPECT_EQ(read_file(staff_dir() / "Sales" / "staff.toml"), "name = \"Bob\"\nenabled = false\n");
  EXPECT_TRUE(store.get("Bob"));  // the reload found him
  // A folder without a manifest is reused: its persona stays, manifest and brief are written.
  auto old = store.create(req("Old"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->name, "Old");
  EXPECT_EQ(read_file(staff_dir() / "Old" / "persona.md"), "kept persona");
  EXPECT_TRUE(fs::exists(staff_dir() / "Old" / "brief.md"));
}

TEST_F(StaffStoreTest, CreateAndUpdateRules) {
  StaffStore store(dir());
  // Title, company and model lose their outer blanks, while brief and persona are free text and
  // must reach their files byte for byte, leading blanks and final newline included.
  StaffWriteRequest r = req("anna", "  Orders  ");
  r.company = "  acme ";
  r.model = " m1 ";
  r.skills = {"sql", "mail"};
  r.brief = "  my orders\n";
  r.persona = "  my persona ";
  auto s = store.create(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Orders");
  EXPECT_EQ(s->company, "acme");
  EXPECT_EQ(s->model, "m1");
  EXPECT_EQ(read_file(staff_dir() / "anna" / "brief.md"), "  my orders\n");
  EXPECT_EQ(read_file(staff_dir() / "anna" / "persona.md"), "  my persona ");

  // Empty values and lists keep what is stored; "<keep>" leaves the files alone.
  StaffWriteRequest keep;
  // The marker is recognised with blanks around it too; otherwise " <keep> " would end up as the
  // persona text.
  keep.persona = " <keep> ";
  keep.brief = "<keep>";
  // An update does not carry the enabled flag over: the member is still enabled below. Switching
  // it is the job of set_enabled.
  keep.enabled = false;
  auto same = store.update("anna", keep);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->title, "Orders");
  EXPECT_EQ(same->skills, (std::vector<std::string>{"sql", "mail"}));
  EXPECT_TRUE(same->enabled);
  EXPECT_EQ(read_file(staff_dir() / "anna" / "persona.md"), "  my persona ");
  EXPECT_EQ(read_file(staff_dir() / "anna" / "brief.md"), "  my orders\n");

  StaffWriteRequest change;
  // Blanks are not the same as an empty title. The empty title of the previous update kept
  // "Orders"; this one counts as given, is trimmed, and clears the title to "".
  change.title = "   ";
  // A list that is not empty replaces the stored one rather than adding to it: "sql" and "mail"
  // are gone afterwards.
  change.skills = {"crm"};
  change.persona = "new persona\n";
  // The member is picked by the first argument of update, and the name in the request is ignored,
  // so an update cannot rename.
  change.name = "renamed";
  auto changed = store.update("anna", change);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "anna");
  EXPECT_EQ(changed->title, "");
  EXPECT_EQ(changed->skills, std::vector<std::string>{"crm"});
  EXPECT_EQ(read_file(staff_dir() / "anna" / "persona.md"), "new persona\n");
  EXPECT_EQ(store.update("nobody", change).error().message, "staff 'nobody' not found");
}

// A manifest whose brief points outside the member's folder has its brief written in the folder.
TEST_F(StaffStoreTest, UpdateWritesTheBriefInsideTheFolder) {
  // The manifest has to exist before the store is built. Seen from anna's folder, "../x.md" is
  // x.md directly under the staff folder, which is the path checked at the end.
  write_file(staff_dir() / "anna" / "staff.toml", "name = \"anna\"\nbrief = \"../x.md\"\n");
  StaffStore store(dir());
  StaffWriteRequest r;
  r.brief = "orders";
  auto s = store.update("anna", r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->brief, "../x.md");  // the stored value stays as it was
  EXPECT_EQ(read_file(staff_dir() / "anna" / "brief.md"), "orders");
  EXPECT_FALSE(fs::exists(staff_dir() / "x.md"));
}

TEST_F(StaffStoreTest, ListingAssignmentEnablingAndDeletion) {
  // Folder and member names differ on purpose, so a lookup that mixed up the two would fail. The
  // empty company makes bea a member of "default".
  write_file(staff_dir() / "b" / "staff.toml", "name = \"bea\"\ncompany = \"\"\n");
  write_file(staff_dir() / "z" / "staff.toml", "name = \"Zed\"\ncompany = \"acme\"\n");
  // A manifest that does not parse is left out of the listing and does not stop the other members
  // from loading.
  write_file(staff_dir() / "broken" / "staff.toml", "name = ");
  StaffStore store(dir());
  auto names = [](const std::vector<staff::Staff>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.name);
    return out;
  };
  // Names sort by byte value, so "Zed" comes before "bea" because upper-case letters precede
  // lower-case ones. Sorting by folder ("b", "z") or without regard to case would turn the two
  // round.
  EXPECT_EQ(names(store.list_for(std::nullopt)), (std::vector<std::string>{"Zed", "bea"}));
  EXPECT_EQ(names(store.list_for("default")), std::vector<std::string>{"bea"});
  EXPECT_EQ(names(store.list_for("acme")), std::vector<std::string>{"Zed"});

  ASSERT_TRUE(store.assign_workspace("bea", "w1", " first ", {"tg"}, true));
  // A member holds one assignment per workspace. The second call for "w1" replaces the whole
  // entry, its list and flag included, instead of adding another or merging the two.
  auto twice = store.assign_workspace("bea", "w1", "second", {}, false);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->assignments.size(), 1u);
  EXPECT_EQ(twice->assignments[0], (staff::StaffAssignment{"w1", "second", {}, false}));
  EXPECT_EQ(store.assign_workspace("bea", "  ", "", {}, true).error().message, "workspace id is required");
  EXPECT_FALSE(store.set_enabled("bea", false)->enabled);
  // Reads the manifest afresh, which shows that the flag was saved and not just changed in the
  // store's memory.
  EXPECT_FALSE(staff::load_manifest(staff_dir() / "b" / "staff.toml")->enabled);

  // Removal goes by member name but deletes the folder the member was loaded from, here "b".
  ASSERT_TRUE(store.remove("bea").ok());
  EXPECT_FALSE(fs::exists(staff_dir() / "b"));
  EXPECT_FALSE(store.get("bea"));
  EXPECT_EQ(store.remove("bea").error().message, "staff 'bea' not found");
}

TEST(StaffWriteRequestJson, Reading) {
  // Two tolerances in one body: a missing "enabled" reads as true, and the unknown key "x" inside
  // an assignment is ignored.
  auto r = StaffWriteRequest::from_json(Json::parse(R"({"name":"a","assignments":[{"workspace":"w","x":1}]})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->assignments[0].workspace, "w");
  // A request may also be an array with the fields in order; those left off the end take their
  // defaults.
  auto positional = StaffWriteRequest::from_json(Json::parse(R"(["a","T"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->title, "T");
  // A missing field is reported by name, also inside a nested assignment. The last body has twelve
  // elements, one more than the request has fields.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"title":"x"})", "missing field `name`"},
      {R"({"name":"a","assignments":[{"task":"t"}]})", "missing field `workspace`"},
      {R"(["a","","","",[],[],true,[],[],"","",""])",
       "invalid length 12, expected struct StaffWriteRequest with 11 elements"},
  };
  for (const auto& [body, error] : bad) {
    auto got = StaffWriteRequest::from_json(Json::parse(body));
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, error);
  }
  // The repeated key has to survive parsing, since it is from_json that reports it.
  auto dup = core::json::parse_strict(R"({"name":"a","name":"b"})");
  EXPECT_EQ(StaffWriteRequest::from_json(*dup).error().message, "duplicate field `name`");
  // Leaving "enabled" out is fine, but an explicit null is an error and does not fall back to the
  // default.
  EXPECT_FALSE(StaffWriteRequest::from_json(Json::parse(R"({"name":"a","enabled":null})")));
}

// The providers' re-pointing reaches the registered store and moves a member off a
// disabled model onto the default one.
TEST_F(StaffStoreTest, RepointingMovesMembersOffDisabledModels) {
  // Three starting points: anna uses the model about to be disabled, bea names no model, and cid
  // already uses the one that stays.
  write_file(staff_dir() / "a" / "staff.toml", "name = \"anna\"\nmodel = \"old\"\n");
  write_file(staff_dir() / "b" / "staff.toml", "name = \"bea\"\n");
  write_file(staff_dir() / "c" / "staff.toml", "name = \"cid\"\nmodel = \"m1\"\n");
  auto app = app_state::AppState::new_in_dir(dir());
  app->providers.with([](stores::providers::ProviderStore& s) {
    auto p = s.create_provider("p", "http://127.0.0.1:1", "k");
    s.add_model(p.id, "m1", "m1");
    s.add_model(p.id, "old", "old");
    // Disabling "old" leaves m1 as the provider's only enabled model, and so the default to move
    // to.
    s.set_model_enabled(p.id, "old", false);
  });
  testing::internal::CaptureStderr();
  api::providers::repoint_staff_models(*app);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[staff] model 'old' no longer available — staff 'anna' re-pointed to default 'm1'"),
            std::string::npos)
      << err;
  // The result has two layers: the outer one tells whether the store was reached, the inner one
  // whether anna exists. Both are checked before the model is read.
  auto anna = staff::run::with_store(*app, [](StaffStore& s) { return s.get("anna"); });
  ASSERT_TRUE(anna && *anna);
  EXPECT_EQ((*anna)->model, "m1");
  EXPECT_EQ(staff::load_manifest(staff_dir() / "a" / "staff.toml")->model, "m1");
  // An empty model is not stale, so bea keeps it and is not pinned to the current default.
  EXPECT_EQ(staff::load_manifest(staff_dir() / "b" / "staff.toml")->model, "");
  // Nothing stale any more.
  StaffStore& store = *staff::run::store_of(*app);
  // The call returns how many members it moved. With only "m1" accepted, anna and cid already
  // match and bea has no model, so the count is 0.
  EXPECT_EQ(store.repoint_stale_models("m1", [](const std::string& id) { return id == "m1"; }), 0u);
}

}  // namespace
