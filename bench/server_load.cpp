// The API server of the real `tolvane manager` under load, measured from outside:
//
// - SlowClients: thousands of clients trickle request-head bytes (one every 200 ms, never
//   finishing; a client the server closes comes back a second later) while a probe asks
//   /api/health every 20 ms on fresh connections and on one kept-alive connection: the
//   probe's latencies, and the manager's threads and resident memory during and after.
//   Argument 0: every client from 127.0.0.1; 1: spread over 25 loopback source addresses
//   (127.0.1.x, 200 each), so that no per-address bound applies.
// - MemoryReturns: resident memory idle, after 100 chat turns against the loopback fake
//   provider, and after 200 event streams opened at once and closed, with how long each took
//   to come back within 10 MiB of the idle figure.
// - OpenEventStreams: 5,000 /api/events streams held open (20 loopback source addresses,
//   250 each, under the per-address bound), then /api/health on fresh connections: its
//   latencies, the manager's threads and memory, how long one event takes to reach every
//   stream, and that one address past its bound is refused while the others stay open.
// - KeepAlive: 100 requests on one connection, and 100 on fresh connections.
// - EventFrameDelay: from a DELETE of a session to its "session.removed" frame on /api/events.
//
// Every loop is bounded in count and time; all traffic goes to the started manager on
// 127.0.0.1. TOLVANE_BENCH_BINARY names another executable to measure (e.g. an older build).
#include <sys/epoll.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_provider.hpp"
#include "manager_harness.hpp"
#include "stores/providers.hpp"

namespace {

using namespace bench_support;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// ---- slow clients ------------------------------------------------------------------------

// Clients that open connections and send one request-head byte every `period`, never ending
// the head, from one thread on epoll. A connection the server closes (or refuses) is opened
// again `reopen_after` later, at most `reopen_per_tick` per 5 ms tick, until the end.
class SlowClients {
 public:
  struct Figures {
    size_t opened = 0;
    size_t closed_by_server = 0;
    size_t bytes_sent = 0;
  };

  SlowClients(uint16_t port, size_t count, bool spread, std::chrono::milliseconds duration)
      : port_(port), spread_(spread), slots_(count), duration_(duration) {}

  Figures run() {
    Figures f;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const auto t0 = Clock::now();
    const auto end = t0 + duration_;
    constexpr auto kTick = 5ms;
    constexpr size_t kGroups = 40;  // kGroups * kTick = one byte per client every 200 ms
    constexpr auto kRamp = 1000ms;
    const size_t reopen_per_tick = 25;
    int64_t tick = 0;  // signed: tick * kTick stays a signed duration
    size_t started = 0;

    auto open_slot = [&](size_t i) {
      Slot& s = slots_[i];
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s.fd < 0) return;
      if (spread_) {
        int yes = 1;
        ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i / 200));
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(s.fd);
        s.fd = -1;
        s.reopen_at = Clock::now() + kReopenAfter;
        ++f.closed_by_server;
        return;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
      s.sent = 0;
      ++f.opened;
      ++open_;
    };
    auto close_slot = [&](size_t i, bool by_server) {
      Slot& s = slots_[i];
      if (s.fd < 0) return;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      ::close(s.fd);
      s.fd = -1;
      s.reopen_at = Clock::now() + kReopenAfter;
      --open_;
      if (by_server) ++f.closed_by_server;
    };

