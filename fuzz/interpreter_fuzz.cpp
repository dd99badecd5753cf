// libFuzzer target for the code interpreter; build with fuzz/build.sh.
#include "interpreter_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_entry::run_interpreter(data, size);
}
