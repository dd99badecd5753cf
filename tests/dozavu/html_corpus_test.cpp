// Replays the saved HTML fuzzing corpus through the same entry function as the libFuzzer
// target, so every input that once found a path keeps running cleanly in the normal build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/html_entry.hpp"

TEST(HtmlFuzzCorpus, EveryInputRunsToAnEnd) {
  namespace fs = std::filesystem;
  fs::path dir = DOZAVU_HTML_CORPUS;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    SCOPED_TRACE(f.filename().string());
    EXPECT_EQ(fuzz_entry::run_html(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  }
}
