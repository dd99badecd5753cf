/*
 * Runs two statements through the executor; the output carries no trailing newline.
 */
#include <gtest/gtest.h>
#include "executor/exec.hpp"
TEST(Smoke, Runs) {
  executor::exec::PythonExecutor ex;
  auto r = ex.execute("x = 1 + 2\nprint(x)", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->output, "3");
}