    epoll_event events[512];
    while (Clock::now() < end) {
      // Ramp up evenly over the first second, then bring closed clients back.
      size_t want = std::min(slots_.size(), static_cast<size_t>(static_cast<int64_t>(slots_.size()) * (tick + 1) * kTick / kRamp));
      while (started < want) open_slot(started++);
      if (started == slots_.size()) {
        size_t reopened = 0;
        auto now = Clock::now();
        for (size_t i = 0; i < slots_.size() && reopened < reopen_per_tick; ++i) {
          if (slots_[i].fd < 0 && slots_[i].reopen_at <= now) {
            open_slot(i);
            ++reopened;
          }
        }
      }
      // This tick's group sends its next byte.
      for (size_t i = static_cast<size_t>(tick) % kGroups; i < slots_.size(); i += kGroups) {
        Slot& s = slots_[i];
        if (s.fd < 0) continue;
        char c = s.sent < kPrefix.size() ? kPrefix[s.sent] : 'a';
        ssize_t n = ::send(s.fd, &c, 1, MSG_NOSIGNAL);
        if (n == 1) {
          ++s.sent;
          ++f.bytes_sent;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINPROGRESS) {
          close_slot(i, true);
        }
      }
      // Until the next tick: notice what the server closed or answered.
      ++tick;
      auto next = t0 + tick * kTick;
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        int n = ::epoll_wait(ep, events, 512, static_cast<int>(std::max<long>(left, 0)));
        for (int k = 0; k < n; ++k) {
          size_t i = events[k].data.u64;
          if (slots_[i].fd < 0) continue;
          char buf[4096];
          ssize_t r;
          while ((r = ::recv(slots_[i].fd, buf, sizeof buf, 0)) > 0) {
          }
          if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_slot(i, true);
        }
        if (left <= 0) break;
      }
    }
    for (size_t i = 0; i < slots_.size(); ++i) close_slot(i, false);
    ::close(ep);
    return f;
  }

  // Connections open (or opening) now.
  size_t open_now() const { return open_.load(); }

 private:
  static constexpr std::string_view kPrefix = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ";
  static constexpr auto kReopenAfter = 1000ms;
  struct Slot {
    int fd = -1;
    size_t sent = 0;
    Clock::time_point reopen_at{};
  };
  uint16_t port_;
  bool spread_;
  std::vector<Slot> slots_;
  std::chrono::milliseconds duration_;
  std::atomic<size_t> open_{0};
};

// /api/health every `every`, on a fresh connection and on one kept-alive connection, until
// `until`. A failed request counts with the time it took to fail; a kept-alive connection the
// server closed is opened again and the request retried once, the retry in its time.
struct Probe {
  std::vector<double> fresh_ms, kept_ms;
  size_t fresh_failed = 0, kept_failed = 0, kept_reopened = 0;

  void run(uint16_t port, Clock::time_point until, std::chrono::milliseconds every) {
    constexpr int kTimeoutMs = 3000;
    Connection kept;
    while (Clock::now() < until) {
      auto tick = Clock::now();
      {
        auto t0 = Clock::now();
        Connection c(connect_loopback(port, kTimeoutMs));
        bool ok = c.open() && c.call("GET", "/api/health", port, {}, false, kTimeoutMs).status == 200;
        fresh_ms.push_back(ms_since(t0));
        if (!ok) ++fresh_failed;
      }
      {
        auto t0 = Clock::now();
        bool ok = false;
        for (int attempt = 0; attempt < 2 && !ok && ms_since(t0) < kTimeoutMs; ++attempt) {
          if (!kept.open()) {
            if (attempt > 0 || !kept_ms.empty()) ++kept_reopened;
            kept = Connection(connect_loopback(port, kTimeoutMs));
          }
          ok = kept.open() && kept.call("GET", "/api/health", port, {}, true, kTimeoutMs).status == 200;
          if (!ok) kept.close();
        }
        kept_ms.push_back(ms_since(t0));
        if (!ok) ++kept_failed;
      }
      std::this_thread::sleep_until(tick + every);
    }
  }
};

struct ProcSample {
  double rss_mib = 0;
  double anon_mib = 0;  // the part of rss_mib that is heap and stacks (not mapped files)
  long threads = 0;
};
ProcSample sample(pid_t pid) {
  return {vm_rss_mib(pid), static_cast<double>(proc_status_field(pid, "RssAnon:")) / 1024, thread_count(pid)};
}

// Raises the descriptor limit; false (the benchmark skipped) when it stays below `need`.
bool descriptors_for(benchmark::State& state, size_t need) {
  if (raise_descriptor_limit() >= need) return true;
  state.SkipWithError(("the descriptor limit is below the " + std::to_string(need) + " this needs").c_str());
  return false;
}

