#include "test_support.hpp"

namespace testing_support {
// Each test program is built with TOLVANE_TEST_DATA set to its own folder; the support
// library is shared, so the program hands the folder over at start-up (see tolvane_tests).
fs::path fixture_dir() {
  const char* d = std::getenv("TOLVANE_FIXTURE_DIR");
  return d ? fs::path(d) : fs::current_path();
}
}  // namespace testing_support
