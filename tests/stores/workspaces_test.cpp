/*
 * Exercises the workspace records in workspaces.json and the per-workspace options in
 * workspace-settings.json. Tests either write raw JSON and open a store on it, or change data
 * through a store and open a second one on the same folder to see what was persisted. Several
 * tests delete the file in between, so that its presence afterwards tells whether a call wrote.
 * Built-in secretary workspaces share the store with ordinary ones but stay out of listings and
 * path lookups.
 */
#include <gtest/gtest.h>

#include "stores/json_files.hpp"
#include "stores/workspaces.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using stores::workspaces::WorkspaceSettings;
using stores::workspaces::WorkspaceSettingsStore;
using stores::workspaces::WorkspaceStore;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class Workspaces : public testing_support::DataDirTest {
 protected:
  fs::path activity() const { return dir() / "activity"; }
  fs::path file() const { return activity() / "workspaces.json"; }
};

// Builds one member of the top-level object, without the outer braces, so callers join records
// with commas and wrap them. `extra` is pasted before the closing brace and must begin with its
// own comma. Without it the record has no company_id or builtin key.
std::string record(const std::string& id, const std::string& path, const std::string& updated,
                   const std::string& extra = "") {
  return "\"" + id + "\":{\"id\":\"" + id + "\",\"name\":\"" + id + "\",\"path\":\"" + path +
         "\",\"created_at\":\"2026-01-01T00:00:00+00:00\",\"updated_at\":\"" + updated + "\"" + extra + "}";
}

std::vector<std::string> ids(const std::vector<models::Workspace>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.id);
  return out;
}

}  // namespace

TEST_F(Workspaces, LegacyFileIsTakenOverOnce) {
  write_file(activity() / "projects.json", "{" + record("p1", "/x", "2026-01-01T00:00:00+00:00") + "}");
  // Opening is enough to take projects.json over: workspaces.json appears and the old file stays.
  // The record had no company_id, so it reads back as "default".
  WorkspaceStore store(activity());
  ASSERT_TRUE(store.get_workspace("p1"));
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_TRUE(fs::exists(activity() / "projects.json"));
  EXPECT_EQ(WorkspaceStore(activity()).get_workspace("p1")->company_id, "default");

  // Once workspaces.json exists the old file is ignored, so p2 must not show up even though
  // projects.json now holds it.
  write_file(activity() / "projects.json", "{" + record("p2", "/y", "2026-01-01T00:00:00+00:00") + "}");
  WorkspaceStore again(activity());
  EXPECT_TRUE(again.get_workspace("p1"));
  EXPECT_FALSE(again.get_workspace("p2"));
}

