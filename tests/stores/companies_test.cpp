/*
 * Checks the company store on its JSON file, and the free functions that turn ids, request values,
 * folders and channels into a company. Tests stage files as raw text, call the code, and often
 * open a second store on the same folder to see what was really saved. The folder and channel
 * lookups take the data folder instead of a store and read the workspace and channel files anew,
 * so a test can rewrite those between calls. Throughout, a value that leads nowhere ends at
 * "default" in the lookups, while creating, renaming and deleting report an error.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "stores/companies.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using companies::CompanyStore;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The three files live in different subfolders of the data folder. The writers take plain text,
// not records, so that tests can also stage odd types and broken JSON.
class Companies : public testing_support::DataDirTest {
 protected:
  fs::path file() const { return dir() / "config" / "companies.json"; }
  void write_workspaces(const std::string& text) { write_file(dir() / "activity" / "workspaces.json", text); }
  void write_channels(const std::string& text) { write_file(dir() / "data" / "channels.json", text); }
};

// Repeats a whole string, not a byte, so a two-byte letter can be repeated 64 times to give 64
// characters in 128 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST_F(Companies, FreshDataDirSeedsTheDefaultCompany) {
  // Building the store is enough to write the file; no other call is needed before it is read
  // back.
  CompanyStore store(dir());
  auto doc = core::json::parse_strict(read_file(file()));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ((*doc)["default"]["id"], "default");
  EXPECT_EQ((*doc)["default"]["name"], "Default");
  auto list = store.list();
  ASSERT_EQ(list.size(), 1u);
  // A new record takes one stamp for both fields; two separate clock readings could differ.
  EXPECT_EQ(list[0].created_at, list[0].updated_at);
}

TEST_F(Companies, RecordGoldenForm) {
  // Id and stamps are fixed so that the output can match a stored golden file exactly.
  companies::Company c;
  c.id = "0123456789ab";
  c.name = "Acme";
  c.created_at = "2026-01-02T03:04:05+00:00";
  c.updated_at = "2026-01-02T03:04:06.5+00:00";
  EXPECT_TRUE(testing_support::matches_golden("company.json", core::json::dump_pretty(c.to_json())));
  // The id alone makes a readable record: a missing name becomes "Default" and missing stamps stay
  // empty.
  auto r = companies::Company::from_json(*core::json::parse_strict(R"({"id":"x"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "Default");
  EXPECT_EQ(r->created_at, "");
}

TEST_F(Companies, StoredDefaultIsKeptAndMissingDefaultAdded) {
  const std::string renamed = R"({"default":{"id":"default","name":"Head Office"}})";
  write_file(file(), renamed);
  CompanyStore store(dir());
  EXPECT_EQ(store.get("default")->name, "Head Office");
  // The text comparison would notice even a reformatted file, so opening a store that already has
  // its default must not save.
  EXPECT_EQ(read_file(file()), renamed);  // nothing written

  write_file(file(), R"({"abc":{"id":"abc","name":"Acme","created_at":"2026-01-01T00:00:00+00:00","updated_at":"x"}})");
  // A new store is needed to see the replaced file. This one has no "default" record, so one is
  // added beside "abc".
  CompanyStore other(dir());
  EXPECT_EQ(other.get("abc")->updated_at, "x");
  EXPECT_EQ(other.get("default")->name, "Default");
  // A third store on the same folder finds both companies, so the added default was saved and not
  // only held in memory.
  EXPECT_EQ(CompanyStore(dir()).list().size(), 2u);
  EXPECT_EQ(other.list()[0].id, "abc");  // oldest first
}

TEST_F(Companies, CreateAndRenameNameRules) {
  CompanyStore store(dir());
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  // The limit of 64 counts characters, not bytes, and applies to the trimmed name. Trimming covers
  // Unicode blanks too: the last name begins with an em space and is stored as "Acme".
  for (const Case& c : std::initializer_list<Case>{
           {repeat("a", 64), repeat("a", 64)},
           {repeat("a", 65), std::nullopt},
           {repeat("\xd8\xb4", 64), repeat("\xd8\xb4", 64)},  // 64 characters, 128 bytes
           {"  \t ", std::nullopt},
           {"", std::nullopt},
           {"\xe2\x80\x83 Acme \n", "Acme"},
       }) {
    auto r = store.create(c.name);
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->name, *c.stored);
      EXPECT_EQ(r->id.size(), 12u);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, "company name is required (max 64 characters)");
    }
  }
  // The name is checked before the id: with both wrong the name error is reported, and only a
  // valid name gets as far as "not found".
  auto renamed = store.rename("nope", "");
  EXPECT_EQ(renamed.error().message, "company name is required (max 64 characters)");
  renamed = store.rename("nope", "X");
  EXPECT_EQ(renamed.error().message, "company 'nope' not found");
  renamed = store.rename("default", " Main ");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(CompanyStore(dir()).get("default")->name, "Main");
}

TEST_F(Companies, DeleteRules) {
  CompanyStore store(dir());
  auto acme = *store.create("Acme");
  struct Case {
    std::string id;
    uint64_t owned;
    std::string error;
  };
  // The checks run in a fixed order: the default company, then an unknown id, then owned
  // workspaces. That is why the unknown id is "not found" despite a count of 3. Its blanks stay in
  // the message, since the id is not trimmed here.
  for (const Case& c : std::initializer_list<Case>{
           {"default", 0, "the default company cannot be deleted"},
           {" nope ", 3, "company ' nope ' not found"},
           {acme.id, 1, "company still owns 1 workspace(s) \u2014 move or delete them first"},
       }) {
    auto r = store.delete_company(c.id, c.owned);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // The caller supplies the number of owned workspaces. The company refused above with 1 goes
  // through with 0.
  EXPECT_TRUE(store.delete_company(acme.id, 0).ok());
  EXPECT_FALSE(CompanyStore(dir()).get(acme.id));
}

TEST_F(Companies, ResolveAndActiveCompany) {
  CompanyStore store(dir());
  auto acme = *store.create("Acme");
  auto beta = *store.create("Beta");
  EXPECT_EQ(store.resolve(""), "default");
  EXPECT_EQ(store.resolve("nope"), "default");
  EXPECT_EQ(store.resolve("default"), "default");
  // Unlike deletion, resolve trims the id before looking it up.
  EXPECT_EQ(store.resolve(" " + acme.id + "\t"), acme.id);

  using Params = std::map<std::string, std::string>;
  // The explicit id is optional because an absent one and a blank one are separate inputs to test.
  struct Case {
    std::optional<std::string> explicit_id;
    Params params;
    std::string fallback;
    std::string want;
  };
  // The order is explicit id, "company_id", "company", fallback, then "default". The first source
  // that is present decides, even if its id is unknown: "unknown" gives "default" although beta
  // stands in both later places. A blank explicit id is passed over, but an empty "company_id" is
  // not, so it hides the "company" beside it.
  for (const Case& c : std::vector<Case>{
           {acme.id, {{"company_id", beta.id}}, "", acme.id},
           {"unknown", {{"company_id", beta.id}}, beta.id, "default"},
           {"  ", {{"company_id", beta.id}}, "", beta.id},
           {std::nullopt, {{"company_id", ""}, {"company", beta.id}}, "", "default"},
           {std::nullopt, {{"company", beta.id}}, acme.id, beta.id},
           {std::nullopt, {}, acme.id, acme.id},
           {std::nullopt, {}, "", "default"},
       }) {
    // The view points into the case's own string, which lives until the loop ends.
    std::optional<std::string_view> e;
    if (c.explicit_id) e = *c.explicit_id;
    EXPECT_EQ(companies::active_company(store, e, c.params, c.fallback), c.want);
  }

  // The header value is passed on untrimmed, and a tab is allowed. A byte outside ASCII or another
  // control character makes the header count as absent.
  EXPECT_EQ(companies::explicit_company_from_header(std::nullopt), std::nullopt);
  EXPECT_EQ(companies::explicit_company_from_header(" acme\t"), " acme\t");
  EXPECT_EQ(companies::explicit_company_from_header("ac\xc3\xa9"), std::nullopt);
  EXPECT_EQ(companies::explicit_company_from_header("a\x01"), std::nullopt);
}

TEST(CompanyIds, NormaliseSanitiseAndDerivedNames) {
  // Normalising trims the ends, no-break space included, and keeps inner blanks.
  EXPECT_EQ(companies::normalize_company_id(" \u00a0Acme Corp\n"), "Acme Corp");
  EXPECT_EQ(companies::normalize_company_id("  "), "default");
  // Only ASCII letters, digits, '_' and '-' stay, so separators and dots vanish and the result can
  // be part of a folder name. If nothing is left, as with the Persian word below, the id becomes
  // "default".
  EXPECT_EQ(companies::sanitize_company_id("Acme Corp/../x"), "AcmeCorpx");
  EXPECT_EQ(companies::sanitize_company_id("\xd8\xb4\xd8\xb1\xda\xa9\xd8\xaa !?"), "default");
  EXPECT_EQ(companies::sanitize_company_id("a_B-9"), "a_B-9");
  // The default company keeps the plain names without a suffix; others get their sanitised id
  // appended, both for the secretary and for the memory folder.
  EXPECT_EQ(companies::builtin_secretary_id("default"), "builtin-secretary");
  EXPECT_EQ(companies::builtin_secretary_id("  "), "builtin-secretary");
  EXPECT_EQ(companies::builtin_secretary_id("Acme Corp"), "builtin-secretary-AcmeCorp");
  EXPECT_EQ(companies::company_memory_dir("/d", " default "), fs::path("/d/ai/memory"));
  EXPECT_EQ(companies::company_memory_dir("/d", "Acme Corp"), fs::path("/d/ai/memory-AcmeCorp"));
  // A workspace's company is handed back as stored, outer blanks included; only a blank one turns
  // into "default".
  EXPECT_EQ(companies::workspace_company(" acme "), " acme ");
  EXPECT_EQ(companies::workspace_company(" \t"), "default");
}

TEST_F(Companies, AllMemoryFolders) {
  // The default memory folder is listed even before it exists.
  EXPECT_EQ(companies::all_company_memory_dirs(dir()), std::vector<fs::path>{dir() / "ai" / "memory"});
  fs::create_directories(dir() / "ai" / "memory-b");
  fs::create_directories(dir() / "ai" / "memory-a");
  fs::create_directories(dir() / "elsewhere");
  // A link to a folder counts as a memory folder, while a plain file with the right prefix and the
  // folder "notes" do not. "memory-b" is made before "memory-a" so that the sorted result cannot
  // come from creation order.
  fs::create_symlink(dir() / "elsewhere", dir() / "ai" / "memory-link");
  write_file(dir() / "ai" / "memory-file", "x");
  fs::create_directories(dir() / "ai" / "notes");
  EXPECT_EQ(companies::all_company_memory_dirs(dir()),
            (std::vector<fs::path>{dir() / "ai" / "memory", dir() / "ai" / "memory-a", dir() / "ai" / "memory-b",
                                   dir() / "ai" / "memory-link"}));
}

TEST_F(Companies, CompanyOfFolderAndChannel) {
  fs::path real = dir() / "proj";
  fs::create_directories(real);
  // Only "proj" exists on disk; the other paths can be compared as text alone. The blank path of
  // w4 is there to show that a blank query does not match it.
  write_workspaces(R"({
    "w1": {"id":"w1","path":")" + real.string() + R"(","company_id":"acme"},
    "w2": {"id":"w2","path":"/gone/a/b","company_id":"beta"},
    "w3": {"id":"w3","path":"/gone/c","company_id":""},
    "w4": {"id":"w4","path":"  ","company_id":"blank"},
    "zd": {"id":"zd","path":"/zd","builtin":true,"company_id":"gamma"}
  })");
  struct Case {
    std::string folder;
    std::string want;
  };
  // Repeated and trailing slashes and "." parts do not matter: "/gone//a/./b/" is compared as
  // "/gone/a/b". A record with an empty company gives "default", just like no match.
  for (const Case& c : std::vector<Case>{
           {real.string() + "//", "acme"},
           {(dir() / "." / "proj").string(), "acme"},
           {"/gone//a/./b/", "beta"},
           {"/gone/a/x/../b", "default"},  // ".." is not resolved for missing folders
           {"/gone/c", "default"},
           {"/zd", "gamma"},  // built-in records count here
           {"  ", "default"},
           {"/other", "default"},
       }) {
    EXPECT_EQ(companies::company_for_workspace_path(dir(), c.folder), c.want) << c.folder;
  }

  // A channel may name its workspace by id or, as c3 does, by folder path. An empty value or a
  // number leads to "default".
  write_channels(R"({
    "c1": {"workspace":"w1"},
    "c2": {"workspace":"w3"},
    "c3": {"workspace":")" + real.string() + R"("},
    "c4": {"workspace":""},
    "c5": {"workspace":7},
    "c6": {"workspace":"w-deleted-company"}
  })");
  // The last record's inner id is "x", so c6 can only find it by its key in the map. Its company
  // "old" is returned without a check that such a company exists.
  write_workspaces(R"({
    "w1": {"id":"w1","path":")" + real.string() + R"(","company_id":"acme"},
    "w3": {"id":"w3","path":"/gone/c","company_id":""},
    "w-deleted-company": {"id":"x","path":"/x","company_id":"old"}
  })");
  // Case is reused here, with the channel id in its folder field.
  for (const Case& c : std::vector<Case>{
           {"c1", "acme"}, {"c2", "default"}, {"c3", "acme"}, {"c4", "default"},
           {"c5", "default"}, {"c6", "old"}, {"missing", "default"},
       }) {
    EXPECT_EQ(companies::company_for_channel(dir(), c.folder), c.want) << c.folder;
  }
  // A workspace file that does not parse acts like an empty one, and both lookups fall back to
  // "default".
  write_file(dir() / "activity" / "workspaces.json", "{broken");
  EXPECT_EQ(companies::company_for_workspace_path(dir(), real.string()), "default");
  EXPECT_EQ(companies::company_for_channel(dir(), "c1"), "default");
}

TEST_F(Companies, UnreadableFileIsKeptAsideAtStartUp) {
  // The first text is cut off and is not JSON; the second is valid JSON, but its record lacks the
  // id. Both make the whole file unreadable.
  for (const std::string bad : {"{\"acme\": {\"id\": \"acme\", \"name\": \"Acme\"", "{\"acme\": {\"name\": \"Acme\"}}"}) {
    SCOPED_TRACE(bad);
    // Clears the copy set aside in the previous round, which would otherwise make the count below
    // 2.
    fs::remove_all(dir() / "config");
    write_file(file(), bad);
    CompanyStore store(dir());
    EXPECT_EQ(store.list().size(), 1u);  // the seeded default only
    auto aside = store_test::corrupt_copies(file());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), bad);
    // Opening once more shows that the original path now holds a readable file with the default
    // company.
    EXPECT_TRUE(CompanyStore(dir()).get("default"));
  }
}
