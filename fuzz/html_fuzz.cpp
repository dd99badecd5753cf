// libFuzzer target for the HTML content builder and its CSS; build with fuzz/html_build.sh.
#include "html_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_entry::run_html(data, size); }