void BM_SlowClients(benchmark::State& state) {
  const bool spread = state.range(0) != 0;
  const size_t kClients = 5000;
  if (!descriptors_for(state, kClients + 200)) return;
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    ProcSample before = sample(m.pid);
    const auto attack = 10s;
    SlowClients slow(m.port, kClients, spread, attack);
    SlowClients::Figures figures;
    auto t0 = Clock::now();
    std::thread slow_thread([&] { figures = slow.run(); });
    // The probe starts once the clients are connected and stops with them.
    Probe probe;
    std::this_thread::sleep_for(1500ms);
    std::thread probe_thread([&] { probe.run(m.port, t0 + attack, 20ms); });
    ProcSample peak;
    size_t open_peak = 0;
    while (Clock::now() < t0 + attack) {
      auto s = sample(m.pid);
      peak.rss_mib = std::max(peak.rss_mib, s.rss_mib);
      peak.threads = std::max(peak.threads, s.threads);
      open_peak = std::max(open_peak, slow.open_now());
      std::this_thread::sleep_for(250ms);
    }
    probe_thread.join();
    slow_thread.join();
    std::this_thread::sleep_for(3s);
    ProcSample after3 = sample(m.pid);
    std::this_thread::sleep_for(9s);
    ProcSample after12 = sample(m.pid);

    state.counters["fresh_p50_ms"] = quantile(probe.fresh_ms, 0.5);
    state.counters["fresh_p99_ms"] = quantile(probe.fresh_ms, 0.99);
    state.counters["fresh_max_ms"] = quantile(probe.fresh_ms, 1.0);
    state.counters["fresh_n"] = static_cast<double>(probe.fresh_ms.size());
    state.counters["fresh_failed"] = static_cast<double>(probe.fresh_failed);
    state.counters["kept_p50_ms"] = quantile(probe.kept_ms, 0.5);
    state.counters["kept_p99_ms"] = quantile(probe.kept_ms, 0.99);
    state.counters["kept_max_ms"] = quantile(probe.kept_ms, 1.0);
    state.counters["kept_failed"] = static_cast<double>(probe.kept_failed);
    state.counters["kept_reopened"] = static_cast<double>(probe.kept_reopened);
    state.counters["slow_opened"] = static_cast<double>(figures.opened);
    state.counters["slow_closed_by_server"] = static_cast<double>(figures.closed_by_server);
    state.counters["slow_open_peak"] = static_cast<double>(open_peak);
    state.counters["threads_before"] = static_cast<double>(before.threads);
    state.counters["threads_during_max"] = static_cast<double>(peak.threads);
    state.counters["threads_after3s"] = static_cast<double>(after3.threads);
    state.counters["threads_after12s"] = static_cast<double>(after12.threads);
    state.counters["rss_before_MiB"] = before.rss_mib;
    state.counters["rss_during_max_MiB"] = peak.rss_mib;
    state.counters["rss_after3s_MiB"] = after3.rss_mib;
    state.counters["rss_after12s_MiB"] = after12.rss_mib;
  }
  state.SetLabel(binary());
}
BENCHMARK(BM_SlowClients)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// ---- memory that comes back --------------------------------------------------------------

const char* const kAnswer =
    "Here is what I found. The function reads the file line by line, keeps a running count of "
    "the words it has seen, and writes the ten most common ones at the end. Nothing in it holds "
    "the whole file in memory, so it works on large inputs as well as on small ones.";

// Samples once a second from now until `limit`: the figure after 3 s, the last one, and the
// first times the resident memory was back within `margin` of the idle figure and the thread
// count back at the idle one (negative: not within the limit). Stops early once both are back.
struct Settling {
  ProcSample at3s;
  ProcSample last;
  double rss_back_s = -1;
  double threads_back_s = -1;
};
Settling settle(pid_t pid, const ProcSample& idle, double margin_mib, std::chrono::seconds limit) {
  Settling out;
  auto t0 = Clock::now();
  for (int s = 1; Clock::now() - t0 < limit; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    out.last = sample(pid);
    if (s == 3) out.at3s = out.last;
    if (out.rss_back_s < 0 && out.last.rss_mib <= idle.rss_mib + margin_mib) out.rss_back_s = s;
    if (out.threads_back_s < 0 && out.last.threads <= idle.threads) out.threads_back_s = s;
    if (s >= 3 && out.rss_back_s >= 0 && out.threads_back_s >= 0) break;
  }
  return out;
}

