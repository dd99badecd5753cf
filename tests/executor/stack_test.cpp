// Deep nesting on a thread with a small stack ends with an error sentence: the stack guard
// measures what is left, whatever the build's frame sizes.
#include <gtest/gtest.h>

#include <pthread.h>

#include "executor/exec.hpp"
#include "test_support.hpp"

namespace {

struct Job {
  std::string code;
  std::string result;
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  executor::exec::PythonExecutor ex;
  auto r = ex.execute(job->code, nullptr);
  job->result = r.ok() ? r->output : r.error().message;
  return nullptr;
}

std::string run_on_small_stack(const std::string& code, size_t stack_bytes) {
  Job job{code, ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, run_job, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return job.result;
}

TEST(StackGuard, DeepNestingOnASmallStackIsAnError) {
  std::string expr = "x = ";
  for (int i = 0; i < 95; ++i) expr += "(";
  expr += "1";
  for (int i = 0; i < 95; ++i) expr += ")";
  // 95 levels are within the depth bound but need more than a 512 KiB stack.
  const std::string deep = run_on_small_stack(expr + "\nprint(x)", 512u << 10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // With a sanitizer's larger frames the guard can already stop at the enclosing block.
  EXPECT_TRUE(deep == "Expression nested too deeply" || deep == "Blocks nested too deeply") << deep;
#else
  EXPECT_EQ(deep, "Expression nested too deeply");
#endif
  // Shallow code runs on a small stack too (sanitizer builds have far larger frames, so
  // theirs is scaled up; the deep case above fails either way, which is what it shows).
  EXPECT_EQ(run_on_small_stack("x = ((((1))))\nprint(x)", (512u << 10) * testing_support::kTimeScale), "1");
}

}  // namespace
