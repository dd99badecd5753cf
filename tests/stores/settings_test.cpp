/*
 * Exercises how SettingsStore loads settings.json, falls back to defaults and writes back. A
 * typical test puts a document in the fixture's folder, opens a store on it, saves or calls a
 * setter, then inspects the file or opens a second store on the same folder to see what reached
 * the disk. Opening alone leaves the document untouched, while save() and the setters write it.
 * The document has to be in place before the store that should see it is constructed.
 */
#include <gtest/gtest.h>

#include "stores/settings.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using stores::settings::AppSettings;
using stores::settings::SettingsStore;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class Settings : public testing_support::DataDirTest {
 protected:
  fs::path folder() const { return dir() / "config"; }
  fs::path file() const { return folder() / "settings.json"; }
};

}  // namespace

TEST_F(Settings, NoFileGivesDefaultsAndNoFile) {
  SettingsStore store(folder());
  EXPECT_EQ(store.settings(), AppSettings{});
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(store.settings().browser.mode, "persist");
  EXPECT_EQ(store.settings().development.mode, "linear");
  EXPECT_FALSE(store.settings().debug.browser_headless);
}

TEST_F(Settings, EmptyDocumentSavesEverySectionInOrder) {
  write_file(file(), "{}");
  SettingsStore store(folder());
  // The document names no section, so everything written here comes from the defaults. The golden
  // file pins both the values and the order of the sections.
  store.save();
  EXPECT_TRUE(testing_support::matches_golden("settings_defaults.json", read_file(file())));
}

TEST_F(Settings, PartialSectionsKeepOtherDefaults) {
  // Defaults are filled in key by key: groups_enabled comes from the file, workflows_enabled
  // beside it stays true, and the absent wisdom section equals a fresh WisdomSettings.
  write_file(file(), R"({"modules":{"groups_enabled":false},"memory":{"initial_salience":1,"recall_min_score":0.25}})");
  SettingsStore store(folder());
  const auto& s = store.settings();
  EXPECT_FALSE(s.modules.groups_enabled);
  EXPECT_TRUE(s.modules.workflows_enabled);
  EXPECT_FALSE(s.modules.experimental_enabled);
  EXPECT_FALSE(s.modules.companies_enabled);
  EXPECT_EQ(s.memory.initial_salience, 1.0f);
  EXPECT_EQ(s.memory.recall_min_score, 0.25f);
  EXPECT_EQ(s.wisdom, stores::settings::WisdomSettings{});
}

TEST_F(Settings, OneWrongValueResetsTheWholeDocument) {
  // Most texts pair a valid groups_enabled of false with one defect, so a loader that kept the
  // good part would differ from AppSettings{}. 4294967296 is 2^32, one more than 32 unsigned bits
  // can hold. A repeated key is refused even when both values agree.
  for (const char* text : {
           R"({"modules":{"groups_enabled":false},"memory":{"recall_top_k":-1}})",
           R"({"modules":{"groups_enabled":false},"debug":null})",
           R"({"modules":{"groups_enabled":"no"}})",
           R"({"modules":{"groups_enabled":false},"wisdom":{"min_repetitions":4294967296}})",
           R"({"modules":{"groups_enabled":false},"wisdom":{"retro_min_turns":1.5}})",
           R"({"modules":{"groups_enabled":false},"browser":{"mode":null}})",
           R"({"modules":{"groups_enabled":false},"modules":{"groups_enabled":false}})",
           R"([])",
           R"({"modules":{"groups_enabled":false}} x)",
       }) {
    fs::remove_all(folder());
    write_file(file(), text);
    SettingsStore store(folder());
    EXPECT_EQ(store.settings(), AppSettings{}) << text;
    EXPECT_EQ(read_file(file()), text) << "opening never writes";
  }
}

TEST_F(Settings, HeadlessNullAndUnknownKeys) {
  write_file(file(), R"({"debug":{"browser_headless":null},"browser":{"mode":"persist","zoom":2}})");
  SettingsStore store(folder());
  EXPECT_FALSE(store.settings().debug.browser_headless);
  store.save();
  std::string text = read_file(file());
  // An unset browser_headless is written as null, which keeps it apart from an explicit false. The
  // unknown "zoom" key is accepted on reading but dropped by the save.
  EXPECT_NE(text.find("\"browser_headless\": null"), std::string::npos);
  EXPECT_EQ(text.find("zoom"), std::string::npos);
  store.settings().debug.browser_headless = false;
  store.save();
  EXPECT_EQ(SettingsStore(folder()).settings().debug.browser_headless, false);
}

TEST_F(Settings, Setters) {
  write_file(file(), R"({"browser":{"mode":"Anonymous"}})");
  SettingsStore store(folder());
  EXPECT_EQ(store.settings().browser.mode, "Anonymous");
  struct Case {
    std::function<std::string()> op;
    const char* want;
  };
  // Loading kept "Anonymous" as it stood, but the setters match exactly: a different case or a
  // trailing space gives the default, not the value held before. The cases run in order on one
  // store.
  for (const Case& c : std::initializer_list<Case>{
           {[&] { return store.set_browser_mode("Anonymous"); }, "persist"},
           {[&] { return store.set_browser_mode("anonymous"); }, "anonymous"},
           {[&] { return store.set_dev_mode("parallel "); }, "linear"},
           {[&] { return store.set_dev_mode("parallel"); }, "parallel"},
       }) {
    EXPECT_EQ(c.op(), c.want);
  }
  auto w = store.set_review_model("", "");
  EXPECT_EQ(w.review_model_id, "");
  EXPECT_EQ(w.review_provider_id, "");
  w = store.set_review_model("m1", "p1");
  EXPECT_EQ(w.review_model_id, "m1");
  // No save() was called, so equality with a reopened store shows that the setters write by
  // themselves.
  SettingsStore again(folder());
  EXPECT_EQ(again.settings(), store.settings());
}

TEST_F(Settings, SaveWritesInPlaceKeepingPermissionBits) {
  write_file(file(), "{}");
  ::chmod(file().c_str(), 0640);
  SettingsStore store(folder());
  store.set_dev_mode("parallel");
  EXPECT_EQ(store_test::mode_bits(file()), 0640u);
  EXPECT_FALSE(fs::exists(folder() / "settings.tmp"));
}

TEST_F(Settings, DamagedDocumentIsKeptAsideBeforeTheFirstSave) {
  const std::string bad = R"({"memory":{"recall_top_k":-1},"modules":{"groups_enabled":false}})";
  write_file(file(), bad);
  SettingsStore store(folder());
  // Until this first write the bad text exists only in settings.json, so it has to be copied aside
  // before the new document replaces it.
  store.set_dev_mode("parallel");
  auto aside = store_test::corrupt_copies(file());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), bad);
  EXPECT_EQ(SettingsStore(folder()).settings().development.mode, "parallel");
}

TEST_F(Settings, WithoutAFolderTheHomeDataFolderIsUsed) {
  // Copied into a string because a later setenv may invalidate the pointer from getenv.
  std::optional<std::string> old_home;
  if (const char* h = std::getenv("HOME")) old_home = h;
  ::setenv("HOME", dir().c_str(), 1);
  SettingsStore store;
  store.save();
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  EXPECT_TRUE(fs::exists(dir() / ".tolvane" / "data" / "settings.json"));
}
