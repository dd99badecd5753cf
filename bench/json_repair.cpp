// repair_truncated_json on a 16,384-token model reply (about 64 KiB) cut at every 97th byte:
// the time of one repair (target under 5 ms each), beside python3 trying json.loads on the
// same candidates, last cut point first, until one parses (counter "python_ms_each").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "secretary/json_repair.hpp"

namespace {

// An application analysis as a model writes it: long descriptions, lists of steps, nested
// selectors, numbers and flags, Persian labels and escaped quotes.
std::string long_reply() {
  std::string r = "{\n  \"app_name\": \"Chat\",\n  \"summary\": \"A messaging app with a chat list on the "
                  "left and the open conversation on the right.\",\n  \"actions\": [\n";
  for (int i = 0; r.size() < 64 * 1024; ++i) {
    const std::string n = std::to_string(i);
    r += std::string(i ? ",\n" : "") + "    {\n      \"name\": \"action_" + n +
         "\",\n      \"description\": \"Opens the chat \\\"" + n +
         "\\\" from the list, scrolls to the newest message and types the text into the composer "
         "(\u0646\u0648\u0634\u062a\u0646 \u067e\u06cc\u0627\u0645) before pressing [Send].\",\n"
         "      \"steps\": [\"click the row\", \"wait for the composer\", {\"type\": \"text\", \"delay_ms\": " +
         std::to_string(40 + i % 9) + "}, \"press Enter\"],\n      \"selectors\": {\"row\": \"div[data-id='" + n +
         "']\", \"composer\": {\"css\": \"footer [contenteditable]\", \"nth\": 0}},\n      \"confidence\": 0.8" +
         std::to_string(i % 10) + ",\n      \"needs_login\": true\n    }";
  }
  r += "\n  ],\n  \"notes\": \"end\"\n}";
  return r;
}

struct Fixture {
  std::string reply;
  std::vector<std::string> cuts;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.reply = long_reply();
    for (size_t at = 97; at < out.reply.size(); at += 97) out.cuts.push_back(out.reply.substr(0, at));
    return out;
  }();
  return f;
}

// The same candidates, tried with python3's json.loads: one scan of the reply gives the cut
// points and the closing suffix at every 97th byte; only the loads are timed.
constexpr const char* kPython = R"PY(
import json, sys, time
data = open(sys.argv[1], 'rb').read()
first = data.index(b'{')
cuts, stack, states = [], [b'{'], {}
in_str = esc = False
for i in range(first + 1, len(data) + 1):
    if i % 97 == 0:
        states[i] = (len(cuts), b''.join(b'}' if o == b'{' else b']' for o in reversed(stack)))
    if i == len(data):
        break
    c = data[i:i + 1]
    if in_str:
        if esc: esc = False
        elif c == b'"': in_str = False; cuts.append(i + 1)
        elif c == b'\\': esc = True
        continue
    if c == b'"': in_str = True
    elif c in (b'{', b'['): stack.append(c)
    elif c in (b'}', b']') and stack:
        stack.pop()
        if stack: cuts.append(i + 1)
t = time.perf_counter()
done = 0
for at in range(97, len(data), 97):
    if at not in states: continue
    n, suffix = states[at]
    for k in range(n - 1, -1, -1):
        try:
            json.loads(data[:cuts[k]] + suffix); done += 1; break
        except ValueError:
            pass
print((time.perf_counter() - t) * 1000 / len(range(97, len(data), 97)))
)PY";

void BM_RepairEveryCut(benchmark::State& state) {
  const auto& f = fixture();
  double worst_ms = 0, total_ms = 0, runs = 0;
  for (auto _ : state) {
    size_t repaired = 0;
    for (const auto& text : f.cuts) {
      const auto t0 = std::chrono::steady_clock::now();
      auto v = secretary::pipeline::repair_truncated_json(secretary::pipeline::strip_json_fence(text));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worst_ms = std::max(worst_ms, ms);
      total_ms += ms;
      ++runs;
      repaired += v.has_value();
    }
    if (repaired + 4 < f.cuts.size()) state.SkipWithError("too few cuts were repaired");
    benchmark::DoNotOptimize(repaired);
  }
  state.counters["cuts"] = static_cast<double>(f.cuts.size());
  state.counters["ms_each"] = runs ? total_ms / runs : 0;
  state.counters["worst_ms"] = worst_ms;

  auto dir = core::TempDir::create("tv-bench-repair");
  if (!dir) return;
  const auto file = dir->path() / "reply.txt";
  std::ofstream(file, std::ios::binary) << f.reply;
  core::process::Options o;
  o.argv = {"python3", "-c", kPython, file.string()};
  auto r = core::process::run(o);
  state.counters["python_ms_each"] = r && r->status.success() ? std::stod(r->out) : -1;
}
BENCHMARK(BM_RepairEveryCut)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
