/*
 * Checks the stored list of watch records: how names match ignore patterns, which defaults and key
 * order the JSON has, how put merges with a stored record, and what channel is built from the
 * list. A store is loaded from a data directory and its changes end up in data/fs_inputs.json, so
 * the tests look at both the entries and the file. The longest test works on one record from start
 * to end, and each check builds on what the earlier steps left.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fs_inputs/store.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"

namespace fs_inputs {
namespace {

namespace fs = std::filesystem;

// Returns the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(IgnorePatterns, MatchWholeNames) {
  // A pattern has to cover the whole name, and case counts. "*" may stand for nothing, while "?"
  // takes exactly one character, not one byte: "é" is two bytes in UTF-8 and still fits. Brackets
  // are literal. In "a*b*c" against "aXbYbc" the stars can take "X" and "Yb".
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {{"*.tmp", "a.tmp", true},  {"*.tmp", ".tmp", true}, {"*.tmp", "a.tmpx", false},
               {"?.log", "a.log", true},  {"?.log", "ab.log", false}, {"A*", "abc", false},
               {"*", "anything", true},   {"*", "", true},          {"?.txt", "é.txt", true},
               {"[a].txt", "[a].txt", true}, {"[a].txt", "a.txt", false}, {"a*b*c", "aXbYbc", true}};
  for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  FsInputEntry e;
  EXPECT_FALSE(e.is_ignored("x"));
  e.ignore.push_back({"*.tmp", ""});
  EXPECT_TRUE(e.is_ignored("x.tmp"));
}

struct StoreTest : testing_support::DataDirTest {
  fs::path file() const { return dir() / "data" / "fs_inputs.json"; }
  // Writes the list directly, bypassing the store, so it has to be called before load.
  void put_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST_F(StoreTest, DefaultsAndKeyOrder) {
  put_file(R"([{"id":"x"}])");
  auto s = FsInputStore::load(dir());
  ASSERT_EQ(s.entries().size(), 1u);
  const auto& e = s.entries()[0];
  EXPECT_EQ(e.interval_secs, 30u);
  EXPECT_TRUE(e.track_new && e.track_modified && e.enabled && !e.track_deleted);
  std::vector<std::string> keys;
  // Kept in a named object because items() only refers to it; called on a temporary, the loop
  // would read a destroyed value. The object must also keep insertion order, since "workspace"
  // before "path" would not survive sorting.
  const Json written = e.to_json();
  for (const auto& [k, _] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "workspace", "path", "interval_secs", "track_new",
                                            "track_modified", "track_deleted", "ignore", "enabled", "last_event_at",
                                            "last_event_kind", "last_event_path", "created_at", "updated_at"}));
  // A directory without the file loads as an empty list, and save creates the missing folders on
  // the way to writing "[]".
  FsInputStore empty = FsInputStore::load(dir() / "elsewhere");
  EXPECT_TRUE(empty.entries().empty());
  empty.save();
  EXPECT_EQ(slurp(dir() / "elsewhere" / "data" / "fs_inputs.json"), "[]");
}

// A file that cannot be read as the list loads empty and is kept aside by the next save.
TEST_F(StoreTest, UnreadableFilesLoadEmptyAndAreKeptAside) {
  // One bad record is enough to reject the whole list. The third text repeats the key "id", which
  // a lenient parser would accept by keeping one of the values.
  for (const char* text : {R"([{"title":"no id"}])", "not json", R"([{"id":"a","id":"b"}])"}) {
    // Clears the copy kept by the previous round, so that only this round's copy can satisfy the
    // check.
    fs::remove_all(dir() / "data");
    put_file(text);
    auto s = FsInputStore::load(dir());
    EXPECT_TRUE(s.entries().empty()) << text;
    // put saves by itself, so no separate save is needed to have the unreadable file set aside.
    s.put(FsInputEntry{.id = "new"});
    bool kept = false;
    for (const auto& f : fs::directory_iterator(dir() / "data"))
      if (f.path().filename().string().starts_with("fs_inputs.json.corrupt-") ||
          f.path().filename().string().starts_with("fs_inputs.corrupt-"))
        kept = slurp(f.path()) == text;
    EXPECT_TRUE(kept) << text;
  }
}

TEST_F(StoreTest, PutIgnoresAndEvents) {
  auto s = FsInputStore::load(dir());
  s.put(FsInputEntry{.id = "a", .path = "/x"});
  // Copied, because the later calls change the record that these strings belong to.
  const std::string created = s.entries()[0].created_at;
  EXPECT_EQ(created, s.entries()[0].updated_at);
  EXPECT_EQ(s.ignore_file("a", "*.tmp"), IgnoreOutcome::Added);
  const std::string stamped = s.entries()[0].updated_at;
  // A repeated pattern is not a change, so updated_at keeps its value as well.
  EXPECT_EQ(s.ignore_file("a", "*.tmp"), IgnoreOutcome::AlreadyListed);
  EXPECT_EQ(s.entries()[0].updated_at, stamped);
  EXPECT_EQ(s.ignore_file("zz", "*"), IgnoreOutcome::NoRecord);
  // Both events are for the same record, and the later one in the list is what remains as the last
  // event.
  s.record_events({{"a", "", "new", "one.txt"}, {"a", "", "modified", "two.txt"}});
  EXPECT_EQ(s.entries()[0].last_event_kind, "modified");
  EXPECT_EQ(s.entries()[0].last_event_path, "two.txt");
  // A put that carries another created_at, no ignores and no last event keeps the stored ones.
  s.put(FsInputEntry{.id = "a", .title = "renamed", .created_at = "1999"});
  EXPECT_EQ(s.entries()[0].created_at, created);
  EXPECT_EQ(s.entries()[0].ignore.size(), 1u);
  EXPECT_EQ(s.entries()[0].last_event_path, "two.txt");
  // ... a non-empty list and last event replace them.
  s.put(FsInputEntry{.id = "a", .ignore = {{"*.log", ""}}, .last_event_at = "t", .last_event_kind = "deleted"});
  EXPECT_EQ(s.entries()[0].ignore[0].pattern, "*.log");
  EXPECT_EQ(s.entries()[0].last_event_kind, "deleted");
  // The last event is replaced as a whole: the put gave no path, so "two.txt" becomes empty
  // instead of staying beside the new kind.
  EXPECT_EQ(s.entries()[0].last_event_path, "");
  EXPECT_FALSE(s.unignore_file("a", "nope"));
  // The result separates three cases: the number of patterns removed, 0 for a record whose list is
  // already empty, and nullopt for an unknown id.
  EXPECT_EQ(s.clear_ignores("a"), 1u);
  EXPECT_EQ(s.clear_ignores("a"), 0u);
  EXPECT_EQ(s.clear_ignores("zz"), std::nullopt);
  // Events of unknown records write nothing.
  const std::string before = slurp(file());
  // With the file gone, any save would bring it back, so its absence after record_events shows
  // that nothing was written.
  fs::remove(file());
  s.record_events({{"zz", "", "new", "x"}});
  EXPECT_FALSE(fs::exists(file()));
  s.save();
  EXPECT_EQ(FsInputStore::load(dir()).entries(), s.entries());
  EXPECT_TRUE(s.remove("a"));
  EXPECT_FALSE(s.remove("a"));
  (void)before;
}

TEST(BuiltinChannel, OneInputPerRecord) {
  auto ch = builtin_channel({FsInputEntry{.id = "x", .kind = "file", .path = "/tmp/a.txt"},
                             FsInputEntry{.id = "y", .title = "Docs", .path = "docs"}});
  EXPECT_EQ(ch.id, "files");
  EXPECT_EQ(ch.title, "Files & Folders");
  EXPECT_TRUE(ch.builtin);
  ASSERT_EQ(ch.capabilities.inputs.size(), 2u);
  // An entry without a title is listed under its id. The description joins kind and path, and the
  // kind is "folder" unless set.
  EXPECT_EQ(ch.capabilities.inputs[0].title, "x");
  EXPECT_EQ(ch.capabilities.inputs[0].description, "file /tmp/a.txt");
  EXPECT_EQ(ch.capabilities.inputs[1].description, "folder docs");
  EXPECT_EQ(ch.capabilities.inputs[1].interface, "fs_input");
  EXPECT_TRUE(builtin_channel({}).capabilities.inputs.empty());
}

}  // namespace
}  // namespace fs_inputs
