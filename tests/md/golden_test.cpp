// A whole reply rendered with colour on and off, compared byte for byte with reviewed output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "md/parse.hpp"
#include "md/render.hpp"
#include "test_support.hpp"

namespace {

// Renders one stored Markdown reply twice, plain at width 40 and coloured at width 70, and hands
// each result to matches_golden under the name of its expected text. Reading in binary keeps line
// endings unchanged; a fixture that cannot be opened yields an empty string here, not an error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(TOLVANE_TEST_DATA) / "fixtures" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MdGolden, ReplyPlainAtForty) {
  auto doc = md::parse::parse(fixture("reply.md"));
  EXPECT_TRUE(testing_support::matches_golden("reply_plain_40.txt",
                                              md::render::render(doc, md::render::Style{}, 40)));
}

TEST(MdGolden, ReplyColourAtSeventy) {
  md::render::Style s;
  s.color = true;
  auto doc = md::parse::parse(fixture("reply.md"));
  EXPECT_TRUE(testing_support::matches_golden("reply_colour_70.txt", md::render::render(doc, s, 70)));
}

}  // namespace
