// Memory entry files: hand-written files, the exact written form, refused values and a
// writer killed while it saves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/process.hpp"
#include "memory/entry.hpp"
#include "test_support.hpp"

namespace memory {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::string>;

// Writes entry files as text, lets the store parse them and compares the fields, then goes the
// other way and compares saved files with the expected text. The tests call MemoryStore directly
// and not the service. Files pile up in one folder during a test, and a later count relies on
// that. The last test does its saving in a separate process that can be killed, and then reads
// what is left.
class MemoryFileTest : public testing_support::DataDirTest {
 protected:
  fs::path folder() { return dir() / "mem"; }
  // Goes through load_dir, so the id taken from the file name is tested too. If nothing loads, the
  // failure is not fatal and the caller goes on with a default entry.
  MemoryEntry load(const std::string& name, const std::string& text) {
    fs::create_directories(folder());
    testing_support::write_file(folder() / name, text);
    for (auto& e : MemoryStore::load_dir(folder()))
      if (e.id + ".md" == name) return e;
    ADD_FAILURE() << name << " did not load";
    return {};
  }
};

TEST_F(MemoryFileTest, HandWrittenFilesLoad) {
  // Keys are case-sensitive, so Tags does not replace tags. Empty list items drop out, and quotes
  // around a tag or a number are removed.
  auto e = load("a.md", "---\nkind = Decision\ntags = [plain, \"dq\", 'sq', , ]\nsalience = 0.75\nTags = [x]\n"
                        "recalls = 4294967297\ncreated = -1\nupdated = \"77\"\n# note = 1\nlinks = [b]\n---\n\n"
                        "  Body [[c d]] and [[b]]\n\n");
  EXPECT_EQ(e.kind, "decision");
  EXPECT_EQ(e.tags, (Tokens{"plain", "dq", "sq"}));
  EXPECT_FLOAT_EQ(e.salience, 0.75f);
  // 4294967297 is 2^32 + 1 and keeps its low 32 bits, which give 1. In the next line -1 wraps to
  // 2^64 - 1.
  EXPECT_EQ(e.recalls, 1u);
  EXPECT_EQ(e.created, 18446744073709551615ull);
  EXPECT_EQ(e.updated, 77u);
  EXPECT_EQ(e.links, (Tokens{"b", "c-d"}));
  EXPECT_EQ(e.body, "Body [[c d]] and [[b]]");

  struct Case {
    const char* text;
    const char* kind;
    float salience;
    const char* body;
  };
  // A header counts when its marker is at the very first byte and a closing marker follows.
  // Otherwise the whole text becomes the body, and kind and salience keep their defaults.
  const Case cases[] = {
      {"---\nkind = note\nsalience = high\n---\nx", "fact", 1.0f, "x"},
      {"---\nkind = 7\nsalience = 3\nkind = task\n---\nx", "task", 3.0f, "x"},  // a later key wins
      {"---\nkind = 7\n---\nx", "fact", 1.0f, "x"},
      {"\n---\nkind = task\n---\nx", "fact", 1.0f, "---\nkind = task\n---\nx"},  // blank line first
      {"\xEF\xBB\xBF---\nkind = task\n---\nx", "fact", 1.0f, "\xEF\xBB\xBF---\nkind = task\n---\nx"},
      {"---\nkind = task\nno closing marker", "fact", 1.0f, "---\nkind = task\nno closing marker"},
      {"---\r\nkind = task\r\nsalience = 2\r\n---\r\nx", "task", 2.0f, "x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto got = load("case" + std::to_string(n++) + ".md", c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_FLOAT_EQ(got.salience, c.salience) << c.text;
    EXPECT_EQ(got.body, c.body) << c.text;
  }

  // Only lower-case ".md" files count.
  testing_support::write_file(folder() / "x.txt", "x");
  testing_support::write_file(folder() / "y.MD", "y");
  EXPECT_EQ(MemoryStore::load_dir(folder()).size(), 1u + std::size(cases));
  EXPECT_TRUE(MemoryStore::load_dir(dir() / "missing").empty());
}

TEST_F(MemoryFileTest, RoundTripIsByteExact) {
  const fs::path golden = fs::path(TOLVANE_TEST_DATA) / "golden" / "entry.md";
  const std::string text = testing_support::read_file(golden);
  MemoryEntry e = entry_from_text("golden", text);
  EXPECT_EQ(e.to_markdown(), text);
  ASSERT_TRUE(MemoryStore::save(folder(), e).ok());
  EXPECT_EQ(testing_support::read_file(folder() / "golden.md"), text);
  auto back = MemoryStore::load_dir(folder());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], e);

