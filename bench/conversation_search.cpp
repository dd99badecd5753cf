// Searching past chats over 1,000 stored sessions of 100 messages each: how long the session
// store's lock is held (the copy of the searchable messages) against the whole search
// (copy, tokenizing and ranking). Chat turns wait on that lock only for the first part.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "conversation/search.hpp"
#include "core/guarded.hpp"
#include "core/tempfile.hpp"
#include "stores/json_files.hpp"
#include "stores/sessions.hpp"

namespace {

using core::json::Json;
using stores::sessions::ModelPrices;
using stores::sessions::SessionStore;

ModelPrices prices(std::string_view) { return {0, 0, 0, 0}; }

std::string words(int n, int seed) {
  static const char* w[] = {"the",   "build", "failed", "because", "parser",  "cache", "deploy", "returns",
                            "value", "test",  "passes", "after",   "fixing", "include", "order", "kettle"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += w[(seed * 7 + i * 3 + i / 5) % 16];
  }
  return out;
}

void write_sessions(const std::filesystem::path& dir) {
  for (int s = 0; s < 1000; ++s) {
    const std::string id = "session" + std::to_string(s);
    Json msgs = Json::array();
    for (int i = 0; i < 100; ++i) {
      models::Message m;
      m.id = id + "-" + std::to_string(i);
      m.session_id = id;
      m.created_at = "2026-12-17T19:30:05+00:00";
      m.role = i % 2 ? "assistant" : "user";
      m.content = words(i % 2 ? 80 : 30, s * 100 + i);
      msgs.push_back(m.to_json());
    }
    models::Session ses;
    ses.id = id;
    ses.title = "Chat " + std::to_string(s);
    ses.created_at = ses.updated_at = "2026-12-17T19:30:00+00:00";
    ses.message_count = 100;
    Json doc = Json::object();
    doc["session"] = ses.to_json();
    doc["messages"] = std::move(msgs);
    doc["todos"] = Json::array();
    stores::save_json_file(dir / (id + ".json"), doc);
  }
}

struct Corpus {
  core::TempDir tmp = core::TempDir::create("tolvane-bench-").value();
  std::unique_ptr<core::Locked<SessionStore>> store = std::make_unique<core::Locked<SessionStore>>();
  Corpus() {
    write_sessions(tmp.path() / "sessions");
    store->emplace(tmp.path() / "sessions", prices);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// The part of a search that holds the store's lock.
void BM_ConversationSearchLockHeld(benchmark::State& state) {
  auto& store = *corpus().store;
  for (auto _ : state) {
    auto hits = store.with([](const SessionStore& s) { return conversation::collect(s, std::nullopt, std::nullopt); });
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ConversationSearchLockHeld)->Unit(benchmark::kMillisecond);

// The whole search, as the memory tool runs it.
void BM_ConversationSearchWhole(benchmark::State& state) {
  auto& store = *corpus().store;
  for (auto _ : state) benchmark::DoNotOptimize(conversation::search(store, "kettle deploy parser", 5));
}
BENCHMARK(BM_ConversationSearchWhole)->Unit(benchmark::kMillisecond);

}  // namespace
