// Overhead of a tool call from agent code: 10,000 `datetime()` calls in one code action
// (interpreter, host function, argument reading, the tool table and its pool hop) against
// 10,000 direct calls of the operation; and 32 code actions blocked at once on questions to
// the user, each answered only once all 32 wait, which must all complete.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "agent/host/host_functions.hpp"
#include "app_state/app_state.hpp"
#include "core/tempfile.hpp"
#include "executor/exec.hpp"
#include "tools/tools.hpp"

namespace {

constexpr int kCalls = 10000;

std::shared_ptr<tools::Tools> handle(std::shared_ptr<questions::QuestionService> q = nullptr,
                                     std::shared_ptr<app_state::AppState> app = nullptr) {
  return std::make_shared<tools::Tools>(tools::ToolContext{}, std::move(q), std::move(app), "s", "m");
}

// Wall-clock microseconds per call over all iterations.
template <class F>
void per_call(benchmark::State& state, F&& body) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["wall_us_per_call"] = total / (static_cast<double>(state.iterations()) * kCalls);
}

void BM_DatetimeDirect(benchmark::State& state) {
  auto t = handle();
  per_call(state, [&] {
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(t->datetime());
  });
}
BENCHMARK(BM_DatetimeDirect)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DatetimeFromCode(benchmark::State& state) {
  agent::host::HostContext ctx;
  ctx.tools = handle();
  ctx.interrupt = std::make_shared<std::atomic<bool>>(false);
  const std::string code = "for i in range(" + std::to_string(kCalls) + "):\n    datetime()\n";
  per_call(state, [&] {
    executor::exec::PythonExecutor ex;
    auto r = ex.execute(code, agent::host::make_host_function(ctx));
    if (!r) state.SkipWithError(r.error().message.c_str());
  });
}
BENCHMARK(BM_DatetimeFromCode)->Unit(benchmark::kMillisecond)->Iterations(3);

// Answers each question only once `n` questions wait at the same time.
class GatheringQuestions : public questions::QuestionService {
 public:
  explicit GatheringQuestions(int n) : gate_(n) {}
  core::Result<questions::Answer> ask(const std::shared_ptr<app_state::AppState>&, const std::string&,
                                      const std::string&, const std::string&, const std::vector<std::string>&,
                                      const std::string&) override {
    gate_.arrive_and_wait();
    return questions::Answer{"question-x", {"yes"}};
  }

 private:
  std::latch gate_;
};

void BM_ThirtyTwoBlockedCodeActions(benchmark::State& state) {
  constexpr int kActions = 32;
  auto dir = core::TempDir::create("tolvane-bench-");
  auto app = app_state::AppState::new_in_dir(dir->path());
  for (auto _ : state) {
    auto q = std::make_shared<GatheringQuestions>(kActions);
    std::atomic<int> answered{0};
    std::vector<std::thread> actions;
    for (int i = 0; i < kActions; ++i)
      actions.emplace_back([&] {
        agent::host::HostContext ctx;
        ctx.tools = handle(q, app);
        ctx.interrupt = std::make_shared<std::atomic<bool>>(false);
        executor::exec::PythonExecutor ex;
        auto r = ex.execute("print(ask_user('Go?'))", agent::host::make_host_function(ctx));
        if (r && r->output.find("with: yes") != std::string::npos) ++answered;
      });
    for (auto& t : actions) t.join();
    if (answered.load() != kActions) state.SkipWithError("not every blocked code action completed");
    state.counters["completed"] = answered.load();
  }
}
BENCHMARK(BM_ThirtyTwoBlockedCodeActions)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