TEST_F(Workspaces, ListingFiltersAndOrders) {
  // The update times order the records s, b, c, a from newest to oldest. The built-in s is the
  // newest and belongs to acme, so it would come first in two of the listings if it were not
  // filtered out.
  write_file(file(), "{" + record("a", "/a", "2026-01-01T00:00:01+00:00", ",\"company_id\":\"acme\"") + "," +
                         record("b", "/b", "2026-01-01T00:00:03+00:00", ",\"company_id\":\"\"") + "," +
                         record("c", "/c", "2026-01-01T00:00:02+00:00") + "," +
                         record("s", "/s", "2026-01-01T00:00:09+00:00", ",\"builtin\":true,\"company_id\":\"acme\"") +
                         "}");
  WorkspaceStore store(activity());
  // b has an empty company and is therefore listed for any company asked for, while c, with no
  // company key, counts as "default" and is left out here.
  EXPECT_EQ(ids(store.list_workspaces_for("acme")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(store.list_workspaces_for(" acme")), (std::vector<std::string>{"b"}));  // not normalised
  EXPECT_EQ(ids(store.list_workspaces_for(std::nullopt)), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(store.get_workspace("s"));
}

TEST_F(Workspaces, CreateUpdateDelete) {
  WorkspaceStore store(activity());
  // A blank company becomes "default" and " acme " is trimmed to "acme", but an empty name or a
  // relative path is stored exactly as given.
  auto w = store.create_workspace_for("", "", "  ");
  EXPECT_EQ(w.company_id, "default");
  EXPECT_EQ(w.created_at, w.updated_at);
  EXPECT_FALSE(w.builtin);
  auto v = store.create_workspace_for("Site", "rel/../path", " acme ");
  EXPECT_EQ(v.company_id, "acme");
  EXPECT_EQ(v.path, "rel/../path");

  // An absent argument leaves its field alone, so this call can move only updated_at. The
  // comparison is >= because both calls may fall on the same clock reading.
  auto u = store.update_workspace_full(w.id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "");
  EXPECT_EQ(u->created_at, w.created_at);
  EXPECT_GE(u->updated_at, w.updated_at);
  // A company that is given but blank is not the same as an absent one: it resets "acme" to
  // "default".
  u = store.update_workspace_full(v.id, "Renamed", "/new", " ");
  EXPECT_EQ(u->company_id, "default");
  EXPECT_EQ(u->name, "Renamed");
  EXPECT_FALSE(store.update_workspace_full("nope", "x", std::nullopt, std::nullopt));

  WorkspaceStore reopened(activity());
  EXPECT_EQ(reopened.get_workspace(v.id), u);
  // Removing the file makes the next write visible. Deleting an unknown id still writes the whole
  // store back, so the file returns with v in it and the real delete then has something to remove.
  fs::remove(file());
  reopened.delete_workspace("nope");
  EXPECT_TRUE(fs::exists(file()));
  reopened.delete_workspace(v.id);
  EXPECT_FALSE(WorkspaceStore(activity()).get_workspace(v.id));
}

TEST_F(Workspaces, EmptyCompanyIsRepairedOnUpdate) {
  // An empty company_id is kept on loading, as the listing test relies on, and is replaced by
  // "default" at the next update even when no field is passed.
  write_file(file(), "{" + record("a", "/a", "2026-01-01T00:00:01+00:00", ",\"company_id\":\"\"") + "}");
  WorkspaceStore store(activity());
  EXPECT_EQ(store.update_workspace_full("a", std::nullopt, std::nullopt, std::nullopt)->company_id, "default");
}

TEST_F(Workspaces, FindByPath) {
  fs::path real = dir() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, dir() / "link");
  WorkspaceStore store(activity());
  auto w = store.create_workspace_for("W", real.string(), "");
  auto ghost = store.create_workspace_for("G", "/no/such/folder", "");
  store.builtin_secretary_workspace_for(dir() / "zd", "default");

  struct Case {
    std::string folder;
    std::optional<std::string> id;
  };
  // An existing folder is found through a trailing slash or a symbolic link. A path that does not
  // exist has nothing to resolve, so it matches by its exact text and "/no/such/folder/" misses
  // the record for "/no/such/folder".
  for (const Case& c : std::initializer_list<Case>{
           {real.string(), w.id},
           {real.string() + "/", w.id},
           {(dir() / "link").string(), w.id},
           {"/no/such/folder", ghost.id},
           {"/no/such/folder/", std::nullopt},
           {(dir() / "zd").string(), std::nullopt},  // built-in records are never found
           {(dir() / "other").string(), std::nullopt},
       }) {
    auto found = store.find_workspace_by_path(c.folder);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.folder;
  }
}

TEST_F(Workspaces, BuiltinSecretaryWorkspace) {
  WorkspaceStore store(activity());
  auto a = store.builtin_secretary_workspace_for(dir() / "zd1", " default ");
  EXPECT_EQ(a.id, "builtin-secretary");
  EXPECT_EQ(a.name, "Zaderurud");
  EXPECT_TRUE(a.builtin);
  EXPECT_TRUE(fs::is_directory(dir() / "zd1"));
  // With the file gone, a repeated call that changes nothing must return the same record and leave
  // the file absent.
  fs::remove(file());
  EXPECT_EQ(store.builtin_secretary_workspace_for(dir() / "zd1", "default"), a);
  EXPECT_FALSE(fs::exists(file()));  // nothing changed, nothing written

  // A new folder updates the path of the existing record and is written out, but updated_at stays
  // as it was.
  auto moved = store.builtin_secretary_workspace_for(dir() / "zd2", "default");
  EXPECT_EQ(moved.path, (dir() / "zd2").string());
  EXPECT_EQ(moved.updated_at, a.updated_at);
  EXPECT_TRUE(fs::is_directory(dir() / "zd2"));
  EXPECT_EQ(WorkspaceStore(activity()).get_workspace("builtin-secretary"), moved);

  // The default company uses the plain id. Another company gets a suffix made from its name with
  // the space removed, while company_id keeps the name unchanged.
  auto acme = store.builtin_secretary_workspace_for(dir() / "zd3", "Acme Corp");
  EXPECT_EQ(acme.id, "builtin-secretary-AcmeCorp");
  EXPECT_EQ(acme.company_id, "Acme Corp");
  EXPECT_TRUE(store.list_workspaces_for(std::nullopt).empty());
}

TEST_F(Workspaces, DamagedFileIsKeptAside) {
  // The first record is valid and the second lacks most fields. One bad record empties the whole
  // listing, and the original text is set aside once the create below writes.
  const std::string bad = "{" + record("a", "/a", "2026-01-01T00:00:01+00:00") + ",\"b\":{\"id\":\"b\"}}";
  write_file(file(), bad);
  WorkspaceStore store(activity());
  EXPECT_TRUE(store.list_workspaces_for(std::nullopt).empty());
  store.create_workspace_for("n", "/n", "");
  auto aside = store_test::corrupt_copies(file());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), bad);
}

