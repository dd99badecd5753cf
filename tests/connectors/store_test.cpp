// The channel store on real files in a temporary data directory.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "connectors/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using connectors::Channel;
using connectors::store::ChannelStore;
using testing_support::read_file;
using testing_support::write_file;

// The tests look at the store from two sides, through its methods and through the raw file, so the
// paths here must match the ones the store uses.
class ChannelStoreTest : public testing_support::DataDirTest {
 protected:
  fs::path file() const { return dir() / "data" / "channels.json"; }
  static Channel named(const std::string& id) {
    Channel c;
    c.id = id;
    return c;
  }
  // Matches by prefix because the rest of the name is not fixed; rfind with position 0 is a
  // starts-with test. The iterator throws if the data directory does not exist, so call this only
  // after something has created it.
  std::vector<std::string> corrupt_copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir() / "data"))
      if (e.path().filename().string().rfind("channels.json.corrupt-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  // Keeps just the permission bits. The struct starts zeroed, so a failed stat yields 0, which
  // cannot pass for the expected 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

// Loading must not create even the data directory. put saves at once, without a separate save(),
// and leaves no temporary file beside the result.
TEST_F(ChannelStoreTest, NoFileIsEmptyAndTheFirstPutWritesAnOwnerOnlyFile) {
  auto s = ChannelStore::load(dir());
  EXPECT_TRUE(s.list().empty());
  EXPECT_FALSE(fs::exists(dir() / "data"));
  s.put(named("a"));
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "data" / "channels.tmp"));
  // A second store reads from disk, which shows that the record reached the file and not just the
  // first store's memory.
  auto again = ChannelStore::load(dir());
  ASSERT_TRUE(again.get("a"));
}

TEST_F(ChannelStoreTest, AnExistingReadableFileIsNarrowedAtLoad) {
  write_file(file(), R"({"a":{"id":"a"}})");
  // Sets a wide mode explicitly so that the starting point does not depend on the umask; otherwise
  // the check for 0600 could pass without load doing anything.
  fs::permissions(file(), fs::perms(0644));
  auto s = ChannelStore::load(dir());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(s.list().size(), 1u);
}

// "b" has no id, so the valid "a" is dropped along with it. The next save would then overwrite the
// only copy of both, which is why the old bytes must be set aside first.
TEST_F(ChannelStoreTest, OneBadMemberEmptiesTheStoreAndTheFileIsKeptAsideBeforeTheNextSave) {
  const std::string bad = R"({"a":{"id":"a"},"b":{"title":"no id"}})";
  write_file(file(), bad);
  auto s = ChannelStore::load(dir());
  EXPECT_TRUE(s.list().empty());
  EXPECT_TRUE(corrupt_copies().empty());  // loading writes nothing
  s.put(named("c"));
  auto copies = corrupt_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), bad);
  auto after = ChannelStore::load(dir());
  EXPECT_EQ(after.list().size(), 1u);
}

// Without a slash the record's id decides: "x" holding id "a" is filed as "a". With a slash the
// part after it replaces the id: "w/b" turns "a2" into "b", and "w/" turns "z" into the empty id,
// which sorts first.
TEST_F(ChannelStoreTest, MemberNamesRefileChannels) {
  write_file(file(), R"({"x":{"id":"a"},"w/b":{"id":"a2"},"w/":{"id":"z"}})");
  auto s = ChannelStore::load(dir());
  auto list = s.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "");
  EXPECT_EQ(list[1].id, "a");
  EXPECT_EQ(list[2].id, "b");
  s.save();
  auto text = read_file(file());
  EXPECT_NE(text.find("\"a\": {"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"x\""), std::string::npos) << text;
}

TEST_F(ChannelStoreTest, ListIsInByteOrderAndCopiesAreIndependent) {
  auto s = ChannelStore::load(dir());
  for (const char* id : {"a", "B", "ab"}) s.put(named(id));
  std::vector<std::string> ids;
  for (const auto& c : s.list()) ids.push_back(c.id);
  // Upper case sorts before lower case in bytes ('B' is 0x42, 'a' is 0x61), and a prefix comes
  // before the longer text.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab"}));
  auto copy = s.get("a");
  // get hands out a copy, so an edit reaches the store only through put.
  copy->title = "changed";
  EXPECT_EQ(s.get("a")->title, "");
  // put replaces the whole record, state and ignore list included.
  Channel full = named("a");
  full.state = core::json::Json{{"last_update_id", 5}};
  full.ignore.push_back({"42", "", "", {}});
  s.put(full);
  s.put(named("a"));
  EXPECT_TRUE(s.get("a")->state.is_null());
  EXPECT_TRUE(s.get("a")->ignore.empty());
}

