// Reading 10,000 recorded driver replies with parse_drive_response and filtering 10,000
// page-change fragments (the target is under 50 ms for both together), beside python3's
// json.loads of the same replies (counter "python_loads_ms").
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "secretary/drive/fragments.hpp"
#include "secretary/drive/reply.hpp"

namespace {

using secretary::drive::DiffFragment;

// Replies as models write them: fenced or bare, steps and final notes, some unreadable.
const std::vector<std::string>& replies() {
  // Built once on first call, which the benchmark makes before its timed loop.
  static const std::vector<std::string> r = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < 10000; ++i) {
      // Cycles through 1 to 97: i = 96 gives "97" and i = 97 gives "1" again.
      const std::string n = std::to_string(i % 97 + 1);
      // Five shapes in turn, 2,000 replies of each. The first four are meant to be read and the
      // last is not, which gives the 8,000 the benchmark checks for.
      switch (i % 5) {
        case 0:
          out.push_back("```json\n{\"done\": false, \"note\": \"\", \"action\": {\"kind\": \"click\", \"target\": \"" + n +
                        "\", \"value\": \"\"}}\n```");
          break;
        case 1:
          out.push_back("{\"done\": false, \"note\": \"typing the message\", \"action\": {\"kind\": \"type\", "
                        "\"target\": \"" + n + "\", \"value\": \"\u0633\u0644\u0627\u0645 \u062f\u0648\u0633\u062a "
                        "\u0639\u0632\u06cc\u0632 " + n + "\"}}");
          break;
        case 2:
          // A finished reply: the action is null, and the note has brackets and quotes inside the
          // string that must not be taken for structure.
          out.push_back("{\"done\": true, \"note\": \"composer [" + n +
                        "] (placeholder 'Write a message'), then Send button [12]; the message shows as a bubble in "
                        "the chat with alice.\", \"action\": null}");
          break;
        case 3:
          out.push_back("```\n{\"done\": false, \"note\": \"\", \"action\": {\"kind\": \"press\", \"target\": \"\", "
                        "\"value\": \"Enter\"}}\n```");
          break;
        default:
          // Prose before an object, so the text as a whole is not JSON; json.loads rejects it too.
          out.push_back("I will click the send button now: {\"done\": false}");
      }
    }
    return out;
  }();
  return r;
}

const std::vector<DiffFragment>& fragments() {
  static const std::vector<DiffFragment> f = [] {
    std::vector<DiffFragment> out;
    for (size_t i = 0; i < 10000; ++i) {
      DiffFragment d;
      // The divisors 7, 3, 4 and 5 share no factor, so every mix of kind, text, row and phone
      // turns up within 420 fragments.
      d.kind = i % 7 == 0 ? DiffFragment::Kind::Badge : DiffFragment::Kind::Text;
      // Every third text looks like a clock time: i = 6 gives "12:46".
      d.text = i % 3 == 0 ? "12:4" + std::to_string(i % 10) : "message number " + std::to_string(i) + " from a contact";
      // Needs d.text already set, because the row repeats the fragment's own text.
      if (i % 4 == 0) d.parent_row = "Alice Smith  last seen recently  " + d.text;
      if (i % 5 == 0) d.sender_phone = "+98 912 000 " + std::to_string(1000 + i % 9000);
      out.push_back(std::move(d));
    }
    return out;
  }();
  return f;
}

void BM_ParseRepliesAndFilterFragments(benchmark::State& state) {
  const auto& rs = replies();
  const auto& fs = fragments();
  for (auto _ : state) {
    size_t read = 0, useful = 0;
    for (const auto& r : rs) read += secretary::drive::parse_drive_response(r).has_value();
    for (const auto& f : fs) useful += f.is_useful();
    // Keeps a parser that rejects or accepts too much from passing as a fast one.
    if (read != 8000) state.SkipWithError("the replies did not read as expected");
    // The count is not checked, so this keeps the compiler from dropping the filtering loop.
    benchmark::DoNotOptimize(useful);
  }
  // python3 reads the same texts, fences stripped as the reader strips them.
  auto dir = core::TempDir::create("tv-bench-drive");
  // The C++ timing above still stands; only the python3 counter is absent.
  if (!dir) return;
  const auto file = dir->path() / "replies.txt";
  {
    // The inner scope closes the stream, so the whole file is on disk before python3 opens it.
    std::ofstream out(file, std::ios::binary);
    for (const auto& r : rs) {
      std::string one = r;
      for (char& c : one)
        if (c == '\n') c = ' ';
      out << one << '\n';
    }
  }
  core::process::Options o;
  // The clock starts after the file is read, leaving out interpreter start-up. Ten passes in
  // seconds, times 100, is milliseconds per pass: 0.5 s gives 50.
  o.argv = {"python3", "-c",
            "import json, sys, time\n"
            "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
            "t = time.perf_counter()\n"
            "for _ in range(10):\n"
            "  for l in lines:\n"
            "    s = l.strip()\n"
            "    s = s[7:] if s.startswith('```json') else s[3:] if s.startswith('```') else s\n"
            "    s = s[:-3] if len(s) >= 3 and s.endswith('```') else s\n"
            "    try: json.loads(s.strip())\n"
            "    except ValueError: pass\n"
            "print((time.perf_counter() - t) * 100)\n",
            file.string()};
  auto r = core::process::run(o);
  // -1 marks a python3 that could not be started or failed; std::stod ignores the newline print
  // adds.
  state.counters["python_loads_ms"] = r && r->status.success() ? std::stod(r->out) : -1;
}
BENCHMARK(BM_ParseRepliesAndFilterFragments)->Unit(benchmark::kMillisecond);

}  // namespace
