// Replays the saved workbook fuzzing corpus through the same entry function as the libFuzzer
// target, so every input that once found a path keeps running cleanly in the normal build.
// The corpus's XLSB seed (written by fuzz/make_xlsb_seed.py) also converts to its table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../../fuzz/sheet_entry.hpp"
#include "dozavu/dozavu.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

TEST(SheetFuzzCorpus, EveryInputRunsToAnEnd) {
  namespace fs = std::filesystem;
  fs::path dir = DOZAVU_SHEET_CORPUS;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 4u);
  LogCapture quiet;
  for (const auto& f : files) {
    std::string data = testing_support::read_file(f);
    SCOPED_TRACE(f.filename().string());
    EXPECT_EQ(fuzz_entry::run_sheet(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  }
}

TEST(SheetFuzzCorpus, ScriptWrittenXlsbSeedConverts) {
  auto md = dozavu::to_markdown_bytes(
      testing_support::read_file(std::filesystem::path(DOZAVU_SHEET_CORPUS) / "minimal.xlsb"), std::nullopt);
  ASSERT_TRUE(md.ok()) << md.error().display();
  EXPECT_EQ(*md,
            "## Data\n\n| Name | Amount |\n| --- | --- |\n| 42 | 0.3 |\n| TRUE | #Div0 |\n"
            "| 2024-03-05 12:00:00 | 36:00:00 |\n| inline | formula |\n\n"
            "## Second\n\n|  |\n| --- |\n| 7 |\n");
}
