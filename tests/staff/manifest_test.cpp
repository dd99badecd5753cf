// The staff record on real files: the manifest's reading rules and fixed layout, the name
// rule, the default texts, the accessors and where the standing orders may live.
#include <gtest/gtest.h>

#include <fstream>

#include "staff/staff.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using staff::Staff;
using testing_support::read_file;
using testing_support::write_file;

// Holds the manifest format to exact text in both directions: snippets are written to a file and
// loaded, and records are saved and the file compared with a literal. Loading fills in the
// record's folder from the file's location and saving writes to that folder, so a loaded record
// can be saved straight back. A manifest that cannot be accepted loads as an empty optional,
// whatever the reason. The tests on names, default texts, brief paths and JSON work on values in
// memory and touch no files.
class ManifestTest : public testing_support::DataDirTest {
 protected:
  std::optional<Staff> load(const std::string& text) {
    write_file(dir() / "m" / "staff.toml", text);
    return staff::load_manifest(dir() / "m" / "staff.toml");
  }
};

// With no assignments an empty array stands among the plain keys. It has to come before [guard],
// because in TOML a key after a table header belongs to that table.
constexpr const char* kNameOnlyWritten =
    "name = \"anna\"\n"
    "title = \"\"\n"
    "company = \"default\"\n"
    "model = \"\"\n"
    "skills = []\n"
    "assignments = []\n"
    "brief = \"brief.md\"\n"
    "enabled = true\n"
    "\n"
    "[guard]\n"
    "scope = []\n"
    "confirm_on = []\n";

TEST_F(ManifestTest, NameAloneReadsDefaultsAndWritesEveryKeyBack) {
  auto s = load("name = \"anna\"\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "");
  EXPECT_EQ(s->company, "default");
  EXPECT_TRUE(s->skills.empty());
  EXPECT_TRUE(s->assignments.empty());
  EXPECT_EQ(s->brief, "brief.md");
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->dir, dir() / "m");
  ASSERT_TRUE(staff::save_manifest(*s).ok());
  EXPECT_EQ(read_file(dir() / "m" / "staff.toml"), kNameOnlyWritten);
  // No temporary file is left beside the manifest after a save.
  EXPECT_FALSE(fs::exists(dir() / "m" / "staff.tmp"));
}

TEST_F(ManifestTest, ArraysOfOneStayOnTheLineLongerOnesTakeALineEach) {
  Staff s;
  s.name = "anna";
  s.skills = {"sql"};
  s.guard.confirm_on = {"^git push", "rm -rf"};
  s.assignments = {{"w1", "Orders \"desk\"", {"tg", "mail"}, false}};
  s.dir = dir() / "anna";
  // The folder does not exist yet, so saving has to create it.
  ASSERT_TRUE(staff::save_manifest(s).ok());
  // Once there are assignments they become [[assignments]] tables and move behind enabled, since
  // the plain keys must come before the first table. Longer arrays take a trailing comma after
  // each item, and quotes inside the task are escaped.
  EXPECT_EQ(read_file(dir() / "anna" / "staff.toml"),
            "name = \"anna\"\ntitle = \"\"\ncompany = \"default\"\nmodel = \"\"\nskills = [\"sql\"]\n"
            "brief = \"brief.md\"\nenabled = true\n\n[[assignments]]\nworkspace = \"w1\"\n"
            "task = \"Orders \\\"desk\\\"\"\nchannels = [\n    \"tg\",\n    \"mail\",\n]\nenabled = false\n\n"
            "[guard]\nscope = []\nconfirm_on = [\n    \"^git push\",\n    \"rm -rf\",\n]\n");
  auto back = staff::load_manifest(dir() / "anna" / "staff.toml");
  ASSERT_TRUE(back);
  // Covers every field that takes part in equality, including the disabled assignment and the
  // escaped quotes.
  EXPECT_EQ(*back, s);
}

// Positional values fill the fields in order, so ["w2", "t"] is workspace then task, and fields
// left out get their defaults. Unknown keys and tables are ignored. What is refused is a missing
// name, an assignment without a workspace (so [[]] fails), a value of the wrong type such as "yes"
// for a boolean, a repeated key and broken syntax.
TEST_F(ManifestTest, ReadingRules) {
  // Inline and positional forms of the nested records.
  auto s = load(
      "name = \"bob\"\nassignments = [{workspace = \"w\"}, [\"w2\", \"t\"]]\nguard = [[\"self\"], [\"x\"]]\n"
      "extra = 5\n[unknown]\nk = 1\n");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->assignments.size(), 2u);
  EXPECT_EQ(s->assignments[0], (staff::StaffAssignment{"w", "", {}, true}));
  EXPECT_EQ(s->assignments[1], (staff::StaffAssignment{"w2", "t", {}, true}));
  EXPECT_EQ(s->guard.scope, std::vector<std::string>{"self"});
  EXPECT_EQ(s->guard.confirm_on, std::vector<std::string>{"x"});
  // Unreadable manifests.
  for (const char* bad : {"title = \"no name\"\n", "name = \"a\"\n[[assignments]]\ntask = \"t\"\n",
                          "name = \"a\"\nenabled = \"yes\"\n", "name = \"a\"\nskills = \"sql\"\n",
                          "name = \"a\"\nname = \"b\"\n", "name = \"a\nbroken", "name = 1979-05-27\n",
                          "name = \"a\"\nassignments = [[]]\n"})
    EXPECT_FALSE(load(bad)) << bad;
  // The byte 0xFF cannot occur in UTF-8, which TOML requires.
  write_file(dir() / "m" / "staff.toml", "name = \"\xff\"\n");
  EXPECT_FALSE(staff::load_manifest(dir() / "m" / "staff.toml"));
  // A missing file gives the same empty result as a bad one.
  EXPECT_FALSE(staff::load_manifest(dir() / "none" / "staff.toml"));
}

