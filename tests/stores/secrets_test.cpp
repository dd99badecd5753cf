/*
 * Tests a store of named secrets kept in one JSON file, and the lookup that turns a "secret:name"
 * setting into the stored value. Loading reads the file and may narrow its permission bits, but
 * creates and rewrites nothing; set is what writes. A second load on the same folder shows what
 * was saved.
 */
#include <gtest/gtest.h>

#include "stores/secrets.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using secrets::FileSecrets;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class Secrets : public testing_support::DataDirTest {
 protected:
  // load takes the data folder and adds config/secrets.json itself, so this path has to match the
  // store's own.
  fs::path file() const { return dir() / "config" / "secrets.json"; }
};

}  // namespace

TEST_F(Secrets, FirstSetCreatesFolderAndOwnerOnlyFile) {
  auto store = FileSecrets::load(dir());
  // Loading must leave the disk as it was; the folder appears with the first set.
  EXPECT_FALSE(fs::exists(dir() / "config"));
  EXPECT_FALSE(store.get("token"));
  EXPECT_FALSE(store.get(""));
  store.set("token", "abc");
  EXPECT_EQ(store_test::mode_bits(file()), 0600u);
  EXPECT_TRUE(testing_support::matches_golden("secrets_one.json", read_file(file())));
}

TEST_F(Secrets, ValuesAndNames) {
  auto store = FileSecrets::load(dir());
  store.set("bot", "old");
  store.set("bot", "new");
  // An empty value is stored and differs from a missing one, and the empty string is a valid name.
  store.set("cleared", "");
  store.set("", "empty name");
  EXPECT_EQ(store.get("bot"), "new");
  EXPECT_EQ(store.get("cleared"), "");
  EXPECT_FALSE(store.get("Bot"));
  // Names come back sorted, not in the order they were set, so the empty name is first.
  EXPECT_EQ(store.names(), (std::vector<std::string>{"", "bot", "cleared"}));
  std::string text = read_file(file());
  // The replaced value must not linger anywhere in the file.
  EXPECT_EQ(text.find("old"), std::string::npos);
  auto again = FileSecrets::load(dir());
  EXPECT_EQ(again.get("bot"), "new");
  EXPECT_EQ(again.get(""), "empty name");
}

TEST_F(Secrets, RepeatedNameKeepsTheLastValue) {
  write_file(file(), R"({"a":"1","a":"2"})");
  EXPECT_EQ(FileSecrets::load(dir()).get("a"), "2");
}

TEST_F(Secrets, OpeningNarrowsPermissionBits) {
  write_file(file(), R"({"a":"1"})");
  ::chmod(file().c_str(), 0644);
  // Loading alone narrows 0644 to 0600; no set is needed, and the content stays the same byte for
  // byte.
  auto store = FileSecrets::load(dir());
  EXPECT_EQ(store_test::mode_bits(file()), 0600u);
  EXPECT_EQ(read_file(file()), R"({"a":"1"})");
}

TEST_F(Secrets, MalformedFileStartsEmptyAndIsKeptAside) {
  // One value that is not a string, such as 5 or null, rejects the whole file, so the good entry
  // for a in the first text is not loaded either.
  for (const char* text : {R"({"a":"1","n":5})", R"(["a"])", R"({"a":)", R"({"a":null})"}) {
    SCOPED_TRACE(text);
    // Removes the copy set aside by the previous text, which would otherwise be counted again.
    fs::remove_all(dir() / "config");
    write_file(file(), text);
    auto store = FileSecrets::load(dir());
    EXPECT_FALSE(store.get("a"));
    EXPECT_TRUE(store.names().empty());
    store.set("b", "2");
    auto aside = store_test::corrupt_copies(file());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_EQ(store_test::mode_bits(aside[0]), 0600u);
    EXPECT_EQ(FileSecrets::load(dir()).get("b"), "2");
  }
}

TEST_F(Secrets, ReferenceResolution) {
  auto store = FileSecrets::load(dir());
  store.set("tg", "123:abc");
  store.set("", "nameless");
  store.set("blank", "");
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  // Only the exact lower-case prefix "secret:" marks a reference, and the rest is the name, case
  // included. Text without it passes through unchanged, while a reference to an unknown name gives
  // nullopt instead of its own text.
  for (const Case& c : std::initializer_list<Case>{
           {"secret:tg", "123:abc"},
           {"secret:blank", ""},
           {"secret:", "nameless"},
           {"secret:missing", std::nullopt},
           {"secret:TG", std::nullopt},
           {"plain-token", "plain-token"},
           {"Secret:tg", "Secret:tg"},
           {"secret", "secret"},
           {"", ""},
       }) {
    EXPECT_EQ(secrets::resolve_secret_ref(store, c.value), c.want) << c.value;
  }
}
