// GET /api/secretary/status of a real manager holding 200 web applications over three
// companies (the request names its company by `x-company-id`, in turn), against GET
// /api/health on the same manager and connection as the floor. The goal: a median under 20 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "manager_harness.hpp"

namespace {

using bench_support::Answer;
using bench_support::Connection;

// Fills a real manager with three companies and 200 apps, then times a status read and a health
// read in turn over one open connection. request writes the HTTP text by hand and reads one
// answer; setup and measurement both use it. The medians of the two time lists give the ratio,
// which states the cost of a status read as a multiple of a minimal round trip.
Answer request(Connection& c, uint16_t port, const std::string& method, const std::string& path,
               const std::string& company, const std::string& body = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!company.empty()) req += "x-company-id: " + company + "\r\n";
  // The connection stays open after the request, so the server needs the byte count to know where
  // the body ends.
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!bench_support::send_all(c.fd, req)) return {};
  // The 30 seconds start once the request is sent, so a silent manager cannot hang the benchmark.
  return c.read_answer(bench_support::Clock::now() + std::chrono::seconds(30));
}

void BM_SecretaryStatus(benchmark::State& state) {
  bench_support::StartedManager m;
  if (m.ready_ms < 0) {
    state.SkipWithError("the manager did not come up");
    return;
  }
  Connection c(bench_support::connect_loopback(m.port));
  // request leaves the x-company-id header out for an empty string, which is how the default
  // company is addressed.
  std::vector<std::string> companies = {""};  // the default company
  for (const char* name : {"Beta", "Gamma"}) {
    auto made = request(c, m.port, "POST", "/api/companies", "", core::json::Json{{"name", name}}.dump());
    auto v = core::json::parse(made.body);
    if (made.status != 201 || !v) {
      state.SkipWithError("cannot create a company");
      return;
    }
    // The id comes from the manager's reply and is later sent back as the header's value.
    companies.push_back((*v)["company"]["id"].get<std::string>());
  }
  for (int i = 0; i < 200; ++i) {
    core::json::Json app = {{"name", "App " + std::to_string(i)},
                            {"url", "https://app" + std::to_string(i) + ".test"},
                            {"usage", i % 2 ? "social" : "work"}};
    // i % 3 deals the apps out almost evenly: 67 to the default company, 67 to Beta and 66 to
    // Gamma.
    if (request(c, m.port, "POST", "/api/secretary/apps", companies[i % 3], app.dump()).status != 200) {
      state.SkipWithError("cannot register an app");
      return;
    }
  }
  std::vector<double> status_ms, health_ms;
  size_t bytes = 0, turn = 0;
  for (auto _ : state) {
    auto t0 = bench_support::Clock::now();
    // turn moves to the next company on each pass, so 300 iterations read each one 100 times.
    auto a = request(c, m.port, "GET", "/api/secretary/status", companies[turn++ % 3]);
    status_ms.push_back(bench_support::ms_since(t0));
    if (a.status != 200) {
      state.SkipWithError("the status read failed");
      break;
    }
    // The companies' answers can differ in size, so the largest is kept.
    bytes = std::max(bytes, a.body.size());
    t0 = bench_support::Clock::now();
    if (request(c, m.port, "GET", "/api/health", "").status != 200) {
      state.SkipWithError("the health probe failed");
      break;
    }
    // Reached only after a 200, so a failed probe leaves no time in the list.
    health_ms.push_back(bench_support::ms_since(t0));
  }
  const double status_p50 = bench_support::median(status_ms);
  const double health_p50 = bench_support::median(health_ms);
  state.counters["status_p50_ms"] = status_p50;
  state.counters["status_p95_ms"] = bench_support::quantile(status_ms, 0.95);
  state.counters["health_p50_ms"] = health_p50;
  // Guards against dividing by zero when no health time was recorded because the loop broke off
  // early.
  state.counters["ratio_to_health"] = health_p50 > 0 ? status_p50 / health_p50 : 0;
  state.counters["largest_body_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_SecretaryStatus)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
