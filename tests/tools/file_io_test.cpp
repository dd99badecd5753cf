#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "file_tools_fixture.hpp"
#include "tools/file_io.hpp"

using namespace file_tools_test;
using tools::file_io::LineReader;

namespace {

class FileIo : public WorkFolder {
 protected:
  // Every line of the file as the reader keeps it, or the error text.
  std::vector<std::string> lines(const std::string& text, size_t keep) {
    write_file(root / "f", text);
    auto r = LineReader::open(root / "f", keep);
    if (!r) return {"error: " + r.error().message};
    std::vector<std::string> out;
    std::string line;
    while (true) {
      auto more = r->next(line);
      if (!more) return {"error: " + more.error().message};
      if (!*more) return out;
      out.push_back(line);
    }
  }
};

}  // namespace

TEST_F(FileIo, LineReaderKeepsWholeCharactersAndChecksEverything) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines("", 10), V{});
  EXPECT_EQ(lines("a\n\nb", 10), (V{"a", "", "b"}));
  EXPECT_EQ(lines("abcd\nxy\n", 2), (V{"ab", "xy"}));
  EXPECT_EQ(lines("ééé\n", 3), (V{"é"}));   // the cut falls inside the second é
  EXPECT_EQ(lines("ééé\n", 4), (V{"éé"}));  // the cut falls between characters
  EXPECT_EQ(lines("a€b\n", 2), (V{"a"}));
  // Bytes past the kept head are still checked: a bad byte there fails the read.
  EXPECT_EQ(lines("abc\xff\n", 2), V{"error: stream did not contain valid UTF-8"});
  EXPECT_EQ(lines("ab\xc3", 10), V{"error: stream did not contain valid UTF-8"});
  // A long line across many read chunks.
  std::string big(200000, 'z');
  EXPECT_EQ(lines(big + "\nend\n", 5), (V{"zzzzz", "end"}));
}

namespace {

using tools::file_io::NoLinksScope;

// A folder "real" with a file, a folder "out" beside it, and links to each: under a
// NoLinksScope every operation through a link fails and touches nothing; without one the
// link is followed as before.
TEST_F(FileIo, NoLinksScopeRefusesEveryLinkOnTheWay) {
  fs::create_directories(root / "real");
  fs::create_directories(root / "out");
  write_file(root / "real" / "f.txt", "inside");
  write_file(root / "out" / "f.txt", "OUTSIDE");
  fs::create_directory_symlink(root / "out", root / "via");
  fs::create_symlink(root / "out" / "f.txt", root / "real" / "final-link");

  {
    NoLinksScope scope(true);
    EXPECT_TRUE(tools::file_io::following_no_links());
    EXPECT_TRUE(tools::file_io::read_bounded(root / "real" / "f.txt", 100).ok()) << "a path without links opens";
    struct Case {
      const char* what;
      std::function<bool()> op;
    };
    for (const auto& c : std::vector<Case>{
             {"read through a folder link", [&] { return tools::file_io::read_bounded(root / "via" / "f.txt", 100).ok(); }},
             {"read a final link", [&] { return tools::file_io::read_bounded(root / "real" / "final-link", 100).ok(); }},
             {"replace through a folder link", [&] { return tools::file_io::replace_file(root / "via" / "f.txt", "x").ok(); }},
             {"replace a final link", [&] { return tools::file_io::replace_file(root / "real" / "final-link", "x").ok(); }},
             {"copy into a folder link",
              [&] { return tools::file_io::copy_file_atomic(root / "real" / "f.txt", root / "via" / "new.txt").ok(); }},
             {"rename into a folder link",
              [&] { return tools::file_io::rename_entry(root / "real" / "f.txt", root / "via" / "moved.txt").ok(); }},
             {"unlink through a folder link", [&] { return tools::file_io::unlink_entry(root / "via" / "f.txt").ok(); }},
             {"open through a folder link", [&] {
                int fd = tools::file_io::open_path(root / "via" / "f.txt", O_RDONLY);
                if (fd >= 0) ::close(fd);
                return fd >= 0;
              }},
         }) {
      EXPECT_FALSE(c.op()) << c.what;
    }
    auto refused = tools::file_io::read_bounded(root / "via" / "f.txt", 100);
    EXPECT_EQ(refused.error().message, tools::file_io::describe_errno(ELOOP));
    // A link is still removed as a link: the entry itself is the place judged.
    EXPECT_TRUE(tools::file_io::unlink_entry(root / "real" / "final-link").ok());
  }
  EXPECT_FALSE(tools::file_io::following_no_links());
  EXPECT_EQ(read_file(root / "out" / "f.txt"), "OUTSIDE");
  EXPECT_FALSE(fs::exists(root / "out" / "new.txt"));
  EXPECT_FALSE(fs::exists(root / "out" / "moved.txt"));
  EXPECT_EQ(read_file(root / "real" / "f.txt"), "inside");
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "out"), fs::directory_iterator()), 1) << "no temporary left";

  // Without a scope the folder link is followed, as before.
  EXPECT_EQ(*tools::file_io::read_bounded(root / "via" / "f.txt", 100), "OUTSIDE");
  ASSERT_TRUE(tools::file_io::replace_file(root / "via" / "f.txt", "changed").ok());
  EXPECT_EQ(read_file(root / "out" / "f.txt"), "changed");
}

}  // namespace