TEST_F(ChannelStoreTest, SetStateOnAnUnknownIdLeavesTheFile) {
  auto s = ChannelStore::load(dir());
  s.put(named("a"));
  // The write time is compared as well as the text, because rewriting identical content would go
  // unnoticed by the text alone.
  const auto before = fs::last_write_time(file());
  const auto text = read_file(file());
  s.set_state("nobody", core::json::Json{{"x", 1}});
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_EQ(read_file(file()), text);
  s.set_state("a", core::json::Json{{"last_update_id", 7}});
  EXPECT_EQ(ChannelStore::load(dir()).get("a")->state["last_update_id"], 7);
}

// With false as the second argument, changes still apply in memory, hence two channels at the end.
// The file text is compact, so even a save of unchanged records would show as a new layout.
TEST_F(ChannelStoreTest, AStoreThatIsNotWritableNeverWritesTheFile) {
  write_file(file(), R"({"a":{"id":"a"}})");
  auto s = ChannelStore::load(dir(), false);
  s.put(named("b"));
  s.set_state("a", core::json::Json(1));
  EXPECT_EQ(read_file(file()), R"({"a":{"id":"a"}})");
  EXPECT_EQ(s.list().size(), 2u);
}

// Files past a megabyte are read a share of members per thread; they must read exactly as
// small ones do.
TEST_F(ChannelStoreTest, LargeFilesReadAsSmallOnesDo) {
  // The titles contain commas, closing brackets and an escaped quote inside a string, so splitting
  // the file into members goes wrong unless strings and escapes are tracked. 3000 pads of 400
  // characters alone make 1.2 million bytes.
  std::string filler;
  for (int i = 0; i < 3000; ++i)
    filler += ",\n  \"f" + std::to_string(i) + "\": {\"id\": \"f" + std::to_string(i) +
              "\", \"title\": \"t, } ] \\\" {\", \"config\": {\"pad\": \"" + std::string(400, 'x') + "\"}}";
  const std::string head = R"({"x": {"id": "a"}, "w/b": {"id": "a2", "config": {"k": [1, {"n": "}"}]}}})";
  // Cuts the closing brace off head and lets the tail decide how the file ends; "}" gives a
  // well-formed object.
  auto big = [&](const std::string& tail) { return head.substr(0, head.size() - 1) + filler + tail; };
  // Without this guard a shorter filler would quietly turn the test into one of small files.
  ASSERT_GT(big("}").size(), 1u << 20);

  write_file(file(), big("}"));
  auto s = ChannelStore::load(dir());
  EXPECT_EQ(s.channels().size(), 3002u);
  ASSERT_TRUE(s.get("a"));
  ASSERT_TRUE(s.get("b"));
  EXPECT_EQ(core::json::dump_compact(s.get("b")->config), R"({"k":[1,{"n":"}"}]})");
  EXPECT_EQ(s.get("f7")->title, "t, } ] \" {");

  const char* bad_tails[] = {
      ", \"bad\": {\"title\": \"no id\"}}",  // one record without id
      ", \"bad\": [1}}",                        // a value that is no JSON
      ", \"bad\": {\"id\": \"z\"} 5}",          // two values in one member
      "} trailing",                              // text after the object
      ", \"bad\": {\"id\": \"z\"}",             // no end
  };
  // Each tail follows 3002 good members, and the whole store must still come out empty, as with a
  // small file.
  for (const char* tail : bad_tails) {
    write_file(file(), big(tail));
    EXPECT_TRUE(ChannelStore::load(dir()).channels().empty()) << tail;
  }
}

// The file is the pretty printer's layout of the whole map, in id order, for small stores and
// for those written on several threads alike.
TEST_F(ChannelStoreTest, FileTextIsThePrettyLayoutOfTheMap) {
  for (size_t n : {0u, 1u, 3u, 700u}) {
    auto s = ChannelStore::load(dir());
    core::json::Json doc = core::json::Json::object();
    std::vector<std::string> ids;
    // Every seventh id, starting with the first, gets a non-ASCII letter and a quote, so member
    // names need escaping too, even at n = 1.
    for (size_t i = 0; i < n; ++i) ids.push_back("c" + std::to_string(i) + (i % 7 == 0 ? "\u00e9\"x" : ""));
    std::vector<std::string> sorted = ids;
    // The document keeps insertion order, so its members have to be added in the order of the
    // store's map: as text, "c10" comes before "c2".
    std::sort(sorted.begin(), sorted.end());
    for (const auto& id : ids) {
      Channel c = named(id);
      c.config = core::json::Json{{"b", {1, 2}}, {"a", core::json::Json::object()}, {"t", "line\nbreak"}};
      c.ignore.push_back({"42", "Bob", "", {"x"}});
      // Filling the map directly skips put and its write for each channel.
      s.channels().emplace(id, c);
    }
    for (const auto& id : sorted) doc[id] = s.channels().at(id).to_json();
    EXPECT_EQ(s.file_text(), core::json::dump_pretty(doc)) << n;
  }
}

}  // namespace
