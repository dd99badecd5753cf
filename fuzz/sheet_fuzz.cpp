// libFuzzer target for the workbook readers; build with fuzz/sheet_build.sh.
#include "sheet_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_entry::run_sheet(data, size); }
