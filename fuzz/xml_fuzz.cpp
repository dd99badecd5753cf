// libFuzzer target for the document XML layer; build with fuzz/xml_build.sh.
#include "xml_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_entry::run_xml(data, size); }
