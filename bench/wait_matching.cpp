// The inbound side's search for parked runs that a message resumes: every waiting record is
// read and parsed and its pattern compiled for each message. 1,000 records, each carrying a
// copy of a 50-node workflow, one of which fits the message; the target is under 100 ms per
// inbound message.
#include <benchmark/benchmark.h>

#include <string>

#include "core/tempfile.hpp"
#include "workflows/engine/runtime/wait_match.hpp"
#include "workflows/waits.hpp"

namespace waits = workflows::waits;

namespace {

void BM_FindMatches1000Records(benchmark::State& state) {
  auto dir = core::TempDir::create("bench-waits");
  if (!dir.ok()) {
    state.SkipWithError("no temp dir");
    return;
  }
  workflows::Workflow wf;
  wf.id = "wf";
  for (int i = 0; i < 50; ++i) {
    workflows::Node n;
    n.id = "n" + std::to_string(i);
    n.kind = i == 0 ? "start.channel" : "act.file.read";
    n.extra = core::json::Json{{"path", "notes/" + std::to_string(i) + ".txt"}, {"label", "step " + std::to_string(i)}};
    wf.nodes.push_back(std::move(n));
    if (i) wf.edges.push_back({"n" + std::to_string(i - 1), "n" + std::to_string(i), "done"});
  }
  for (int i = 0; i < 1000; ++i) {
    waits::WaitingRecord r;
    r.run_id = "run" + std::to_string(i);
    r.workspace = "ws";
    r.workflow = wf;
    r.trigger = "channel_message";
    r.wait_node = "n10";
    r.wait_kind = "wait.reply";
    r.channel = "tg1";
    r.peer = i == 500 ? "42" : "peer" + std::to_string(i);
    r.pattern = "(?i)^(yes|ok)\\b";
    r.deadline_iso = "2200-01-01T00:00:00+00:00";
    r.context = {{"peer", r.peer}, {"text", "question " + std::to_string(i)}};
    r.started_at = "2026-01-01T00:00:00+00:00";
    (void)waits::save(dir->path(), r);
  }
  for (auto _ : state) {
    auto found = waits::find_matches(dir->path(), "tg1/chat:42", "42", "", "OK, go on");
    if (found.size() != 1) {
      state.SkipWithError(("expected one fitting record, found " + std::to_string(found.size()) + " of " +
                           std::to_string(waits::list(dir->path()).size()))
                              .c_str());
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindMatches1000Records)->Unit(benchmark::kMillisecond);

}  // namespace
