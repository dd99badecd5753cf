// The main of every test program: the tests, then the threads they left behind (a turn's
// bookkeeping, a stream reader) are joined before static objects are destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/background.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const size_t left = core::background::running();
  if (left > 0 && !core::background::join_all(std::chrono::seconds(30)))
    std::fprintf(stderr, "test program: %zu background threads still running at exit\n", core::background::running());
  return core::background::finish_process(status, std::chrono::seconds(30));
}