  // A double quote inside a tag comes back as an apostrophe; whole saliences have no fraction.
  MemoryEntry q;
  q.id = "my id/x";
  q.tags = {"say \"hi\" now"};
  q.salience = 1.0f;
  q.body = "\n  body  \n";
  ASSERT_TRUE(MemoryStore::save(folder(), q).ok());
  const std::string written = testing_support::read_file(folder() / "my-id-x.md");
  EXPECT_NE(written.find("tags = [\"say 'hi' now\"]\nsalience = 1\n"), std::string::npos) << written;
  EXPECT_EQ(written.substr(written.size() - 9), "---\nbody\n");
  EXPECT_EQ(MemoryStore::load_one(folder(), "my id/x")->id, "my-id-x");
  EXPECT_TRUE(MemoryStore::remove(folder(), "my id/x"));
  EXPECT_FALSE(MemoryStore::remove(folder(), "my id/x"));
  // Compared with ==, so the text needs enough digits to restore the exact float. The check below
  // asks for no more than needed.
  for (float s : {0.8f, 1.3f, 4.9f, 0.1f + 0.2f, 1e-7f, 3e9f})
    EXPECT_EQ(std::stof(format_salience(s)), s) << format_salience(s);
  EXPECT_EQ(format_salience(0.8f), "0.8");
}

TEST_F(MemoryFileTest, SaveRefusesValuesTheFormatCannotGiveBack) {
  // A comma would split the value on reading, outer quotes and padding would be stripped, and an
  // empty item would vanish. A quote inside a tag is accepted, as above, but one at its start is
  // not.
  for (const char* bad : {"a,b", "'quoted'", "\"x", "x---y", " pad", ""}) {
    MemoryEntry e;
    e.id = "x";
    e.tags = {bad};
    auto st = MemoryStore::save(folder(), e);
    EXPECT_FALSE(st.ok()) << bad;
    if (!st.ok()) {
      EXPECT_NE(st.error().message.find("memory file cannot keep"), std::string::npos);
    }
    e.tags.clear();
    e.links = {bad};
    EXPECT_FALSE(MemoryStore::save(folder(), e).ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(folder() / "x.md"));
  // A file in the folder's place: the error says why.
  testing_support::write_file(dir() / "blocked", "");
  MemoryEntry e;
  e.id = "x";
  EXPECT_FALSE(MemoryStore::save(dir() / "blocked", e).ok());
}

// A writer killed with SIGKILL at any moment leaves every entry file whole.
TEST_F(MemoryFileTest, KilledWriterNeverLeavesABrokenEntry) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int checked = 0;
  // The folder stays between rounds, so from the second round on the wait below ends at once and
  // the kill can hit a writer that is still starting. Files of earlier rounds are checked again.
  for (int round = 0; round < 20; ++round) {
    core::process::Options opts;
    opts.argv = {MEMORY_SAVE_LOOP, folder().string()};
    opts.out = core::process::Stdio::Null;
    opts.err = core::process::Stdio::Null;
    auto child = core::process::spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().message;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(folder()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child->kill_group(SIGKILL);
    auto st = child->wait();
    // The writer exits by itself when an add fails, and that must not pass for a kill.
    ASSERT_EQ(st.signal, SIGKILL) << "the writer ended on its own: " << st.describe();
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().extension() != ".md") continue;
      const std::string text = testing_support::read_file(e.path());
      // Checked on the raw text, since entry_from_text takes a file with a cut header as plain
      // body without an error.
      ASSERT_EQ(text.rfind("---\nkind = \"", 0), 0u) << e.path();
      MemoryEntry m = entry_from_text("x", text);
      ASSERT_EQ(m.tags, Tokens{"loop"}) << e.path();
      ASSERT_EQ(m.body.rfind("loop body", 0), 0u) << e.path();
      // The filler alone is 3000 bytes and the words before it add at least 12, so a shorter body
      // was cut. The newline check catches the loss of even the last byte.
      ASSERT_EQ(m.body.size() > 3000, true) << e.path();
      ASSERT_EQ(text.back(), '\n');
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace memory
