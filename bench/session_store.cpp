// Saving and re-reading a session of 1,000 messages with realistic parts (text, reasoning,
// tool calls with output), the cost of every change to a long chat; the load beside
// python3's json.load of the same file, and the session read through a real manager, in
// the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "stores/json_files.hpp"
#include "stores/sessions.hpp"

namespace {

using core::json::Json;
using stores::sessions::ModelPrices;
using stores::sessions::SessionStore;

ModelPrices prices(std::string_view) { return {3, 15, 0.3, 3.75}; }

std::string words(int n, int seed) {
  static const char* w[] = {"the", "build", "failed", "because", "src/main.cpp", "línea", "خطا", "returns", "value",
                            "test", "passes", "after", "fixing", "include", "order", "and"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += w[(seed * 7 + i * 3) % 16];
  }
  return out;
}

// Writes a session file of 1,000 alternating user and assistant messages: users write a
// paragraph, assistants answer with reasoning, a tool call with its output and a text part,
// with usage and a cost that matches the price table (so loading rewrites nothing).
std::string write_session(const std::filesystem::path& dir) {
  const std::string id = "benchsession";
  Json msgs = Json::array();
  double total = 0;
  for (int i = 0; i < 1000; ++i) {
    models::Message m;
    m.id = stores::new_id();
    m.session_id = id;
    m.created_at = "2026-12-17T19:30:05.123456789+00:00";
    if (i % 2 == 0) {
      m.role = "user";
      m.agent = "user";
      m.content = words(60, i);
      m.parts = {Json{{"type", "text"}, {"text", m.content}}};
    } else {
      m.role = "assistant";
      m.agent = "build";
      m.mode = "build";
      m.content = words(120, i + 2);
      m.parts = {
          Json{{"type", "reasoning"}, {"text", words(80, i)}},
          Json{{"type", "tool"},
               {"tool", "shell"},
               {"call_id", "call_" + std::to_string(i)},
               {"state",
                Json{{"status", "completed"},
                     {"input", Json{{"command", "make test"}}},
                     {"output", words(150, i + 1)},
                     {"time", Json{{"start", 1765990000000 + i}, {"end", 1765990002000 + i}}}}}},
          Json{{"type", "text"}, {"text", m.content}},
      };
      m.model_id = "claude-sonnet-4";
      m.provider_id = "anthropic";
      m.context_limit = 200000;
      m.tokens = {static_cast<uint64_t>(12000 + i), 800, 0, 9000, 0};
      m.cost = stores::sessions::message_cost(m.tokens, prices(m.model_id));
      m.completed_at = "2026-12-17T19:30:09.5+00:00";
    }
    total += m.cost;
    msgs.push_back(m.to_json());
  }
  models::Session s;
  s.id = id;
  s.title = "Benchmark session";
  s.created_at = s.updated_at = "2026-12-17T19:30:00+00:00";
  s.message_count = 1000;
  s.workspace_id = "ws1";
  s.directory = "/home/user/project";
  s.cost = total;
  s.agent = "build";
  Json doc = Json::object();
  doc["session"] = s.to_json();
  doc["messages"] = std::move(msgs);
  doc["todos"] = Json::array();
  stores::save_json_file(dir / (id + ".json"), doc);
  return id;
}

void BM_SaveSession1000(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-bench-");
  std::string id = write_session(tmp->path() / "sessions");
  SessionStore store(tmp->path() / "sessions", prices);
  for (auto _ : state) store.save_session(id);
  state.SetLabel(std::to_string(std::filesystem::file_size(tmp->path() / "sessions" / (id + ".json")) / 1024) +
                 " KiB file");
}
BENCHMARK(BM_SaveSession1000)->Unit(benchmark::kMillisecond);

void BM_LoadSession1000(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-bench-");
  std::string id = write_session(tmp->path() / "sessions");
  for (auto _ : state) {
    SessionStore store(tmp->path() / "sessions", prices);
    benchmark::DoNotOptimize(store.get_session(id));
  }
}
BENCHMARK(BM_LoadSession1000)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The best of `reps` loads of the store, in milliseconds of wall time.
double best_load_ms(const std::filesystem::path& dir, const std::string& id, int reps) {
  double best = 1e18;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    SessionStore store(dir, prices);
    benchmark::DoNotOptimize(store.get_session(id));
    best = std::min(best, ms_since(t0));
  }
  return best;
}

// python3's best of `reps` json.load calls on the file, timed inside python (its start is
// not counted); -1 without python3.
double python_load_ms(const std::filesystem::path& file, int reps) {
  core::process::Options o;
  o.argv = {"python3", "-c",
            "import json,sys,time\nbest=1e18\nfor _ in range(int(sys.argv[2])):\n"
            "  t=time.perf_counter()\n  f=open(sys.argv[1],'rb'); json.load(f); f.close()\n"
            "  best=min(best,time.perf_counter()-t)\nprint(best*1000)",
            file.string(), std::to_string(reps)};
  auto r = core::process::run(o);
  if (!r || !r->status.success()) return -1;
  try {
    return std::stod(r->out);
  } catch (...) {
    return -1;
  }
}

// Loading beside python3 on the same file; `ratio` is ours over python's (the goal is <= 1).
void BM_LoadVsPythonJsonLoad(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-bench-");
  const auto dir = tmp->path() / "sessions";
  std::string id = write_session(dir);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = best_load_ms(dir, id, 5);
    theirs = python_load_ms(dir / (id + ".json"), 5);
    if (theirs < 0) {
      state.SkipWithError("python3 is not available");
      return;
    }
  }
  state.counters["ours_ms"] = ours;
  state.counters["python_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_LoadVsPythonJsonLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

// GET /api/sessions/{id} of the same session from a real manager, beside the in-process load
// of it; `ratio` is the request over the load (the goal is <= 1.5).
void BM_SessionReadThroughManager(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-bench-");
  const auto data = tmp->path() / "data";
  const auto dir = data / "activity" / "sessions";
  std::string id = write_session(dir);
  const uint16_t port = testing_support::free_port();
  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(port)};
  o.env_set = {{"TOLVANE_DATA_DIR", data.string()}, {"HOME", tmp->path().string()}};
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto child = core::process::spawn(o);
  if (!child) {
    state.SkipWithError("cannot start the manager");
    return;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = test_client::get(base + "/api/health").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    state.SkipWithError("the manager did not come up");
    return;
  }
  double best = 1e18;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = test_client::get(base + "/api/sessions/" + id);
    best = std::min(best, ms_since(t0));
    if (r.status != 200) {
      state.SkipWithError("the session read failed");
      break;
    }
    bytes = r.body.size();
  }
  child->kill_group(SIGTERM);
  child->wait();
  const double load = best_load_ms(dir, id, 5);
  state.counters["get_ms"] = best;
  state.counters["load_ms"] = load;
  state.counters["ratio"] = best / load;
  state.counters["body_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_SessionReadThroughManager)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
