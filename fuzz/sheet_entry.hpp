// The one fuzzing entry of the workbook readers: the input goes to the spreadsheet reader
// (XLSX, XLSB and XLS are told apart by their bytes) and to the OpenDocument reader. The
// libFuzzer target and the corpus-replay test (built with g++ under `make test`) both call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dozavu/formats/odf/odf.hpp"
#include "dozavu/formats/sheet/sheet.hpp"

namespace fuzz_entry {

inline int run_sheet(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)dozavu::formats::sheet::parse(bytes);
  (void)dozavu::formats::odf::parse(bytes);
  return 0;
}

}  // namespace fuzz_entry
