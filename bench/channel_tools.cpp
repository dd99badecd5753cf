// The channel tools over a channel with 5,000 ignored senders: the ignore list of that
// channel and of every channel (pretty-printed JSON), and the automatic-output test of a
// session bound to a room among 200 other bindings. Target: under 5 ms per call.
#include <benchmark/benchmark.h>

#include "app_state/app_state.hpp"
#include "channel_doubles.hpp"
#include "core/tempfile.hpp"
#include "tools/group_store.hpp"
#include "tools/tools.hpp"

namespace {

// All three benchmarks call one tools::Tools object held by a Setup that is built on first use and
// then shared. Setup fills a recording channel store with a single channel, binds a new session to
// a room, and gives the tools both the channels and the room directory. The calls only ask for
// lists or a yes or no, so the benchmarks can run in any order on the same state.
constexpr int kEntries = 5000;

// The folder is declared first because the constructor body opens the app state inside it. The
// tools sit in an optional since their constructor needs the session id, which exists only once
// the session has been created.
struct Setup {
  core::TempDir dir;
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<testing_support::RecordingChannels> channels = std::make_shared<testing_support::RecordingChannels>();
  std::optional<tools::Tools> tools;

  Setup() : dir(*core::TempDir::create("bench-channels")) {
    app = app_state::AppState::new_in_dir(dir.path());
    tools::ChannelView ch;
    ch.id = "secretary-bale";
    ch.connector = "bale";
    for (int i = 0; i < kEntries; ++i)
      ch.ignore.push_back({"peer-" + std::to_string(i), "Sender " + std::to_string(i), "2026-01-01T00:00:00+00:00",
                           {"alias-" + std::to_string(i)}});
    channels->add(ch);
    // The 200 unrelated bindings go in first and the session's own room last. The lambda returns
    // the new session's id, which ties the tools below to that session.
    std::string sid = app->sessions.with([&](stores::sessions::SessionStore& s) {
      for (int i = 0; i < 200; ++i) s.bind_key("staff:desk:c:" + std::to_string(i), "other-" + std::to_string(i));
      auto id = s.create_session("t", "", "").id;
      // The g1 in this key must match the id of the room added to the directory below, or the
      // automatic-output test would not find the room.
      s.bind_key("group:g1:peer7", id);
      return id;
    });
    auto rooms = std::make_shared<testing_support::MemoryRoomDirectory>();
    rooms->rooms = {{"g1", "Sales", true}};
    auto groups = std::make_shared<tools::Groups>();
    groups->rooms = rooms;
    tools.emplace(tools::ToolContext{}, nullptr, app, sid, "m1");
    tools->channel_store = channels;
    tools->groups = groups;
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // kept for the whole program
  return *s;
}

void BM_IgnoreListOfOneChannel(benchmark::State& state) {
  auto& s = setup();
  size_t bytes = 0;
  for (auto _ : state) {
    // The argument is the channel's connector, not its id, which is "secretary-bale".
    std::string out = s.tools->channel_ignore_list("bale");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IgnoreListOfOneChannel)->Unit(benchmark::kMillisecond);

void BM_IgnoreListOfAllChannels(benchmark::State& state) {
  auto& s = setup();
  // The empty name asks for every channel. Setup adds just one, so this also covers 5,000 entries.
  for (auto _ : state) benchmark::DoNotOptimize(s.tools->channel_ignore_list(""));
}
BENCHMARK(BM_IgnoreListOfAllChannels)->Unit(benchmark::kMillisecond);

void BM_InAutoOutputGroup(benchmark::State& state) {
  auto& s = setup();
  bool on = false;
  for (auto _ : state) {
    on = s.tools->in_auto_output_group();
    benchmark::DoNotOptimize(on);
  }
  // Checked after the loop to keep it out of the timing. A false result would mean that the figure
  // belongs to a lookup that missed.
  if (!on) state.SkipWithError("the bound room was not found");
}
BENCHMARK(BM_InAutoOutputGroup)->Unit(benchmark::kMicrosecond);

}  // namespace