// With TOLVANE_BENCH_SMAPS_DIR set, the manager's /proc/<pid>/smaps is copied there at each
// memory figure (<label>.smaps), to see which mappings hold what.
void keep_smaps(pid_t pid, const std::string& label) {
  const char* dir = std::getenv("TOLVANE_BENCH_SMAPS_DIR");
  if (!dir || !*dir) return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream out(fs::path(dir) / (label + ".smaps"), std::ios::trunc);
  out << in.rdbuf();
}

void BM_MemoryReturns(benchmark::State& state) {
  raise_descriptor_limit();
  constexpr double kMarginMib = 10;
  for (auto _ : state) {
    FakeProvider fake;
    fake.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Word Counts\"");
      if (!r.stream) return FakeReply::text("CONTINUE");
      return FakeReply::text(kAnswer).with_usage({.input = 900, .output = 60}).split(24);
    });
    StartedManager m([&](const fs::path& dir) {
      stores::providers::ProviderStore store(dir / "config");
      auto p = store.create_provider("fake", fake.base_url(), "sk-bench");
      store.add_model(p.id, "fake-model", "Fake Model");
    });
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    std::this_thread::sleep_for(2s);
    ProcSample idle = sample(m.pid);
    keep_smaps(m.pid, "idle");

    // 100 chat turns: 10 sessions of 10 turns, each followed to its session.idle frame.
    // Each call on a connection of its own: kept-alive connections are not the subject here.
    auto call = [&](std::string_view method, std::string_view path, std::string_view body) {
      Connection c(connect_loopback(m.port));
      return c.call(method, path, m.port, body, false, 10000);
    };
    double turn_peak = 0;
    for (int s = 0; s < 10; ++s) {
      auto created = call("POST", "/api/sessions", "{}");
      auto j = nlohmann::json::parse(created.body, nullptr, false);
      if (created.status != 200 || !j.is_object() || !j.contains("id")) {
        state.SkipWithError(("creating a session failed: " + created.head + created.body).c_str());
        return;
      }
      std::string sid = j["id"];
      Connection events;
      if (!open_stream(events, m.port, "/api/sessions/" + sid + "/events")) {
        state.SkipWithError("the session's event stream did not open");
        return;
      }
      for (int t = 0; t < 10; ++t) {
        nlohmann::json body = {{"session_id", sid}, {"content", "Count the words in notes " + std::to_string(t)},
                               {"model_id", "fake-model"}};
        auto sent = call("POST", "/api/chat", body.dump());
        if (sent.status != 200) {
          state.SkipWithError(("/api/chat failed: " + sent.head + sent.body).c_str());
          return;
        }
        if (!events.wait_for("event: session.idle", Clock::now() + 30s)) {
          state.SkipWithError("a chat turn did not end within 30 s");
          return;
        }
      }
      turn_peak = std::max(turn_peak, vm_rss_mib(m.pid));
    }
    Settling chat = settle(m.pid, idle, kMarginMib, 20s);
    keep_smaps(m.pid, "turns");

    // 200 event streams at once: all requests sent, then every answer head read, then all closed.
    std::vector<Connection> streams(200);
    for (auto& c : streams) {
      c = Connection(connect_loopback(m.port));
      std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m.port) + "\r\n\r\n";
      if (!c.open() || !send_all(c.fd, req)) {
        state.SkipWithError("an event stream could not be opened");
        return;
      }
    }
    for (auto& c : streams) {
      if (!c.wait_for("\r\n\r\n", Clock::now() + 10s)) {
        state.SkipWithError("an event stream did not answer within 10 s");
        return;
      }
    }
    ProcSample streams_open = sample(m.pid);
    streams.clear();
    Settling streamed = settle(m.pid, idle, kMarginMib, 45s);
    keep_smaps(m.pid, "streams");

    state.counters["idle_MiB"] = idle.rss_mib;
    state.counters["idle_anon_MiB"] = idle.anon_mib;
    state.counters["turns_last_anon_MiB"] = chat.last.anon_mib;
    state.counters["streams_last_anon_MiB"] = streamed.last.anon_mib;
    state.counters["idle_threads"] = static_cast<double>(idle.threads);
    state.counters["turns_peak_MiB"] = turn_peak;
    state.counters["turns_after3s_MiB"] = chat.at3s.rss_mib;
    state.counters["turns_last_MiB"] = chat.last.rss_mib;
    state.counters["turns_rss_back_s"] = chat.rss_back_s;
    state.counters["turns_threads_back_s"] = chat.threads_back_s;
    state.counters["turns_last_threads"] = static_cast<double>(chat.last.threads);
    state.counters["streams_open_MiB"] = streams_open.rss_mib;
    state.counters["streams_open_threads"] = static_cast<double>(streams_open.threads);
    state.counters["streams_after3s_MiB"] = streamed.at3s.rss_mib;
    state.counters["streams_last_MiB"] = streamed.last.rss_mib;
    state.counters["streams_rss_back_s"] = streamed.rss_back_s;
    state.counters["streams_threads_back_s"] = streamed.threads_back_s;
    state.counters["streams_last_threads"] = static_cast<double>(streamed.last.threads);
  }
  state.SetLabel(binary());
}
BENCHMARK(BM_MemoryReturns)->Iterations(1)->Unit(benchmark::kSecond);

