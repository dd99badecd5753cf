// Generated text dense in Markdown syntax, rendered as a paragraph and read back by cmark-gfm:
// the plain text it sees must be exactly the original.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <fstream>
#include <random>

#include "dozavu/render/markdown/markdown.hpp"

namespace m = dozavu::model;

namespace {
// The text goes through a file because a popen stream runs in one direction and is used here to
// read the output. The process id in the name keeps test processes running at the same time apart.
std::string cmark_plain(const std::string& md) {
  auto path = std::filesystem::temp_directory_path() / ("dozavu-oracle-" + std::to_string(::getpid()) + ".md");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(path, std::ios::binary) << md;
  std::string cmd = "cmark-gfm -t plaintext " + path.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return out;
}
}  // namespace

TEST(DozavuEscapeOracle, GeneratedSyntaxReadsBackAsTheOriginalText) {
  // A missing tool is a failure, not a skip, so the check cannot silently drop out.
  if (std::system("command -v cmark-gfm >/dev/null 2>&1") != 0) GTEST_FAIL() << "cmark-gfm is not installed";
  static const std::vector<std::string> pieces = {"*", "**", "_", "__", "#", "# ", "- ", "+ ", "> ", "=", "---",
                                                  "<a", "</", "<!", "[", "]", "[x](y)", "`", "``", "~", "~~",
                                                  "&amp;", "&#1;", "&x", "!", "![", "1. ", "2) ", "12.",
                                                  "\\", "a", "b_c", "word", "(", ")", "|", "snake_case"};
  // The seed is fixed and mt19937 is defined by the standard, so a failing text comes back on the
  // next run.
  std::mt19937 rng(38);
  std::string all_md, expected;
  for (int p = 0; p < 300; ++p) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      if (i && rng() % 2) text += ' ';
      text += pieces[rng() % pieces.size()];
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    // Blanks at both ends are gone by now. A Markdown paragraph does not keep them, so they would
    // fail the comparison without an escaping error.
    if (text.empty()) continue;
    m::Document doc;
    doc.blocks.push_back(m::block::paragraph({m::inline_::text(text)}));
    std::string md = dozavu::render::markdown::document_to_markdown(doc);
    EXPECT_EQ(cmark_plain(md), text + "\n") << "markdown: " << md;
  }
}
