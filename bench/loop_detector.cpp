// The action-loop detector's cost per browser call: record_action plus get_nudge_message over
// 100,000 varied actions, the hashing alone, and python3's hashlib.sha256 over the same normal
// forms as a reference (counter "python_hashlib_ns", nanoseconds per hash).
#include <benchmark/benchmark.h>

#include <chrono>

#include "browser_agent/loop_detector.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace {

using browser_agent::loop_detector::ActionLoopDetector;
using core::json::Json;

struct Action {
  std::string name;
  Json params;
};

// Clicks, fills, scrolls, opens, evaluations and searches with repeats mixed in, as a long
// run of browser calls would have them.
const std::vector<Action>& actions() {
  static const std::vector<Action> list = [] {
    std::vector<Action> out;
    out.reserve(100000);
    uint64_t x = 88172645463325252ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (size_t i = 0; i < 100000; ++i) {
      uint64_t r = next();
      std::string n = std::to_string(r % 40);
      switch (r % 6) {
        case 0: out.push_back({"click", Json{{"operation", "click"}, {"target", n}}}); break;
        case 1:
          out.push_back({"fill", Json{{"operation", "fill"}, {"target", n}, {"text", "Some Query " + n}}});
          break;
        case 2: out.push_back({"scroll", Json{{"operation", "scroll"}, {"amount", 400}}}); break;
        case 3:
          out.push_back({"open", Json{{"operation", "open"}, {"url", "https://docs.example.test/page/" + n}}});
          break;
        case 4: out.push_back({"eval", Json{{"operation", "eval"}, {"js", "document.querySelectorAll('a').length + " + n}}});
          break;
        default: out.push_back({"search", Json{{"query", "  Loop Detector " + n}}}); break;
      }
    }
    return out;
  }();
  return list;
}

void BM_RecordActionAndNudge(benchmark::State& state) {
  const auto& list = actions();
  ActionLoopDetector d;
  size_t i = 0;
  for (auto _ : state) {
    const Action& a = list[i++ % list.size()];
    d.record_action(a.name, a.params);
    auto nudge = d.get_nudge_message();
    benchmark::DoNotOptimize(nudge);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per browser call, 100,000 varied actions (target < 3 us)");
}
BENCHMARK(BM_RecordActionAndNudge);

void BM_ComputeActionHash(benchmark::State& state) {
  const auto& list = actions();
  size_t i = 0;
  for (auto _ : state) {
    const Action& a = list[i++ % list.size()];
    auto h = browser_agent::loop_detector::compute_action_hash(a.name, a.params);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeActionHash);

// SHA-256 of the normal forms alone, here and in python3's hashlib, over the same bytes.
void BM_HashNormalFormsVersusPython(benchmark::State& state) {
  // Each normal form wrapped as a navigation, whose form is "navigate|" and the text as is.
  std::vector<Json> wrapped;
  std::string file_text;
  for (const auto& a : actions()) {
    std::string form = browser_agent::loop_detector::normalize_action_for_hash(a.name, a.params);
    wrapped.push_back(Json{{"url", form}});
    file_text += "navigate|" + form + "\n";
  }
  size_t i = 0;
  for (auto _ : state) {
    auto h = browser_agent::loop_detector::compute_action_hash("navigate", wrapped[i++ % wrapped.size()]);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());

  auto dir = core::TempDir::create("tv-bench-hash");
  if (!dir) return;
  auto path = dir->path() / "forms.txt";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(file_text.data(), 1, file_text.size(), f);
    std::fclose(f);
  }
  core::process::Options o;
  o.argv = {"python3", "-c",
            "import hashlib, sys, time\n"
            "forms = [l.encode() for l in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]]\n"
            "t = time.perf_counter()\n"
            "for f in forms: hashlib.sha256(f).hexdigest()[:12]\n"
            "print((time.perf_counter() - t) * 1e9 / len(forms))\n",
            path.string()};
  auto r = core::process::run(o);
  if (r && r->status.success()) state.counters["python_hashlib_ns"] = std::stod(r->out);
}
BENCHMARK(BM_HashNormalFormsVersusPython);

}  // namespace
