// The canonical mobile form and the send target mapping over 1,000,000 mixed numbers: national
// and international forms with spaces and hyphens, Persian digits, the manager's own number,
// names and texts without digits. Target: under 0.5 s for the whole list, each operation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "secretary/login/register.hpp"
#include "secretary/send/checks.hpp"

namespace {

// Builds one list of a million strings on first use and runs two functions over all of it. The
// list is static and fetched before each timed loop, so both benchmarks read the same input and
// its making isn't measured. Eight shapes take turns, 125,000 strings each.
const std::vector<std::string>& numbers() {
  static const std::vector<std::string> list = [] {
    const char* persian[] = {"۰", "۱", "۲", "۳", "۴", "۵", "۶", "۷", "۸", "۹"};
    std::vector<std::string> out;
    out.reserve(1000000);
    // A fixed start value gives the same list on every run. It must not be zero, because the
    // shifts and XORs below would then yield zero forever.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 1000000; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // The remainder is at most 899999999, so the sum always has nine digits and the substr
      // positions below are valid.
      const std::string tail = std::to_string(100000000 + x % 900000000);  // nine digits
      switch (i % 8) {
        case 0: out.push_back("09" + tail); break;
        // A tail of 123456789 becomes "+98 912 345 6789" here and "912-345-6789" in the next case.
        case 1: out.push_back("+98 9" + tail.substr(0, 2) + " " + tail.substr(2, 3) + " " + tail.substr(5)); break;
        case 2: out.push_back("9" + tail.substr(0, 2) + "-" + tail.substr(2, 3) + "-" + tail.substr(5)); break;
        case 3: {
          std::string p = persian[0];
          p += persian[9];
          // A Persian digit takes more than one byte in UTF-8, so the table holds strings, indexed
          // by the digit's value.
          for (char c : tail) p += persian[c - '0'];
          out.push_back(p);
          break;
        }
        case 4: out.push_back("0098" + tail + "1"); break;
        case 5: out.push_back("+1 (415) 555-" + tail.substr(0, 4)); break;
        case 6: out.push_back("Sara Ahmadi " + std::to_string(i % 100)); break;
        // The national form of manager_peer in BM_ResolveSendRecipientMillion; change them
        // together.
        default: out.push_back("0912 123 4567"); break;  // the manager
      }
    }
    return out;
  }();
  return list;
}

void BM_NormalizeMobileMillion(benchmark::State& state) {
  const auto& list = numbers();
  for (auto _ : state)
    for (const auto& n : list) benchmark::DoNotOptimize(secretary::login::normalize_mobile(n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void BM_ResolveSendRecipientMillion(benchmark::State& state) {
  const auto& list = numbers();
  secretary::webapp::WebApp app;
  app.manager_peer = "+989121234567";
  app.manager_name = "Boss";
  size_t hits = 0;
  for (auto _ : state)
    for (const auto& n : list) hits += secretary::send::resolve_send_recipient(app, n).has_value();
  // Uses the count, so the compiler cannot drop the calls as having no effect.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

}  // namespace

BENCHMARK(BM_NormalizeMobileMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveSendRecipientMillion)->Unit(benchmark::kMillisecond);
