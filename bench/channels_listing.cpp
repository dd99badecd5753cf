// GET /api/workspaces/w/channels over 1,000 stored channels (a tenth of them web-application
// channels, whose owning company and manager peer are looked up) from a real manager: the
// best and the median request time (the goal is under 100 ms).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The benchmark writes a channels file into a temporary data folder, starts the manager binary on
// a free port with that folder, and polls its health address until it answers. Only then does it
// time the listing requests one by one, keeping each duration in a vector. The manager is stopped
// and waited for before the durations are sorted and turned into counters.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Builds an object keyed by channel id, with ids padded to four digits: n = 1000 gives ch-0000 to
// ch-0999.
std::string channels_file(int n) {
  core::json::Json all = core::json::Json::object();
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "ch-%04d", i);
    core::json::Json ch = {{"id", id}, {"connector", "generic-webhook"}, {"title", std::string("Channel ") + id}};
    // Indexes 0, 10, 20 and so on become web-application channels, which makes 100 of 1,000.
    if (i % 10 == 0) {
      ch["connector"] = "secretary-webapp";
      ch["config"] = {{"webapp", std::string("app-") + id}};
    }
    ch["ignore"] = core::json::Json::array({{{"peer", "spam"}, {"title", "Ads"}, {"at", "2026-01-01T00:00:00Z"}, {"aliases", {"spam"}}}});
    all[id] = ch;
  }
  return core::json::dump_pretty(all);
}

void BM_ChannelListing(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-bench-");
  const auto data = tmp->path() / "data";
  // The inner "data" is part of the layout: TOLVANE_DATA_DIR names the outer folder and the
  // channels file lies one level below it. It is written before the manager starts.
  testing_support::write_file(data / "data" / "channels.json", channels_file(1000));
  const uint16_t port = testing_support::free_port();
  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(port)};
  // HOME also points into the temporary folder, which keeps the run apart from the real user's
  // home.
  o.env_set = {{"TOLVANE_DATA_DIR", data.string()}, {"HOME", tmp->path().string()}};
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto child = core::process::spawn(o);
  if (!child) {
    state.SkipWithError("cannot start the manager");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/workspaces/w/channels";
  bool up = false;
  // Up to 300 tries with 50 ms between them, so about 15 seconds plus the time of the requests.
  // The first 200 answer ends the wait.
  for (int i = 0; i < 300 && !up; ++i) {
    up = test_client::get("http://127.0.0.1:" + std::to_string(port) + "/api/health").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    state.SkipWithError("the manager did not come up");
    return;
  }
  std::vector<double> times;
  size_t bytes = 0;
  for (auto _ : state) {
    // Timed by hand because the best and the median need each single duration, not just the
    // library's average.
    auto t0 = Clock::now();
    auto r = test_client::get(url);
    times.push_back(ms_since(t0));
    if (r.status != 200) {
      state.SkipWithError("the listing failed");
      // Leaves the loop without returning, so the manager is still stopped below.
      break;
    }
    bytes = r.body.size();
  }
  // The signal goes to the whole process group, and wait() then holds on until the manager has
  // ended, before the temporary folder goes out of scope.
  child->kill_group(SIGTERM);
  child->wait();
  std::sort(times.begin(), times.end());
  state.counters["best_ms"] = times.empty() ? 0 : times.front();
  // With 20 samples this is index 10, the upper of the two middle values.
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
  state.counters["body_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ChannelListing)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