TEST_F(Workspaces, SettingsStore) {
  fs::path config = dir() / "config";
  WorkspaceSettingsStore store(config);
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_EQ(store.get("w1"), WorkspaceSettings{});
  EXPECT_FALSE(fs::exists(store.file_path()));

  WorkspaceSettings s;
  s.disabled_skills = {"pdf", "git"};
  s.retro_enabled = false;
  s.retro_min_turns = 3;
  s.retro_cooldown_secs = 600;
  // w1 sets every option and w2 just one, so the golden file shows how both set and unset options
  // are written.
  store.set("w1", s);
  WorkspaceSettings later;
  later.retro_min_turns = 4;
  store.set("w2", later);
  EXPECT_TRUE(testing_support::matches_golden("workspace_settings.json", read_file(store.file_path())));

  WorkspaceSettings partial;
  partial.disabled_skills = {"pdf"};
  EXPECT_EQ(store.set("w1", partial), partial);  // replaced whole: the options are cleared
  EXPECT_EQ(WorkspaceSettingsStore(config).get("w1"), partial);

  // Removing an unknown id writes the file again, just as deleting an unknown workspace does.
  fs::remove(store.file_path());
  store.remove("unknown");
  EXPECT_TRUE(fs::exists(store.file_path()));
  store.remove("w1");
  EXPECT_EQ(WorkspaceSettingsStore(config).get("w1"), WorkspaceSettings{});
}

TEST_F(Workspaces, SettingsReadingRules) {
  struct Case {
    const char* text;
    bool readable;
  };
  int n = 0;
  // Null is accepted for the optional values but not for the disabled_skills list. 4294967296 is
  // 2^32 and does not fit 32 unsigned bits, and a key given twice spoils the file even with equal
  // values.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"w":{}})", true},
           {R"({"w":{"retro_enabled":null,"retro_min_turns":null,"other":1}})", true},
           {R"({"w":{"retro_min_turns":4294967296}})", false},
           {R"({"w":{"retro_cooldown_secs":-1}})", false},
           {R"({"w":{"disabled_skills":null}})", false},
           {R"({"w":{"retro_enabled":true,"retro_enabled":true}})", false},
       }) {
    // Damage is noted per path, so a folder of its own keeps one case from being judged by the
    // mark of another.
    fs::path config = dir() / ("cfg" + std::to_string(n++));
    write_file(config / "workspace-settings.json", c.text);
    WorkspaceSettingsStore store(config);
    EXPECT_EQ(stores::is_noted_damaged(config / "workspace-settings.json"), !c.readable) << c.text;
  }
}
