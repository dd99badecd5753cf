// Replays the saved fuzzing corpus through the same entry function as the libFuzzer
// target, so every input that once found a path keeps running cleanly in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/interpreter_entry.hpp"

namespace {

TEST(FuzzCorpus, EveryInputRunsToAnEnd) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TOLVANE_TEST_DATA) / ".." / ".." / "fuzz" / "corpus" / "interpreter";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    SCOPED_TRACE(f.filename().string());
    EXPECT_EQ(fuzz_entry::run_interpreter(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  }
}

}  // namespace