TEST(StaffName, Rule) {
  // Each of these letters takes two bytes, so the accepted name is 128 bytes long: the limit of 64
  // counts characters.
  std::string persian64;
  for (int i = 0; i < 64; ++i) persian64 += "س";
  // Letters and digits of other scripts pass, but a name needs at least one of them, so "---"
  // fails. Reserved words are matched whole and by case: plan is refused, Plan and plan2 are not.
  // A zero-width space is refused even next to a letter, as it would make two names look alike.
  const std::pair<std::string, bool> cases[] = {
      {"anna", true},       {"Sales-Lead_2", true}, {"علی", true},       {"٣", true},
      {persian64, true},    {persian64 + "س", false}, {"plan", false},  {"Plan", true},
      {"plan2", true},      {"main", false},      {"build", false},    {"debug", false},
      {"---", false},       {"-_-", false},       {"", false},         {"a b", false},
      {"a.b", false},       {"a/b", false},       {"\u200b", false},   {"a\u200b", false},
      {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(staff::valid_name(name), ok) << name;
}

TEST(StaffTexts, DefaultsAndAccessors) {
  Staff s;
  s.name = "anna";
  // The title is empty, so the name takes its place, which gives "You are anna (anna)".
  EXPECT_EQ(staff::default_persona(s),
            "---\nname: anna\ntitle: anna\ndescription: Staff member\nmode: build\n---\n\n# anna\n\nYou are anna "
            "(anna), a staff member of the company. Work in your workspace, use the provided tools to explore, act, "
            "and verify, and report honestly in Markdown.");
  EXPECT_EQ(staff::default_brief_text(s),
            "# Standing orders for anna\n\n- You work in the workspace(s): (unset).\n- You only take actions that are "
            "part of your assignments.\n- Report back honestly; never invent data.");
  EXPECT_FALSE(s.primary_assignment());
  s.assignments = {{"b", "", {}, false}, {"a", "", {}, true}, {"b", "second", {}, true}};
  // The first entry is disabled and does not put b ahead of a; b is listed once, thanks to the
  // enabled third entry.
  EXPECT_EQ(s.workspaces(), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(staff::default_brief_text(s).find("workspace(s): a, b."), std::string::npos);
  EXPECT_EQ(s.primary_assignment()->workspace, "b");  // disabled, still the first
  // The lookup returns the first match even when it is disabled, hence the empty task and not
  // "second"; it also respects case.
  ASSERT_TRUE(s.assignment("b"));
  EXPECT_EQ(s.assignment("b")->task, "");
  EXPECT_FALSE(s.assignment("B"));
}

// The brief's file name comes from the manifest; only a plain relative path inside the
// member's folder is used, anything else reads and writes brief.md there.
TEST(StaffBrief, StaysInsideTheFolder) {
  Staff s;
  s.dir = "/data/staff/anna";
  // A path is refused as a whole for an empty, "." or ".." part, so ./x.md, a//b.md and a/ fall
  // back too, though they would stay inside the folder.
  const std::pair<std::string, std::string> cases[] = {
      {"brief.md", "/data/staff/anna/brief.md"},  {"orders/today.md", "/data/staff/anna/orders/today.md"},
      {"../x.md", "/data/staff/anna/brief.md"},   {"../../../.bashrc", "/data/staff/anna/brief.md"},
      {"/etc/passwd", "/data/staff/anna/brief.md"}, {"./x.md", "/data/staff/anna/brief.md"},
      {"a//b.md", "/data/staff/anna/brief.md"},   {"a/", "/data/staff/anna/brief.md"},
      {"", "/data/staff/anna/brief.md"},          {"sub/../../x", "/data/staff/anna/brief.md"},
  };
  for (const auto& [brief, path] : cases) {
    s.brief = brief;
    EXPECT_EQ(s.brief_path().string(), path) << brief;
  }
}

TEST(StaffJson, SameKeysAsTheManifestWithoutTheFolder) {
  Staff s;
  s.name = "anna";
  s.dir = "/x";
  s.assignments = {{"w", "t", {"c"}, true}};
  // The folder is left out, and assignments stay between skills and brief here, whereas the file
  // moves them behind the plain keys.
  EXPECT_EQ(s.to_json().dump(),
            R"({"name":"anna","title":"","company":"default","model":"","skills":[],"assignments":[{"workspace":"w","task":"t","channels":["c"],"enabled":true}],"brief":"brief.md","enabled":true,"guard":{"scope":[],"confirm_on":[]}})");
}

}  // namespace
