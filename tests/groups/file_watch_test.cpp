// The folder watch over real folders: what a listing holds, which passes only record, and
// which new names fire (in name order, once per trigger).
#include "engine_fixture.hpp"

#include <fstream>

#include "groups/run/file_watch.hpp"

namespace {

using namespace engine_test;
namespace fs = std::filesystem;

// One WatchState lives through the whole test, so a test steps the watcher by hand: change the
// inbox, call pass(), compare the texts. The state is what one pass leaves for the next to compare
// with.
class FileWatchTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    inbox_ = dir() / "inbox";
    fs::create_directories(inbox_);
  }
  void watch(std::vector<groups::types::GroupTrigger> t) {
    Group g = room("r", {});
    g.triggers = std::move(t);
    save(g);
  }
  // Label and template together make each posted text name both the trigger and the file: trigger
  // "f" and file "a.pdf" give "In f: a.pdf".
  groups::types::GroupTrigger folder(const std::string& id, const fs::path& path) {
    return {id, "folder", "In " + id, Json{{"path", path.string()}, {"template", "${trigger}: ${path}"}}, true};
  }
  void touch(const std::string& name) { std::ofstream(inbox_ / name) << "x"; }
  // The texts posted by one pass.
  std::vector<std::string> pass() {
    // The length before the pass marks where its own posts begin. The transcript is read again
    // after settle() has returned true, and what lies past that mark is the result.
    const size_t before = transcript("r").size();
    groups::run::watch_pass(st_, state_);
    EXPECT_TRUE(settle());
    std::vector<std::string> out;
    const auto all = transcript("r");
    for (size_t i = before; i < all.size(); ++i) out.push_back(all[i].content);
    return out;
  }
  using Texts = std::vector<std::string>;

  fs::path inbox_;
  groups::run::WatchState state_;
};

TEST_F(FileWatchTest, DirSignatureListsRegularFilesOnly) {
  const fs::path d = dir() / "sig";
  fs::create_directories(d);
  std::ofstream(d / "b.txt") << "1";
  std::ofstream(d / ".hidden") << "1";
  fs::create_directory(d / "sub");
  std::ofstream(d / "sub" / "deep.txt") << "1";
  fs::create_symlink(d / "b.txt", d / "link.txt");
  // The byte 0xff cannot occur in UTF-8, so the listing must give this name with U+FFFD in its
  // place.
  const std::string bad = std::string("bad\xff") + ".txt";
  std::ofstream(d / bad) << "1";
  // A fixed whole-second time lets the signature's value be compared as Unix seconds.
  fs::last_write_time(d / "b.txt", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}}));
  auto sig = groups::run::dir_signature(d.string());
  std::vector<std::string> names;
  for (const auto& [n, _] : sig) names.push_back(n);
  // Names come in byte order, so "b.txt" precedes "bad…" because '.' sorts before 'a'. The
  // subfolder, the file inside it and the symlink are absent; the dot file counts.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b.txt", "bad\uFFFD.txt"}));
  EXPECT_EQ(sig["b.txt"], 1700000000);
  EXPECT_TRUE(groups::run::dir_signature((d / "missing").string()).empty());
}

TEST_F(FileWatchTest, FirstListingOnlyRecordsThenNewNamesFireInOrder) {
  touch("old.txt");
  watch({folder("f", inbox_)});
  // With no earlier listing to compare against, the pass stores "old.txt" and posts nothing.
  EXPECT_EQ(pass(), Texts{});
  touch("b.pdf");
  touch("a.pdf");
  touch(".dot");
  std::ofstream(inbox_ / "old.txt") << "changed";  // modified in place: old
  EXPECT_EQ(pass(), (Texts{"In f: .dot", "In f: a.pdf", "In f: b.pdf"}));
  // A rename puts a name in the folder that the last listing lacks, so it fires like a new file.
  // The removal of b.pdf posts nothing.
  fs::rename(inbox_ / "a.pdf", inbox_ / "renamed.pdf");
  fs::remove(inbox_ / "b.pdf");
  EXPECT_EQ(pass(), (Texts{"In f: renamed.pdf"}));
  const auto last = transcript("r").back();
  // The config's own "path" is the folder, but the variable holds the bare file name: what the
  // watcher passes in replaces the config's value.
  EXPECT_EQ(last.meta["vars"]["path"], "renamed.pdf");
  EXPECT_EQ(last.meta["vars"]["trigger"], "In f");
}

TEST_F(FileWatchTest, AnEmptyFoldersFirstFileOnlyRecords) {
  watch({folder("f", inbox_)});
  EXPECT_EQ(pass(), Texts{});
  // An empty earlier listing counts as none, so the first file is recorded without firing.
  touch("first");
  EXPECT_EQ(pass(), Texts{});
  touch("second");
  EXPECT_EQ(pass(), (Texts{"In f: second"}));
  // Emptied and refilled: the same again.
  fs::remove(inbox_ / "first");
  fs::remove(inbox_ / "second");
  // This pass has to run while the folder is empty. Without it "third" would be compared with the
  // listing of "first" and "second" and would fire.
  EXPECT_EQ(pass(), Texts{});
  touch("third");
  EXPECT_EQ(pass(), Texts{});
  touch("fourth");
  EXPECT_EQ(pass(), (Texts{"In f: fourth"}));
}

TEST_F(FileWatchTest, FoldersLinksAndMissingPathsStaySilent) {
  touch("seed");
  // "nopath" has a number where the path should be text, and "gone" points to a folder that is
  // created later in the test.
  watch({folder("f", inbox_), {"nopath", "folder", "N", Json{{"path", 5}}, true},
         {"gone", "folder", "G", Json{{"path", (dir() / "later").string()}}, true}});
  EXPECT_EQ(pass(), Texts{});
  fs::create_directory(inbox_ / "sub");
  std::ofstream(inbox_ / "sub" / "inner.txt") << "x";
  fs::create_symlink(inbox_ / "seed", inbox_ / "link");
  EXPECT_EQ(pass(), Texts{});
  fs::create_directories(dir() / "later");
  std::ofstream(dir() / "later" / "one") << "x";
  EXPECT_EQ(pass(), Texts{});  // the missing folder listed as empty
  // State keys join room id and trigger id with a colon. A trigger without a usable path leaves no
  // entry.
  EXPECT_FALSE(state_.contains("r:nopath"));
}

TEST_F(FileWatchTest, TwoTriggersOnOneFolderFireOnceEach) {
  touch("seed");
  watch({folder("f", inbox_), folder("g", inbox_)});
  EXPECT_EQ(pass(), Texts{});
  touch("new");
  auto texts = pass();
  // Each trigger has its own listing, so one firing does not use up the file for the other.
  // Sorting keeps the test free of the order between the two triggers.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (Texts{"In f: new", "In g: new"}));
}

TEST_F(FileWatchTest, SwitchingTheModuleOffForgetsEveryListing) {
  touch("seed");
  watch({folder("f", inbox_)});
  EXPECT_EQ(pass(), Texts{});
  app_->settings.with([](auto& s) { s.settings().modules.groups_enabled = false; });
  touch("while off");
  // A pass with the module off clears the state as well as staying silent. The next pass after
  // switching on is therefore a first listing, and "while off" is recorded instead of fired.
  EXPECT_EQ(pass(), Texts{});
  EXPECT_TRUE(state_.empty());
  app_->settings.with([](auto& s) { s.settings().modules.groups_enabled = true; });
  EXPECT_EQ(pass(), Texts{});
  touch("after");
  EXPECT_EQ(pass(), (Texts{"In f: after"}));
}

}  // namespace