// ---- thousands of open event streams -------------------------------------------------------

void BM_OpenEventStreams(benchmark::State& state) {
  constexpr size_t kStreams = 5000;
  constexpr size_t kPerSource = 250;  // under the default bound of 256 per address
  if (!descriptors_for(state, kStreams + 500)) return;
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    std::this_thread::sleep_for(1s);
    ProcSample idle = sample(m.pid);

    std::vector<Connection> streams(kStreams);
    auto t0 = Clock::now();
    for (size_t i = 0; i < kStreams; ++i) {
      std::string source = "127.0.2." + std::to_string(1 + i / kPerSource);
      if (!open_stream(streams[i], m.port, "/api/events", 5000, source.c_str())) {
        state.SkipWithError(("event stream " + std::to_string(i) + " did not open").c_str());
        return;
      }
    }
    const double open_s = ms_since(t0) / 1000;
    std::this_thread::sleep_for(500ms);
    ProcSample open = sample(m.pid);

    // /api/health on fresh connections, every 10 ms, while the streams stay open.
    std::vector<double> health_ms;
    size_t health_failed = 0;
    for (int i = 0; i < 300; ++i) {
      auto t = Clock::now();
      if (!health_ok(m.port, 3000)) ++health_failed;
      health_ms.push_back(ms_since(t));
      std::this_thread::sleep_until(t + 10ms);
    }
    ProcSample probed = sample(m.pid);

    // One event to all: a session deleted reaches every stream as "session.removed".
    Connection api(connect_loopback(m.port));
    auto remove_a_session = [&] {
      auto created = api.call("POST", "/api/sessions", m.port, "{}");
      auto j = nlohmann::json::parse(created.body, nullptr, false);
      if (created.status != 200 || !j.is_object() || !j.contains("id")) return false;
      return api.call("DELETE", "/api/sessions/" + j["id"].get<std::string>(), m.port).status == 200;
    };
    auto e0 = Clock::now();
    if (!remove_a_session()) {
      state.SkipWithError("creating or deleting a session failed");
      return;
    }
    size_t reached = 0;
    const auto fanout_deadline = Clock::now() + 10s;
    for (auto& c : streams) reached += c.wait_for("event: session.removed", fanout_deadline);
    const double fanout_ms = ms_since(e0);

    // One address past its bound: refused, and the streams it holds stay open.
    std::vector<Connection> crowd(257);
    size_t crowd_open = 0;
    for (auto& c : crowd) crowd_open += open_stream(c, m.port, "/api/events", 5000, "127.0.3.1");
    remove_a_session();
    size_t crowd_live = 0;
    const auto crowd_deadline = Clock::now() + 5s;
    for (auto& c : crowd)
      if (c.open()) crowd_live += c.wait_for("event: session.removed", crowd_deadline);

    state.counters["streams"] = static_cast<double>(kStreams);
    state.counters["open_all_s"] = open_s;
    state.counters["health_p50_ms"] = quantile(health_ms, 0.5);
    state.counters["health_p99_ms"] = quantile(health_ms, 0.99);
    state.counters["health_max_ms"] = quantile(health_ms, 1.0);
    state.counters["health_failed"] = static_cast<double>(health_failed);
    state.counters["threads_idle"] = static_cast<double>(idle.threads);
    state.counters["threads_streams_open"] = static_cast<double>(open.threads);
    state.counters["threads_after_probe"] = static_cast<double>(probed.threads);
    state.counters["rss_idle_MiB"] = idle.rss_mib;
    state.counters["rss_streams_open_MiB"] = open.rss_mib;
    state.counters["event_to_all_ms"] = fanout_ms;
    state.counters["event_reached"] = static_cast<double>(reached);
    state.counters["one_address_admitted"] = static_cast<double>(crowd_open);
    state.counters["one_address_still_live"] = static_cast<double>(crowd_live);
  }
  state.SetLabel(binary());
}
BENCHMARK(BM_OpenEventStreams)->Iterations(1)->Unit(benchmark::kSecond);

