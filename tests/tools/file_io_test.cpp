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
