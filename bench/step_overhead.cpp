// The cost of one agent step outside its model call, in a session whose file holds about
// 1 MB of stored messages: preparing the request (compaction check, messages from a step
// memory of 40 steps, frozen tools, cache telemetry, effort choice), then persisting the
// step's parts and usage (one write of the session file, as the run loop does) and the
// cache log.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "agent/runner/agent_run.hpp"
#include "core/tempfile.hpp"
#include "events/bus.hpp"
#include "app_state/app_state.hpp"
#include "stores/providers.hpp"
#include "stores/sessions.hpp"
#include "stores/settings.hpp"

namespace {

using core::json::Json;

std::string words(size_t n, size_t seed) {
  static const char* w[] = {"the", "build", "failed", "because", "src/main.cpp", "línea", "خطا", "returns",
                            "value", "test", "passes", "after", "fixing", "include", "order", "and"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += w[(seed * 7 + i * 3) % 16];
  }
  return out;
}

struct Setup {
  core::TempDir tmp;
  std::shared_ptr<app_state::AppState> app;
  agent::runner::RunServices services;
  std::string sid, mid;
  std::vector<agent::MemoryStep> memory;
  size_t file_bytes = 0;

  Setup() : tmp(std::move(*core::TempDir::create("step-bench"))) {
    app = app_state::AppState::new_in_dir(tmp.path());
    services = agent::runner::services_for(app);
    auto held = app->sessions.lock();
    auto& store = *held;
    sid = store.create_session("bench", "", "").id;
    // About 1 MB: 235 turns of a user paragraph and an answer with reasoning, a tool result
    // and a text part.
    for (size_t i = 0; i < 235; ++i) {
      store.add_message(sid, "user", words(60, i), {});
      std::vector<Json> parts{
          Json{{"type", "reasoning"}, {"id", "reasoning-1"}, {"text", words(80, i + 1)}},
          Json{{"type", "tool_result"}, {"id", "tool-1-0"}, {"code", "run_bash('make')"}, {"output", words(150, i + 2)}},
          Json{{"type", "text"}, {"id", "text-1"}, {"text", words(60, i + 3)}}};
      store.add_message(sid, "assistant", words(60, i + 3), std::move(parts));
    }
    mid = store.add_message(sid, "assistant", "", {}).id;
    file_bytes = std::filesystem::file_size(tmp.path() / "activity" / "sessions" / (sid + ".json"));
    memory.push_back(agent::TaskStep{words(40, 1), {}});
    for (size_t i = 1; i <= 40; ++i)
      memory.push_back(agent::ActionStep{words(50, i), "run_bash('make test')", words(200, i), words(30, i), {}, i, false});
  }
};

void BM_StepOverheadOutsideModelCall(benchmark::State& state) {
  Setup s;
  agent::AgentRunContext ctx;
  ctx.session_id = s.sid;
  ctx.message_id = s.mid;
  ctx.agent = "build";
  ctx.config.provider = "openai";
  ctx.config.model = "bench-model";
  ctx.config.base_url = "http://127.0.0.1:9";
  ctx.services = s.services;
  agent::runner::AgentRun run(ctx, s.memory);
  run.ctx.last_prompt_tokens->store(20000);  // as after a step: no history estimate needed
  auto sub = s.app->bus().subscribe(s.sid);  // one live reader, as with an open interface
  size_t step = 2;
  for (auto _ : state) {
    auto req = run.prepare_step(step, false, false);
    benchmark::DoNotOptimize(req.messages.data());
    const std::string n = std::to_string(step);
    std::vector<Json> parts{Json{{"type", "reasoning"}, {"id", "reasoning-" + n}, {"text", words(60, step)}},
                            Json{{"type", "text"}, {"id", "text-" + n}, {"text", words(40, step)}},
                            Json{{"type", "tool_result"}, {"id", "tool-" + n + "-0"}, {"output", words(100, step)}}};
    run.persist_step(words(40, step), parts, {.input = 20000, .output = 500, .cache_read = 15000});
    auto st = run.prompt_stats();
    run.log_cache_telemetry(step, {.input = 20000, .cache_read = 15000}, st.sys, st.tools, st.hist, st.head);
    while (sub.try_recv()) {
    }
    ++step;
  }
  state.counters["session_file_bytes"] = static_cast<double>(s.file_bytes);
}
BENCHMARK(BM_StepOverheadOutsideModelCall)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

namespace {

// The same work split in its two halves, to show where the time goes.
agent::runner::AgentRun* bench_run(Setup& s) {
  agent::AgentRunContext ctx;
  ctx.session_id = s.sid;
  ctx.message_id = s.mid;
  ctx.agent = "build";
  ctx.config.provider = "openai";
  ctx.config.model = "bench-model";
  ctx.services = s.services;
  auto* run = new agent::runner::AgentRun(ctx, s.memory);
  run->ctx.last_prompt_tokens->store(20000);
  return run;
}

void BM_StepPrepare(benchmark::State& state) {
  Setup s;
  std::unique_ptr<agent::runner::AgentRun> run(bench_run(s));
  size_t step = 2;
  for (auto _ : state) benchmark::DoNotOptimize(run->prepare_step(step++, false, false));
}
BENCHMARK(BM_StepPrepare)->Unit(benchmark::kMillisecond)->Iterations(50);

// One session-file rewrite each: a step's parts alone, its usage alone.
void BM_StepPersist(benchmark::State& state) {
  Setup s;
  std::unique_ptr<agent::runner::AgentRun> run(bench_run(s));
  size_t step = 2;
  for (auto _ : state) {
    if (state.range(0) == 0)
      run->persist_parts("x", {Json{{"type", "text"}, {"id", "text-" + std::to_string(step)}, {"text", "y"}}});
    else
      run->persist_message_usage({.input = 20000});
    ++step;
  }
}
BENCHMARK(BM_StepPersist)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