// ---- keep-alive and stream frames ----------------------------------------------------------

void BM_KeepAlive(benchmark::State& state) {
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    std::vector<double> kept, fresh;
    {
      Connection warm(connect_loopback(m.port));
      for (int i = 0; i < 5; ++i) warm.call("GET", "/api/health", m.port);
    }
    Connection c(connect_loopback(m.port));
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      if (c.call("GET", "/api/health", m.port).status != 200) {
        state.SkipWithError("a kept-alive /api/health failed");
        return;
      }
      kept.push_back(ms_since(t0));
    }
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      Connection f(connect_loopback(m.port));
      if (f.call("GET", "/api/health", m.port, {}, false).status != 200) {
        state.SkipWithError("a fresh-connection /api/health failed");
        return;
      }
      fresh.push_back(ms_since(t0));
    }
    state.counters["kept_p50_ms"] = quantile(kept, 0.5);
    state.counters["kept_p99_ms"] = quantile(kept, 0.99);
    state.counters["fresh_p50_ms"] = quantile(fresh, 0.5);
    state.counters["fresh_p99_ms"] = quantile(fresh, 0.99);
  }
  state.SetLabel(binary());
}
BENCHMARK(BM_KeepAlive)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EventFrameDelay(benchmark::State& state) {
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    Connection events;
    if (!open_stream(events, m.port, "/api/events") || !events.wait_for("event: __heartbeat", Clock::now() + 5s)) {
      state.SkipWithError("/api/events did not open");
      return;
    }
    Connection api(connect_loopback(m.port));
    std::vector<double> frame_ms, answer_ms;
    for (int i = 0; i < 20; ++i) {
      auto created = api.call("POST", "/api/sessions", m.port, "{}");
      auto j = nlohmann::json::parse(created.body, nullptr, false);
      if (created.status != 200 || !j.is_object() || !j.contains("id")) {
        state.SkipWithError("creating a session failed");
        return;
      }
      std::string req = "DELETE /api/sessions/" + j["id"].get<std::string>() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(m.port) + "\r\n\r\n";
      auto t0 = Clock::now();
      if (!send_all(api.fd, req) || !events.wait_for("event: session.removed", Clock::now() + 5s)) {
        state.SkipWithError("no session.removed frame within 5 s");
        return;
      }
      frame_ms.push_back(ms_since(t0));
      if (api.read_answer(Clock::now() + 5s).status != 200) {
        state.SkipWithError("DELETE /api/sessions/<id> failed");
        return;
      }
      answer_ms.push_back(ms_since(t0));
    }
    state.counters["frame_p50_ms"] = quantile(frame_ms, 0.5);
    state.counters["frame_max_ms"] = quantile(frame_ms, 1.0);
    state.counters["answer_p50_ms"] = quantile(answer_ms, 0.5);
  }
  state.SetLabel(binary());
}
BENCHMARK(BM_EventFrameDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
