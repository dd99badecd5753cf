// A pack of one workspace with 2,000 text files through a real manager: the export, the
// upload to inspect and the install into a fresh folder (the goal is under 2 s together).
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
#include "net/http.hpp"
#include "process_support.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using core::json::Json;

// Writes 2,000 small notes, starts the manager binary on a free port with its data in the same
// temporary folder, and times three chained HTTP calls per iteration. The export's reply body is
// the archive uploaded for inspection, and the archive_path in the inspection's reply is what the
// install names, so the calls cannot change places. Each round's time goes into a list, from which
// the best and median counters are taken after the loop.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

test_client::Reply post(const std::string& url, const std::string& content_type, std::string body) {
  test_client::Call c;
  c.method = "POST";
  c.url = url;
  c.headers = {"Content-Type: " + content_type};
  c.body = std::move(body);
  c.send_body = true;
  c.timeout_ms = 60000;
  return test_client::request(c);
}

void BM_PackExportInstall(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-bench-");
  const auto data = tmp->path() / "data";
  const auto ws = tmp->path() / "ws";
  for (int i = 0; i < 2000; ++i) {
    char name[48];
    // i % 40 spreads the notes over forty folders of fifty: i = 83 becomes d03/note-0083.md.
    std::snprintf(name, sizeof name, "d%02d/note-%04d.md", i % 40, i);
    testing_support::write_file(ws / name, "# Note " + std::to_string(i) + "\n\nSome text of the note.\n");
  }
  const uint16_t port = testing_support::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(port)};
  // Both variables point into the temporary folder, so a manager that reads them works on this
  // run's folders and not on the user's own.
  o.env_set = {{"TOLVANE_DATA_DIR", data.string()}, {"HOME", tmp->path().string()}};
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto child = core::process::spawn(o);
  if (!child) {
    state.SkipWithError("cannot start the manager");
    return;
  }
  bool up = false;
  // The 50 ms pauses alone give the manager 15 seconds (300 tries) to answer with 200; the loop
  // ends at the first success.
  for (int i = 0; i < 300 && !up; ++i) {
    up = test_client::get(base + "/api/health").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto made = core::json::parse(
      post(base + "/api/workspaces", "application/json", core::json::dump_compact(Json{{"name", "Notes"}, {"path", ws.string()}})).body);
  if (!up || !made.ok() || !made->contains("id")) {
    state.SkipWithError("the manager did not come up");
    return;
  }
  const std::string ws_id = (*made)["id"];
  std::vector<double> times;
  int round = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto pack = post(base + "/api/packs/export", "application/json",
                     core::json::dump_compact(Json{{"company_id", "default"}, {"workspaces", Json::array({ws_id})}}));
    auto form = net::multipart_body({{"archive", std::string("p.zip"), std::string("application/zip"), pack.body}});
    auto inspected = core::json::parse(post(base + "/api/packs/inspect", form.content_type, form.body).body);
    if (pack.status != 200 || !inspected.ok() || !inspected->contains("archive_path")) {
      state.SkipWithError("the export or the upload failed");
      break;
    }
    // round++ gives every install its own target, out0, out1 and so on, so none lands in a folder
    // that an earlier round filled.
    Json body = {{"archive_path", (*inspected)["archive_path"]},
                 {"answers", {{"company_id", "default"}, {"pack_root", (tmp->path() / ("out" + std::to_string(round++))).string()}}}};
    auto installed = post(base + "/api/packs/install", "application/json", core::json::dump_compact(body));
    // The span also holds the building of the multipart form and the parsing of the inspection's
    // JSON, not the three requests alone.
    times.push_back(ms_since(t0));
    if (installed.status != 200) {
      state.SkipWithError("the install failed");
      break;
    }
  }
  child->kill_group(SIGTERM);
  child->wait();
  std::sort(times.begin(), times.end());
  // The list is empty when the first round fails before its time is stored, and front() on an
  // empty vector is undefined. With five times, index 5 / 2 = 2 is the third smallest, the true
  // median.
  state.counters["best_ms"] = times.empty() ? 0 : times.front();
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
}
BENCHMARK(BM_PackExportInstall)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
