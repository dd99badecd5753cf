// Saving and re-reading a session of 1,000 messages with realistic parts (text, reasoning,
// tool calls with output), the cost of every change to a long chat.
#include <benchmark/benchmark.h>

#include <string>

#include "core/tempfile.hpp"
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

}  // namespace
