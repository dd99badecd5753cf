// The application tab list: its three operations, the file's exact form, damaged files kept
// aside, a writer killed in the middle of a save, and the start-up clean-up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_state/app_state.hpp"
#include "browser/app_tabs.hpp"
#include "core/json.hpp"
#include "test_support.hpp"

namespace {

using browser::AppTabs;
using browser::Tab;
namespace fs = std::filesystem;

// Only the id, and at times the app and kind, tell two of these tabs apart. The fixed time goes
// into both stamps, so text written from such a tab is the same on each run and can be compared
// with a stored file. The fields not set here keep their defaults.
Tab tab(const std::string& id, const std::string& app = "document", const std::string& kind = "markdown") {
  Tab t;
  t.id = id;
  t.title = "Title " + id;
  t.app = app;
  t.kind = kind;
  t.url = "/docs/" + id + ".md";
  t.status = "ready";
  t.created_at = "2026-01-02T03:04:05+00:00";
  t.updated_at = t.created_at;
  return t;
}

// Keeps the list's order, so comparing the result checks positions as well as which tabs are left.
std::vector<std::string> ids(const AppTabs& l) {
  std::vector<std::string> out;
  for (const auto& t : l.tabs) out.push_back(t.id);
  return out;
}

// The shown id is set directly, not through set_active, so a test can also build a list whose
// shown id names no tab, as abc("Z") does.
AppTabs abc(std::optional<std::string> active) {
  AppTabs l;
  l.tabs = {tab("A"), tab("B"), tab("C")};
  l.active = std::move(active);
  return l;
}

// remove hands back the removed tab, or an empty optional for an unknown id. Taking B out of A, B,
// C while B is shown leaves A, C and shows C; taking A out instead leaves B shown.
TEST(AppTabList, RemoveMovesTheShownTabOnlyWhenItWasRemoved) {
  struct Case {
    const char* name;
    AppTabs list;
    std::string remove;
    bool removed;
    std::vector<std::string> left;
    std::optional<std::string> active;
  };
  AppTabs only;
  only.tabs = {tab("A")};
  only.active = "A";
  const Case cases[] = {
      {"shown middle tab: the last one shows", abc("B"), "B", true, {"A", "C"}, "C"},
      {"shown only tab: nothing shows", only, "A", true, {}, std::nullopt},
      {"another tab: shown id kept", abc("B"), "A", true, {"B", "C"}, "B"},
      {"unknown id: nothing changes", abc("B"), "Z", false, {"A", "B", "C"}, "B"},
      {"stale shown id naming no tab stays", abc("Z"), "Z", false, {"A", "B", "C"}, "Z"},
  };
  // Taken by value because remove changes the list and the cases are const.
  for (auto c : cases) {
    auto out = c.list.remove(c.remove);
    EXPECT_EQ(out.has_value(), c.removed) << c.name;
    // An empty optional must not be dereferenced, and the two cases with an unknown id return one.
    if (out) {
      EXPECT_EQ(out->id, c.remove) << c.name;
    }
    EXPECT_EQ(ids(c.list), c.left) << c.name;
    EXPECT_EQ(c.list.active, c.active) << c.name;
  }
}

// upsert answers true for an added tab and false for a replaced one. A replaced tab keeps its
// position, so B stays at index 1, while D goes to the end. The second argument decides whether
// the tab becomes the shown one.
TEST(AppTabList, UpsertReplacesInPlaceAndSetActiveRefusesUnknownIds) {
  AppTabs l = abc("A");
  Tab b2 = tab("B");
  b2.title = "changed";
  EXPECT_FALSE(l.upsert(b2, false));
  EXPECT_EQ(ids(l), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(l.tabs[1].title, "changed");
  EXPECT_EQ(l.active, "A");
  EXPECT_TRUE(l.upsert(tab("D"), true));
  EXPECT_EQ(ids(l), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(l.active, "D");
  // A refused id must leave the shown tab alone, hence the second look at active after the false
  // answer.
  EXPECT_FALSE(l.set_active("nope"));
  EXPECT_EQ(l.active, "D");
  EXPECT_TRUE(l.set_active("B"));
  EXPECT_EQ(l.active, "B");
}

// The list has two ways to become JSON: text appended directly, and to_json followed by the
// library's dump. Both must agree byte for byte, so a new tab field or a changed order has to be
// made in both.
TEST(AppTabList, DirectJsonTextIsTheLibrarysDump) {
  AppTabs l = abc("B");
  // Covers quotes, backslashes, control characters with and without a short escape, DEL, and
  // characters of two, three and four UTF-8 bytes.
  l.tabs[0].title = std::string("quote \" back \\ ctl \x01\x1f\b\f\n\r\t del \x7f é 漢 😀");
  // Two bytes that never occur in UTF-8, then a three-byte character cut off after its second byte
  // at the very end of the string. Both writers must treat them alike.
  l.tabs[1].text = std::string("bad \xff\xfe utf8 \xe2\x82");
  l.tabs[2].results = {{"a\"", "u", "s\n"}, {"", "", ""}};
  std::string text;
  browser::append_tabs_json_open(text, l);
  // The appended text stops before the object's closing brace, so it has to be added before
  // comparing.
  text += '}';
  EXPECT_EQ(text, core::json::dump_compact(l.to_json()));
  // Without a shown tab the same comparison covers the null form of active.
  l.active.reset();
  text.clear();
  browser::append_tabs_json_open(text, l);
  EXPECT_EQ(text + "}", core::json::dump_compact(l.to_json()));
  // The file form likewise, with and without tabs and results.
  EXPECT_EQ(browser::app_tabs_text(l), core::json::dump_pretty(l.to_json()));
  l.active = "A";
  EXPECT_EQ(browser::app_tabs_text(l), core::json::dump_pretty(l.to_json()));
  EXPECT_EQ(browser::app_tabs_text(AppTabs{}), core::json::dump_pretty(AppTabs{}.to_json()));
}

class AppTabFile : public testing_support::DataDirTest {
 protected:
  fs::path file() const { return dir() / "config" / "app-tabs.json"; }
  // Puts text on disk without going through save_app_tabs, so a case can store content that the
  // program would not write itself. The folder is created first because no save has run yet.
  void write(const std::string& text) {
    fs::create_directories(dir() / "config");
    testing_support::write_file(file(), text);
  }
  // The directory iterator throws when the config folder is missing, so call this only after a
  // write or a save.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir() / "config"))
      if (e.path().filename().string().starts_with("app-tabs.json.corrupt-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(AppTabFile, WrittenFormMatchesTheGoldenFile) {
  AppTabs l;
  Tab a = tab("a1b2c3d4e5f6", "browser", "html");
  a.html = "<p>x</p>";
  a.text = " x ";
  a.results = {{"Hit", "https://h.test/", "snip"}};
  l.tabs = {a, tab("000000000001")};
  l.active = "a1b2c3d4e5f6";
  browser::save_app_tabs(dir(), l);
  EXPECT_TRUE(testing_support::matches_golden("app-tabs.json", testing_support::read_file(file())));
  // Loading the file and producing its text again must give the same bytes, so no field written
  // here is lost or changed on the way.
  EXPECT_EQ(browser::app_tabs_text(browser::load_app_tabs(dir())), testing_support::read_file(file()));

  browser::save_app_tabs(dir(), AppTabs{});
  EXPECT_EQ(testing_support::read_file(file()), "{\n  \"tabs\": [],\n  \"active\": null\n}");
}

// One bad tab refuses the whole file: the result is an empty list with no shown tab, not a list
// with the remaining good parts.
TEST_F(AppTabFile, ReadingDefaultsAndRefusals) {
  // Holds every key but app and markdown, and has no braces, so a case can add a key in front of
  // it or behind it.
  const std::string full =
      R"("id":"x","title":"t","kind":"url","url":"u","html":"","text":"","results":[],"status":"ready","message":"","created_at":"c","updated_at":"c")";
  struct Case {
    const char* name;
    std::string text;
    size_t tabs;
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {"app and markdown missing", "{\"tabs\":[{" + full + "}],\"active\":\"x\"}", 1, "x"},
      {"active missing", "{\"tabs\":[{" + full + "}]}", 1, std::nullopt},
      {"active null, unknown keys", "{\"tabs\":[{" + full + ",\"extra\":1}],\"active\":null,\"more\":[]}", 1, std::nullopt},
      {"status missing", R"({"tabs":[{"id":"x","title":"t","kind":"url","url":"u","html":"","text":"","results":[],"message":"","created_at":"c","updated_at":"c"}]})", 0, std::nullopt},
      {"snippet missing", R"({"tabs":[{"id":"x","title":"t","kind":"url","url":"u","html":"","text":"","results":[{"title":"a","url":"b"}],"status":"","message":"","created_at":"c","updated_at":"c"}]})", 0, std::nullopt},
      {"id given twice", "{\"tabs\":[{\"id\":\"y\"," + full + "}]}", 0, std::nullopt},
      {"title null", "{\"tabs\":[{" + full + ",\"title\":null}]}", 0, std::nullopt},
      {"not JSON", "{\"tabs\":[", 0, std::nullopt},
      {"invalid UTF-8", "{\"tabs\":[],\"active\":\"\xff\"}", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto l = browser::load_app_tabs(dir());
    EXPECT_EQ(l.tabs.size(), c.tabs) << c.name;
    EXPECT_EQ(l.active, c.active) << c.name;
    // Only an accepted file has a tab at index 0. A missing app reads as "browser" and a missing
    // markdown as empty text.
    if (c.tabs == 1) {
      EXPECT_EQ(l.tabs[0].app, "browser") << c.name;
      EXPECT_EQ(l.tabs[0].markdown, "") << c.name;
    }
  }
}

TEST_F(AppTabFile, ADamagedFileIsKeptAsideByTheNextSave) {
  // Well-formed JSON whose tab lacks required keys such as kind and url, so it is refused for its
  // content and not for its syntax.
  const std::string damaged = R"({"tabs":[{"id":"x","title":"lost?","results":[]}],"active":"x"})";
  write(damaged);
  auto l = browser::load_app_tabs(dir());
  EXPECT_TRUE(l.tabs.empty());
  EXPECT_TRUE(kept_aside().empty());  // reading alone moves nothing
  l.upsert(tab("n"), true);
  browser::save_app_tabs(dir(), l);
  auto aside = kept_aside();
  // Stops the test here, since the next line reads the first element.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing_support::read_file(aside[0]), damaged);
  EXPECT_EQ(ids(browser::load_app_tabs(dir())), std::vector<std::string>{"n"});
  // A good file is simply replaced.
  browser::save_app_tabs(dir(), AppTabs{});
  EXPECT_EQ(kept_aside().size(), 1u);
}

TEST_F(AppTabFile, MissingFolderIsCreatedAndAReadOnlyOneChangesNothing) {
  fs::path nested = dir() / "fresh" / "data";
  browser::save_app_tabs(nested, abc("A"));
  EXPECT_EQ(browser::load_app_tabs(nested).tabs.size(), 3u);

  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::path ro = dir() / "ro";
  browser::save_app_tabs(ro, abc("A"));
  // The folder can still be listed and entered but takes no new or renamed files. The file inside
  // keeps its own mode, so a save that wrote over it in place would still get through and lose the
  // three tabs.
  fs::permissions(ro / "config", fs::perms::owner_read | fs::perms::owner_exec);
  browser::save_app_tabs(ro, AppTabs{});  // reports nothing
  // Write access is given back before the check so that the folder's content can be removed later.
  fs::permissions(ro / "config", fs::perms::owner_all);
  EXPECT_EQ(browser::load_app_tabs(ro).tabs.size(), 3u);
}

// A writer killed at any moment leaves one whole list behind: the old one or the new one.
TEST_F(AppTabFile, AWriterKilledMidSaveLeavesAWholeList) {
  // The two lists differ in length, 3 against 400 tabs, so the count alone tells which one
  // survived. The big one carries 800,000 characters of text, which makes its save long enough to
  // be interrupted.
  AppTabs small = abc("A");
  AppTabs big;
  for (int i = 0; i < 400; ++i) {
    Tab t = tab("t" + std::to_string(i));
    t.text = std::string(2000, 'x');
    big.tabs.push_back(t);
  }
  browser::save_app_tabs(dir(), small);
  for (int round = 0; round < 15; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop, so it cannot run on into the rest of the test; only the
    // signal ends it.
    if (child == 0) {
      for (;;) {
        browser::save_app_tabs(dir(), big);
        browser::save_app_tabs(dir(), small);
      }
    }
    // The wait grows from 3 ms to 31 ms over the 15 rounds, so the kills fall at different points
    // of the saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone; otherwise it could still be writing while the file is
    // read.
    waitpid(child, &status, 0);
    auto l = browser::load_app_tabs(dir());
    EXPECT_TRUE(l.tabs.size() == 3 || l.tabs.size() == 400) << "round " << round << ": " << l.tabs.size();
  }
  // A save that found a damaged file would have moved it aside, so an empty result also speaks for
  // the states the children met.
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(AppTabFile, StartUpDropsPagesAndMovesAShownPageToTheLastTab) {
  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::vector<Tab> tabs;
    std::vector<std::string> left;
    std::optional<std::string> after;
  };
  // Tabs of app browser and kind url are dropped, html ones stay. In the first case d1, web-1, p,
  // h becomes d1, h, and the shown web-1 gives way to h. In the last case p is dropped too, yet
  // the shown id goes on naming it.
  const Case cases[] = {
      {"shown page, two remain", "web-1", {tab("d1"), tab("web-1", "browser", "url"), tab("p", "browser", "url"), tab("h", "browser", "html")}, {"d1", "h"}, "h"},
      {"shown page, none remain", "web-1", {tab("web-1", "browser", "url")}, {}, std::nullopt},
      {"shown fetched page stays named", "p", {tab("d1"), tab("p", "browser", "url")}, {"d1"}, "p"},
  };
  for (const auto& c : cases) {
    AppTabs l;
    l.tabs = c.tabs;
    l.active = c.active;
    // The list must be on disk before the state is created, because the clean-up happens while
    // new_in_dir loads it.
    browser::save_app_tabs(dir(), l);
    auto app = app_state::AppState::new_in_dir(dir());
    auto snap = app->app_tabs_snapshot();
    EXPECT_EQ(ids(snap), c.left) << c.name;
    EXPECT_EQ(snap.active, c.after) << c.name;
    // Saved back at once.
    EXPECT_EQ(ids(browser::load_app_tabs(dir())), c.left) << c.name;
  }
}

}  // namespace
