// distill_fingerprint over a full capture: 256 records whose request and response bodies are
// JSON documents of 262,144 characters (the carrier's body is searched for the argument
// values string by string, then written back as compact JSON; the target is under 20 ms),
// beside python3 doing the same carrier choice and substitution with its json module
// (counter "python_ms").
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "secretary/network/records.hpp"

namespace {

using secretary::network::NetworkRecord;

// A JSON object of exactly `chars` characters: the two argument values among many strings.
std::string body(size_t chars, size_t seed) {
  std::string out = R"({"chat":"u1","text":"hello world","items":[)";
  const std::string tail = R"(]})";
  // The loop has no end condition of its own; it stops at the first item that would no longer fit
  // together with the closing brackets.
  for (size_t i = 0;; ++i) {
    // The seed keeps the bodies apart: requests use 0 to 255 and responses 1000 to 1255, so no
    // entry text occurs in two of them.
    std::string item = (i ? "," : "") + std::string("\"entry ") + std::to_string(seed) + "-" + std::to_string(i) + "\"";
    if (out.size() + item.size() + tail.size() > chars) break;
    out += item;
  }
  out += tail;
  // Fills the remainder with spaces before the closing brackets, where JSON allows them. If the
  // text is 262,130 characters long with its tail, 14 spaces go in. The subtraction is unsigned,
  // so chars must be at least 45, the length of the opening text plus the tail.
  out.insert(out.size() - tail.size(), std::string(chars - out.size(), ' '));
  return out;
}

// Built once and shared, since the bodies alone take 256 x 2 x 262,144 bytes, or 128 MiB.
const std::vector<NetworkRecord>& records() {
  static const std::vector<NetworkRecord> r = [] {
    std::vector<NetworkRecord> out;
    for (size_t i = 0; i < 256; ++i) {
      NetworkRecord rec;
      // Odd records are POST, so the last one, 255, is a write with a body, and the Python
      // script's backward search for a carrier stops there at once.
      rec.method = i % 2 ? "POST" : "GET";
      rec.url = "https://app.example/api/call/" + std::to_string(i) + "?chat=u1";
      rec.request_body = body(262144, i);
      rec.response_body = body(262144, i + 1000);
      rec.resource_type = "Fetch";
      rec.status = 200;
      rec.started = double(i);
      rec.request_headers = {{"Content-Type", "application/json"}, {"Cookie", "s=1"}};
      out.push_back(std::move(rec));
    }
    return out;
  }();
  return r;
}

void BM_DistillFingerprint(benchmark::State& state) {
  const auto& rs = records();
  const secretary::network::ArgPairs pairs = {{"to", "u1"}, {"text", "hello world"}};
  for (auto _ : state) {
    auto fp = secretary::network::distill_fingerprint(rs, pairs);
    // Both argument values stand in every request body, so a result without exactly two
    // placeholders is reported as an error.
    if (!fp || fp->arg_placeholders.size() != 2) state.SkipWithError("no fingerprint");
    benchmark::DoNotOptimize(fp);
  }
  auto dir = core::TempDir::create("tv-bench-distill");
  if (!dir) return;
  const auto file = dir->path() / "records.jsonl";
  {
    // The inner block closes the stream, so that everything is on disk before Python opens the
    // file. dump() escapes line breaks inside strings, which keeps one record to a line.
    std::ofstream out(file, std::ios::binary);
    for (const auto& r : rs)
      out << nlohmann::json{{"method", r.method}, {"url", r.url}, {"body", r.request_body}, {"response", r.response_body},
                            {"status", r.status}}
                 .dump()
          << '\n';
  }
  core::process::Options o;
  // The script reads and parses the records before it starts its clock, so loading isn't counted.
  // It times ten rounds and prints seconds x 100, which is milliseconds per round: 0.5 s in total
  // prints 50.
  o.argv = {"python3", "-c",
            "import json, sys, time\n"
            "recs = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
            "pairs = [('to', 'u1'), ('text', 'hello world')]\n"
            "def sub(v, slots):\n"
            "  if isinstance(v, list): return [sub(x, slots) for x in v]\n"
            "  if isinstance(v, dict): return {k: sub(x, slots) for k, x in v.items()}\n"
            "  if isinstance(v, str):\n"
            "    for n, a in pairs:\n"
            "      if len(a) >= 2 and a == v:\n"
            "        if n not in slots: slots.append(n)\n"
            "        return '{' + n + '}'\n"
            "  return v\n"
            "t = time.perf_counter()\n"
            "for _ in range(10):\n"
            "  c = [r for r in recs if 200 <= r['status'] <= 299]\n"
            "  carrier = next(r for r in reversed(c) if r['method'] in ('PUT','POST','PATCH','DELETE') and r['body'])\n"
            "  slots = []\n"
            "  doc = sub(json.loads(carrier['body']), slots)\n"
            "  out = json.dumps(doc, separators=(',', ':'), ensure_ascii=False)\n"
            "  shape = list(json.loads(carrier['response']).keys())[:8]\n"
            "print((time.perf_counter() - t) * 100)\n",
            file.string()};
  auto r = core::process::run(o);
  // A counter of -1 means that Python could not be run or failed. stod ignores the line break
  // after the printed number.
  state.counters["python_ms"] = r && r->status.success() ? std::stod(r->out) : -1;
}
BENCHMARK(BM_DistillFingerprint)->Unit(benchmark::kMillisecond);

}  // namespace
