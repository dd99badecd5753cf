// The embedded plugin runtime on real engine threads: the registry's start, running and stop,
// the engine's boot failures and its end, the main() contract, the prelude's globals, and the
// plugin's HTTP endpoint over real loopback HTTP.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "fake_websocket.hpp"
#include "js/engine.hpp"
#include "net/http.hpp"
#include "plugins/quickjs/bindings.hpp"
#include "plugins/quickjs/endpoint.hpp"
#include "plugins/quickjs/runtime.hpp"
#include "plugins/quickjs/scripts.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace pq = plugins::quickjs;
using namespace std::chrono_literals;
using testing_support::kTimeScale;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// A port nobody listens on right now.
uint16_t free_port() {
  // The port field stays zero from the braces, so bind lets the kernel pick an unused port.
  // getsockname then reads the choice back in network byte order, which ntohs turns into a plain
  // number. Closing the socket frees the port for the engine under test to bind.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every request goes straight to loopback, past any configured proxy. A transport failure is
// folded into a Response with status 0 and the error text as its body, so a test can tell "nobody
// answers" from an HTTP error by the status alone.
net::Response get(uint16_t port, const std::string& target, net::Headers headers = {}, std::string method = "GET",
                  std::string body = "") {
  net::Request r;
  r.method = std::move(method);
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = std::chrono::milliseconds(10000 * kTimeScale);
  r.no_proxy = true;
  auto out = net::perform(r);
  if (!out.ok()) return net::Response{0, {}, out.error().message()};
  return out.value();
}

// Polls on real time, unlike drive, which moves the manual clock. The condition may run many
// times, so it has to bear repetition, and a slow one can overrun the bound because time is
// checked only between calls.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = std::chrono::milliseconds(5000 * kTimeScale)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the bound counts a condition that came true during the final sleep.
  return f();
}

// Runs plugins whose engines live on other threads and take their time from one manual clock.
// Nothing that waits on that clock moves until the test advances it, so timeouts of many seconds
// pass quickly and in a known order.
class Plugins : public testing_support::DataDirTest {
 protected:
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // Names handed out by args, kept so that TearDown can stop whatever is still running.
  std::vector<std::string> started;

  void TearDown() override {
    // Stopping a name that has already been stopped or never became healthy does no harm, so the
    // list needs no pruning.
    for (auto& n : started) pq::stop(n);
    // Engines notice their flag on a tick of their clock.
    for (int i = 0; i < 20; ++i) clock->advance(pq::kStopTick);
    // Comes last because the engines' scripts and logs lie under the directory the base class
    // provides.
    DataDirTest::TearDown();
  }

  // Writes the entry and its library files as a plugin directory. A library name may contain a
  // subdirectory, as in "sub/c.js", so the parent of each file is created first.
  fs::path plugin(const std::string& name, const std::string& entry_source,
                  std::vector<std::pair<std::string, std::string>> libs = {}) {
    fs::path d = dir() / "plugins" / name;
    fs::create_directories(d);
    write_file(d / "index.js", entry_source);
    for (auto& [f, s] : libs) {
      fs::create_directories((d / "lib" / f).parent_path());
      write_file(d / "lib" / f, s);
    }
    return d;
  }
  // Notes the name before any start is tried, so a start that fails or times out is cleaned up as
  // well.
  pq::StartArgs args(const std::string& name, uint16_t port) {
    started.push_back(name);
    return pq::StartArgs{name, dir() / "plugins" / name, "index.js", port, "tok", "http://127.0.0.1:1", dir(), clock};
  }
  // Inputs for run_blocking, which these tests call without going through start. The name is not
  // noted for TearDown: the engine must end by a settled main, by an error or by the caller's
  // flag. With no flag given, a private one is made that nobody sets.
  pq::EngineInputs inputs(const std::string& name, uint16_t port, std::shared_ptr<std::atomic<bool>> flag = nullptr) {
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    fs::path d = dir() / "plugins" / name;
    return pq::EngineInputs{name, d, "index.js", port, "tok", "http://127.0.0.1:1", dir(), flag, d / "service.log", clock};
  }
  // A log that doesn't exist yet reads as empty, so callers can poll for a line before the engine
  // has written anything.
  std::string log_of(const std::string& name) {
    std::error_code ec;
    fs::path p = dir() / "plugins" / name / "service.log";
    return fs::exists(p, ec) ? read_file(p) : "";
  }
  // Reads the entry's number inside with_registry. Zero means the name has no entry, since the
  // first engine under a name gets 1.
  uint64_t generation(const std::string& name) {
    uint64_t g = 0;
    pq::with_registry([&](pq::RuntimeMap& m) {
      if (auto it = m.find(name); it != m.end()) g = it->second.generation;
    });
    return g;
  }
  // start, with its probe waits driven on the manual clock.
  core::Status start(const pq::StartArgs& a) {
    // pq::start blocks its caller until the engine is healthy or has failed, and its waits need
    // the clock to move. It therefore runs on a second thread while this one advances time.
    // Capturing the arguments by reference is fine because get below waits for the call to end.
    auto f = std::async(std::launch::async, [&] { return pq::start(a); });
    // EXPECT and not ASSERT, because the fatal form returns without a value and this function must
    // return a Status.
    EXPECT_TRUE(drive(f, pq::kProbeRetry));
    return f.get();
  }
  // Advances the clock tick by tick until the future is ready.
  template <class T>
  bool drive(std::future<T>& f, std::chrono::milliseconds step = pq::kStopTick, int ticks = 400) {
    // Each round gives the other threads a short stretch of real time to react before the clock
    // moves again. The total clock time is at most step times ticks: 1000 ms and 2000 ticks cover
    // up to 2000 s, far beyond the 20 s boot limit.
    for (int i = 0; i < ticks; ++i) {
      if (f.wait_for(10ms * kTimeScale) == std::future_status::ready) return true;
      clock->advance(step);
    }
    // Looks once more without waiting, in case the last advance was the one that finished the
    // work.
    return f.wait_for(0ms) == std::future_status::ready;
  }
};

// The promise never settles, so the engine keeps serving until it is told to stop.
constexpr const char* kServe = "globalThis.main = () => new Promise(() => {});\n";

// The generation number shows which path a start took: it stays the same when the running engine
// is kept, and it begins at 1 again when the old entry was removed before the new one went in.
TEST_F(Plugins, StartSamePortOtherPortAndStop) {
  plugin("a", kServe);
  const uint16_t p1 = free_port();
  ASSERT_TRUE(start(args("a", p1)).ok());
  EXPECT_TRUE(pq::running("a"));
  EXPECT_EQ(pq::bound_port("a"), p1);
  EXPECT_EQ(generation("a"), 1u);
  EXPECT_TRUE(start(args("a", p1)).ok());  // at once, no second engine
  EXPECT_EQ(generation("a"), 1u);
  EXPECT_NE(log_of("a").find("TMP: main called"), std::string::npos);

  const uint16_t p2 = free_port();
  ASSERT_TRUE(start(args("a", p2)).ok());
  EXPECT_EQ(generation("a"), 1u);  // the first was stopped (its entry removed) before
  EXPECT_EQ(pq::bound_port("a"), p2);
  // The stopped engine looks at its flag only when the clock ticks, so without this step the old
  // port would go on answering.
  clock->advance(pq::kStopTick);
  EXPECT_TRUE(eventually([&] { return get(p1, "/").status == 0; }));  // gone within one tick
  EXPECT_EQ(get(p2, "/").status, 200);

  // The second stop finds no entry and the last name never had one; both must pass quietly.
  pq::stop("a");
  pq::stop("a");
  pq::stop("never-there");
  EXPECT_FALSE(pq::running("a"));
  EXPECT_EQ(pq::bound_port("a"), std::nullopt);
}

TEST_F(Plugins, StartDuringABootReplacesTheEntry) {
  // The first engine spins at boot until the test lets it go, so its start times out; a
  // second start meanwhile replaces the entry, and the first one's expiry leaves it alone.
  plugin("twice", "while (!tvp.stateRead('go')) {}\nglobalThis.main = () => Promise.resolve('done');\n");
  const uint16_t p1 = free_port();
  // Uses pq::start and not the driving helper, so this call stays pending while the second start
  // goes through.
  auto first = std::async(std::launch::async, [&] { return pq::start(args("twice", p1)); });
  // Once this line is logged the first engine has its source in hand, so rewriting index.js below
  // changes only what the second engine loads.
  ASSERT_TRUE(eventually([&] { return log_of("twice").find("TMP: entering script eval") != std::string::npos; }));
  write_file(dir() / "plugins" / "twice" / "index.js", kServe);
  const uint16_t p2 = free_port();
  ASSERT_TRUE(start(args("twice", p2)).ok());
  // The entry was still in the registry when it was replaced, so the count goes on to 2. After a
  // stop it would have begun at 1 again.
  EXPECT_EQ(generation("twice"), 2u);
  // Steps of a whole second carry the first start past its boot limit in few rounds.
  ASSERT_TRUE(drive(first, 1000ms, 2000));
  auto r = first.get();
  // An unexpected success turns into an empty string, which fails the comparison without asking a
  // successful result for its error.
  EXPECT_EQ(r.ok() ? "" : r.error().message, "embedded runtime for 'twice' did not become healthy");
  EXPECT_TRUE(pq::running("twice"));
  EXPECT_EQ(pq::bound_port("twice"), p2);
  EXPECT_EQ(generation("twice"), 2u);
  // The replaced engine was never told to stop: it ends by itself once it may go on.
  write_file(dir() / "data" / "go", "1");
  // The script's stateRead('go') finds the file just written, so its loop ends and main resolves.
  // The checks after this show that the old engine's end leaves the new entry and its port alone.
  EXPECT_TRUE(eventually([&] { return log_of("twice").find("[twice] embedded runtime stopped") != std::string::npos; }));
  EXPECT_TRUE(pq::running("twice"));
  EXPECT_EQ(get(p2, "/").status, 200);
}

// A bound socket is enough to make the engine's own bind fail. The start must then report that the
// engine exited, and not wait for the health limit to run out.
TEST_F(Plugins, HeldPortExitsDuringBoot) {
  plugin("held", kServe);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // held, not listening
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  auto f = std::async(std::launch::async, [&] { return pq::start(args("held", port)); });
  ASSERT_TRUE(drive(f, pq::kProbeRetry));
  auto r = f.get();
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "embedded runtime for 'held' exited during boot");
  // Only the prefix is compared, as the text after the last colon comes from the system.
  EXPECT_NE(log_of("held").find("[held] runtime exited: bind 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos);
  EXPECT_FALSE(pq::running("held"));
}

TEST_F(Plugins, SpinningBootExpiresAndEnds) {
  // The entry never yields: the endpoint never answers, start gives up after 20 s of clock
  // and the expiry's stop flag ends the script through the interrupt handler.
  plugin("spin", "while (true) {}\n");
  const uint16_t port = free_port();
  auto f = std::async(std::launch::async, [&] { return pq::start(args("spin", port)); });
  // The entry is registered while the engine still boots. Until it is healthy, running is false
  // and there is no bound port, which the next two lines check.
  ASSERT_TRUE(eventually([&] { return generation("spin") == 1; }));
  EXPECT_FALSE(pq::running("spin"));
  EXPECT_EQ(pq::bound_port("spin"), std::nullopt);
  // The limit of 20 s is reached after about twenty of these one-second steps.
  ASSERT_TRUE(drive(f, 1000ms, 2000));
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "embedded runtime for 'spin' did not become healthy");
  EXPECT_EQ(generation("spin"), 1u);  // the entry stays, flag set
  EXPECT_FALSE(pq::running("spin"));
  // The plain polling helper would not do here: the interrupt is noticed only as the clock moves,
  // so each round advances one tick and then leaves the engine thread 10 ms to write its last
  // line.
  for (int i = 0; i < 400 && log_of("spin").find("embedded runtime stopped") == std::string::npos; ++i) {
    clock->advance(pq::kStopTick);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log_of("spin").find("[spin] embedded runtime stopped"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return get(port, "/").status == 0; }));
}

// The flag must end a main that never returns to the event loop. run_blocking is called directly,
// so the test holds the flag itself and the registry plays no part.
TEST_F(Plugins, SpinningMainStopsWithinATick) {
  plugin("busy", "globalThis.main = () => { while (true) {} };\n");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto in = inputs("busy", free_port(), flag);
  auto f = std::async(std::launch::async, [&] { return pq::run_blocking(in); });
  ASSERT_TRUE(eventually([&] { return log_of("busy").find("TMP: entry ok") != std::string::npos; }));
  // With the flag unset, the engine should still be spinning after 50 ms of real time.
  EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
  flag->store(true);
  // Three ticks at most are allowed here, against 400 by default, so a slow reaction to the flag
  // fails the test.
  ASSERT_TRUE(drive(f, pq::kStopTick, 3));
  // An end asked for through the flag counts as success, even though the script was cut off in the
  // middle of its loop.
  EXPECT_TRUE(f.get().ok());
  EXPECT_NE(log_of("busy").find("[busy] embedded runtime stopped"), std::string::npos);
}

TEST_F(Plugins, EntrySizeLimit) {
  // The text ends in a comment opener, so the filler letters after it are ignored by the engine.
  // That gives a valid script of an exact size: the limit itself must pass, and one byte more must
  // be refused.
  const std::string pad = "globalThis.main = () => Promise.resolve('x');//";
  plugin("fits", pad + std::string(pq::kMaxScriptBytes - pad.size(), 'a'));
  plugin("over", pad + std::string(pq::kMaxScriptBytes + 1 - pad.size(), 'a'));
  EXPECT_TRUE(pq::run_blocking(inputs("fits", free_port())).ok());
  auto r = pq::run_blocking(inputs("over", free_port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "entry script too large: " + (dir() / "plugins" / "over" / "index.js").string());
}

TEST_F(Plugins, MainContract) {
  // An entry counts only if it sets main on globalThis: a top-level function main does not become
  // a global, and assigning to an undeclared main throws. main must then return a promise, and
  // that promise must resolve to a string. Each breach has its own error text, except that
  // anything thrown or rejected gives the same generic message.
  struct Case {
    const char* entry;
    const char* result;  // "" for success
  } cases[] = {
      {"globalThis.main = () => Promise.resolve('done');", ""},
      {"globalThis.main = () => 1;", "plugin main: Error converting from js 'main()' into type 'promise'"},
      {"globalThis.main = async () => {};", "plugin main: Error converting from js 'undefined' into type 'string'"},
      {"globalThis.main = async () => 7;", "plugin main: Error converting from js 'int' into type 'string'"},
      {"function main() { return Promise.resolve('x'); }",
       "plugin main: Error converting from js 'globals' into type 'plugin must define main()'"},
      {"main = () => Promise.resolve('x');", "plugin main: Exception generated by QuickJS"},
      {"globalThis.main = () => Promise.reject(new Error('no'));", "plugin main: Exception generated by QuickJS"},
      {"globalThis.main = () => { throw 1; };", "plugin main: Exception generated by QuickJS"},
      {"export const x = 1;", "plugin main: Exception generated by QuickJS"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own directory, m0, m1 and so on, so that no log holds lines from another
    // case.
    const std::string name = "m" + std::to_string(n++);
    plugin(name, c.entry);
    auto r = pq::run_blocking(inputs(name, free_port()));
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.result) << c.entry;
    // The closing line is logged for failed runs as well as for clean ones.
    EXPECT_NE(log_of(name).find("[" + name + "] embedded runtime stopped"), std::string::npos) << c.entry;
  }
  // Through start, a settled main leaves no "runtime exited" line; a failed one does.
  plugin("ends", "globalThis.main = async () => { await tvp.__sleep(0); return 'bye'; };");
  plugin("fails", "globalThis.main = async () => { await tvp.__sleep(0); return 1; };");
  for (std::string name : {"ends", "fails"}) {
    // The result is dropped on purpose: main settles almost at once, so the probe may or may not
    // see a healthy engine first. Either outcome is allowed, and only the log and the registry are
    // checked.
    auto f = std::async(std::launch::async, [&] { return pq::start(args(name, free_port())); });
    ASSERT_TRUE(drive(f, pq::kProbeRetry));
    (void)f.get();
    ASSERT_TRUE(eventually([&] { return log_of(name).find("embedded runtime stopped") != std::string::npos; }));
  }
  // Nobody called stop here, so a main that settles must be enough for the plugin to count as no
  // longer running.
  EXPECT_TRUE(eventually([&] { return !pq::running("ends"); }));
  EXPECT_EQ(log_of("ends").find("runtime exited"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return log_of("fails").find("[fails] runtime exited: plugin main: Error converting from js 'int' into type 'string'") !=
           std::string::npos;
  }));
}

// Only files directly in lib with the exact ending ".js" and something before it are loaded, in
// byte order, which puts "A.js" before "a.js". A.js creates the array the others push to, so a
// wrong order fails, and each file that must be skipped would throw if it ran.
TEST_F(Plugins, LibrariesLoadInNameOrder) {
  plugin("libs", "globalThis.main = () => Promise.resolve(globalThis.order.join(','));",
         {{"b.js", "globalThis.order.push('b');"},
          {"a.js", "globalThis.order.push('a');"},
          {"A.js", "globalThis.order = ['A'];"},
          {"a.JS", "throw 1;"},
          {"x.mjs", "throw 1;"},
          {".js", "throw 1;"},
          {"sub/c.js", "throw 1;"}});
  auto list = pq::load_scripts(dir() / "plugins" / "libs", "lib");
  ASSERT_TRUE(list.ok());
  std::string names;
  for (auto& [f, s] : list.value()) names += f + ";";
  EXPECT_EQ(names, "A.js;a.js;b.js;");
  EXPECT_TRUE(pq::run_blocking(inputs("libs", free_port())).ok());
  EXPECT_NE(log_of("libs").find("TMP: libs ok"), std::string::npos);

  // A plugin without a lib directory has an empty list of scripts, not an error.
  EXPECT_TRUE(pq::load_scripts(dir() / "plugins" / "none", "lib").value().empty());
  // The size limit holds for a single library file too, and is inclusive: a file of exactly the
  // limit loads, one byte more fails the run.
  plugin("big", kServe, {{"z.js", std::string(pq::kMaxScriptBytes, ' ')}});
  EXPECT_TRUE(pq::load_scripts(dir() / "plugins" / "big", "lib").ok());
  plugin("bigger", kServe, {{"z.js", std::string(pq::kMaxScriptBytes + 1, ' ')}});
  auto r = pq::run_blocking(inputs("bigger", free_port()));
  EXPECT_EQ(r.ok() ? "" : r.error().message,
            "script too large: " + (dir() / "plugins" / "bigger" / "lib" / "z.js").string());

  plugin("broken", "globalThis.ran = 1;", {{"bad.js", "this is not javascript"}});
  r = pq::run_blocking(inputs("broken", free_port()));
  EXPECT_EQ(r.ok() ? "" : r.error().message, "plugin main: Exception generated by QuickJS");
  // The returned error is the generic one, so the log line is where the name of the failing
  // library can be found. The "libs ok" line must be absent, as loading did not complete.
  EXPECT_NE(log_of("broken").find("[broken] lib 'bad.js' failed: Exception generated by QuickJS"), std::string::npos);
  EXPECT_EQ(log_of("broken").find("TMP: libs ok"), std::string::npos);
}

// The prelude in a bare context with the host object.
class Prelude : public testing_support::DataDirTest {
 protected:
  // Declared before the context, so that it is destroyed after it: members go in reverse order,
  // and the context was created from this runtime.
  std::unique_ptr<js::Runtime> rt = js::Runtime::create().value();
  std::unique_ptr<js::Context> cx = js::Context::create(*rt).value();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // The order matters: the base class sets up the directory first, the bindings then put the host
  // object in place, and the prelude is evaluated on top of it.
  void SetUp() override {
    DataDirTest::SetUp();
    pq::BindingInputs in{dir() / "service.log", dir(), "tok", "http://127.0.0.1:1", "p", 1, clock};
    ASSERT_TRUE(pq::register_bindings(*cx, in).ok());
    ASSERT_TRUE(cx->eval(pq::prelude()).ok());
  }
  // Wraps the expression in an async function, so plain values and promises are handled alike, and
  // returns the result as JSON; a string therefore comes back in quotes. Failures are told apart
  // by prefix: THROW for an exception in the expression, EVAL when the wrapper can't be evaluated,
  // AWAIT when no text comes out. An undefined result has no JSON text, so such calls are paired
  // with a value, as in "(call, 0)".
  std::string eval(const std::string& expr) {
    auto p = cx->eval("(async () => { try { return JSON.stringify(await (" + expr +
                      ")); } catch (e) { return 'THROW ' + e.message; } })()");
    if (!p.ok()) return "EVAL " + p.error().message;
    auto t = cx->await_text(p.value());
    return t.ok() ? t.value() : "AWAIT " + t.error().message;
  }
};

TEST_F(Prelude, TimersIdsAndClear) {
  // Timeouts and intervals draw their ids from one counter that begins at 1.
  EXPECT_EQ(eval("[setTimeout(() => {}, 10), setInterval(() => {}, 10), setTimeout(() => {}, 10)]"), "[1,2,3]");
  // Clearing returns true only while the id is still pending, so the second clear of 2 gives
  // false.
  EXPECT_EQ(eval("[clearTimeout(2), clearTimeout(2), clearInterval(3)]"), "[true,false,true]");
  EXPECT_EQ(eval("(() => { try { setTimeout('x', 1); } catch (e) { return e.message; } })()"), "\"callback required\"");
  // The id is 4 because the rejected call above used none up and cleared ids are not given out
  // again.
  EXPECT_EQ(eval("setTimeout(() => {}, 0)"), "4");
  EXPECT_EQ(eval("typeof queueMicrotask"), "\"function\"");
  EXPECT_EQ(eval("Object.keys(console).join()"), "\"log,info,warn,error,debug\"");
}

TEST_F(Prelude, LongTimeoutFiresAtOneHour) {
  // The engine stays on this thread; the clock moves from another one.
  std::atomic<bool> done{false}, early{false};
  // eval below occupies this thread until the timer fires, so the clock has to be moved from
  // elsewhere.
  std::thread mover([&] {
    // Waits until the timer is really waiting on the clock. An advance made before that would not
    // count towards its delay.
    if (!eventually([&] { return clock->waiters() >= 1; })) return;
    clock->advance(3600000ms - 1ms);
    // Gives the engine real time to fire too soon; done would then be set already and early would
    // record it.
    std::this_thread::sleep_for(50ms);
    early = done.load();
    clock->advance(1ms);
  });
  // Two hours are asked for, 7200000 ms, but the timer is held to one hour: it must still be
  // pending at 3599999 ms and fire at 3600000 ms.
  EXPECT_EQ(eval("new Promise(r => setTimeout(() => r(1), 7200000))"), "1");
  done = true;
  mover.join();
  EXPECT_FALSE(early.load());
}

TEST_F(Prelude, Utf8AndConsole) {
  // Encoded text is a string with one character per byte: U+00E9 becomes 0xC3 0xA9, that is 195
  // and 169.
  EXPECT_EQ(eval("[...utf8Encode('é')].map(c => c.charCodeAt(0))"), "[195,169]");
  EXPECT_EQ(eval("utf8Decode('\\xc3\\xa9')"), "\"é\"");
  EXPECT_EQ(eval("utf8Decode('\\x00')"), "\"\"");
  // A byte that can't be part of valid UTF-8 decodes to the replacement character and does not
  // throw.
  EXPECT_EQ(eval("utf8Decode('\\xff') === '\\ufffd'"), "true");
  EXPECT_EQ(eval("utf8Decode('\\xf0\\x9f\\x98\\x80') === '\\u{1F600}'"), "true");
  // A lone surrogate is encoded as its own three bytes, 0xED 0xA0 0x80, and not replaced.
  EXPECT_EQ(eval("[...utf8Encode('\\ud800')].map(c => c.charCodeAt(0))"), "[237,160,128]");
  EXPECT_EQ(eval("utf8Decode(utf8Encode('a\\u{1F600}b'))"), "\"a😀b\"");
  EXPECT_EQ(eval("atob(btoa('\\xff\\x00a'))  === '\\xff\\x00a'"), "true");
  ASSERT_EQ(eval("(console.log('t', 1, {a: 2}, undefined), 0)"), "0");
  // Arguments are joined with single spaces and objects are written as JSON. undefined becomes an
  // empty string, which leaves the space before the newline.
  EXPECT_NE(read_file(dir() / "service.log").find("[plugin:log] t 1 {\"a\":2} \n"), std::string::npos);
}

// The first match wins, names are case-sensitive, and a plus sign stays a plus. Bytes that are not
// valid UTF-8 after decoding, as from "%FF", give an empty value, while the incomplete escape "%2"
// is kept as it stands.
TEST(QueryParam, Table) {
  struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"state=x%20y&state=z", "x y"}, {"state", ""}, {"STATE=a", ""}, {"state=a+b", "a+b"},
      {"state=%FF", ""},              {"state=", ""}, {"a=1&state=q&b", "q"}, {"", ""},
      {"state=%2", "%2"},
  };
  for (auto& c : cases) EXPECT_EQ(pq::query_param(c.query, "state"), c.want) << c.query;
}

// Only a whole number in the valid range sets the status; a string, 42, 1000, 201.0 and -201 all
// leave it at 200. The key is taken out of the body in every case. Removing it moves the last key
// into the gap, so a, __status, b, c comes out as a, c, b. Other JSON is written back in compact
// form, and text that isn't JSON passes unchanged.
TEST(ReplyText, StatusAndBody) {
  struct {
    const char* text;
    int status;
    const char* body;
  } cases[] = {
      {R"({"__status":201,"id":7})", 201, R"({"id":7})"},
      {R"({"__status":"201"})", 200, "{}"},
      {R"({"__status":42})", 200, "{}"},
      {R"({"__status":1000})", 200, "{}"},
      {R"({"__status":201.0})", 200, "{}"},
      {R"({"__status":-201})", 200, "{}"},
      {R"({"a":1,"__status":204,"b":2,"c":3})", 204, R"({"a":1,"c":3,"b":2})"},
      {"hello", 200, "hello"},
      {"[1, 2]", 200, "[1,2]"},
      {"  {\"x\" : 1} ", 200, R"({"x":1})"},
  };
  for (auto& c : cases) {
    auto [status, body] = pq::answer_from_text(c.text);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
  // A leading space before the brace is enough to make the answer plain text.
  EXPECT_EQ(pq::content_type_for("hello"), "text/plain; charset=utf-8");
  EXPECT_EQ(pq::content_type_for("[1]"), "application/json");
  EXPECT_EQ(pq::content_type_for(" {}"), "text/plain; charset=utf-8");
}

// The script reports on itself through its paths. hits counts every dispatch, and /hits subtracts
// its own. /object breaks the rule that an answer is a string, /hang never settles, and /later
// sleeps on the manual clock. /len gives the length in characters and whether a replacement
// character is among them.
constexpr const char* kEndpoint = R"JS(
globalThis.hits = 0;
globalThis.cbs = [];
globalThis.__tvCompleteCallback = (state, value) => { cbs.push([state, value]); };
globalThis.__tvDispatch = async (method, path, query, body) => {
  hits++;
  if (path === '/tools/echo') return JSON.stringify([method, path, query, body]);
  if (path === '/hits') return String(hits - 1);
  if (path === '/cbs') return JSON.stringify(cbs);
  if (path === '/status') return body;
  if (path === '/object') return {a: 1};
  if (path === '/hang') return new Promise(() => {});
  if (path === '/later') { await tvp.__sleep(1000); return 'first'; }
  if (path === '/len') return String(body.length) + ':' + (body.indexOf('\ufffd') >= 0);
  return 'hello';
};
globalThis.main = () => new Promise(() => {});
)JS";

// Boots the script above once per test on a fresh port and fails the setup if it does not become
// healthy.
class Endpoint : public Plugins {
 protected:
  uint16_t port = 0;
  void SetUp() override {
    Plugins::SetUp();
    plugin("ep", kEndpoint);
    port = free_port();
    ASSERT_TRUE(start(args("ep", port)).ok());
  }
  // Drops the status, so when nothing answers the comparison shows the transport error's text.
  std::string body(const std::string& target, std::string method = "GET", std::string b = "") {
    return get(port, target, {}, std::move(method), std::move(b)).body;
  }
};

TEST_F(Endpoint, DispatchAnswers) {
  // The root path is answered by the endpoint itself for each of these methods: the script would
  // have said "hello".
  for (std::string m : {"GET", "POST", "DELETE"}) {
    auto r = get(port, "/", {}, m);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"embedded":true})");
  }
  // The query reaches the script without its question mark, and a missing body arrives as an empty
  // string.
  EXPECT_EQ(body("/tools/echo?x=1"), R"(["GET","/tools/echo","x=1",""])");
  auto r = get(port, "/status", {}, "POST", R"({"__status":201,"id":7})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"id":7})");
  EXPECT_EQ(net::header_value(r.headers, "content-type"), "application/json");
  r = get(port, "/plain");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(net::header_value(r.headers, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(body("/status", "POST", "[1, 2]"), "[1,2]");
  // A dispatch that resolves to something other than a string becomes a 500 with the conversion
  // error in its JSON body.
  r = get(port, "/object");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"dispatch failed: Error converting from js 'object' into type 'string'"})");
  // The invalid byte becomes one replacement character, so the length is 3. The literal is split
  // because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(body("/len", "POST", "a\xff" "b"), "3:true");
  EXPECT_EQ(get(port, "/oauth/google/callback/").body, "hello");  // a trailing slash goes to the script

  // One byte over the limit is refused with 400. The full limit below must arrive whole, all
  // 16777216 characters of it.
  r = get(port, "/len", {}, "POST", std::string(pq::kMaxRequestBody + 1, 'x'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"read body: length limit exceeded"})");
  EXPECT_EQ(body("/len", "POST", std::string(pq::kMaxRequestBody, 'x')), "16777216:false");

  // Other sites' pages reach no script.
  const std::string before = body("/hits");
  EXPECT_EQ(get(port, "/tools/echo", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(get(port, "/tools/echo", {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(get(port, "/oauth/google/callback?state=s&code=c", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(get(port, "/tools/echo", {{"Origin", "http://localhost:3000"}}).status, 200);
  // If the first reading was 7, eight dispatches had run by then, the reading included. The
  // allowed echo is the ninth and this reading the tenth, which reports 9. A refused request that
  // reached the script would raise the number further.
  EXPECT_EQ(std::stoi(body("/hits")), std::stoi(before) + 2);  // only this one and the one allowed
}

TEST_F(Endpoint, CallbacksQueue) {
  // Each of the four queries gets the page, but only those with a state reach the script's
  // callback. When error is present, its value is passed on in place of the code.
  for (const char* q : {"?state=abc&code=xyz", "?state=abc&code=xyz&error=access_denied", "?code=nostate", ""}) {
    auto r = get(port, std::string("/oauth/google/callback") + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(net::header_value(r.headers, "content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>TolVane — Gmail sign-in</title>"), std::string::npos);
  }
  // Polled, because the page may be answered before the engine has run the queued callbacks.
  EXPECT_TRUE(eventually([&] { return body("/cbs") == R"([["abc","xyz"],["abc","access_denied"]])"; }));
}

TEST_F(Endpoint, RequestsRunOneAtATime) {
  auto first = std::async(std::launch::async, [&] { return body("/later"); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() >= 2; }));  // the stop watch and the sleep of /later
  auto second = std::async(std::launch::async, [&] { return body("/tools/echo"); });
  // The second request has to wait while the first one's promise is pending, although the engine
  // thread is only sleeping.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(get(port, "/").status, 200);  // the health route needs no engine
  // Ends the sleep in /later, which lets the first request answer and the second one run after it.
  clock->advance(1000ms);
  EXPECT_EQ(first.get(), "first");
  EXPECT_EQ(second.get(), R"(["GET","/tools/echo","",""])");

  // A promise that can never settle gets no answer: the request stays open, or ends without
  // one once the engine has let go of the forgotten promise; later requests still wait behind it.
  auto hung = std::async(std::launch::async, [&] { return get(port, "/hang"); });
  ASSERT_TRUE(eventually([&] { return body("/") == R"({"ok":true,"embedded":true})"; }));
  pq::stop("ep");
  clock->advance(pq::kStopTick);
  // Stopping the engine must release the open request without an HTTP answer, which get reports as
  // status 0. If it stayed open, this would hold until the request's own timeout.
  EXPECT_EQ(hung.get().status, 0);
}

}  // namespace

namespace {

// Ids returned by sockConnect begin at 1 in each engine and are used up only by connections that
// succeed.
TEST_F(Plugins, SocketIdsCountPerEngine) {
  plugin("socks", R"JS(
globalThis.__tvDispatch = async (method, path, query) =>
  String(JSON.parse(await tvp.sockConnect('127.0.0.1', Number(query), false, 5000)).id ?? 'failed');
globalThis.main = () => new Promise(() => {});
)JS");
  // Nothing ever accepts on this socket. The kernel completes connections for the listen backlog,
  // which is all that sockConnect needs to succeed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string open_port = std::to_string(ntohs(a.sin_port));
  const std::string dead_port = std::to_string(free_port());
  uint16_t port = free_port();
  ASSERT_TRUE(start(args("socks", port)).ok());
  EXPECT_EQ(get(port, "/c?" + open_port).body, "1");
  EXPECT_EQ(get(port, "/c?" + dead_port).body, "failed");  // a failed connect takes no id
  EXPECT_EQ(get(port, "/c?" + open_port).body, "2");
  // The port must differ: a start on the same port would keep the running engine and its counter.
  port = free_port();
  ASSERT_TRUE(start(args("socks", port)).ok());  // another port: a new engine
  EXPECT_EQ(get(port, "/c?" + open_port).body, "1");
  ::close(fd);
}

TEST_F(Plugins, WebSocketsFromScripts) {
  // Each path drives one host call. The query carries the id and the body carries the URL, port or
  // text. /two parks its first receive in a global, so that a later request can collect the
  // result.
  plugin("wsp", R"JS(
globalThis.__tvDispatch = async (method, path, query, body) => {
  const id = Number(query);
  if (path === '/connect') return await tvp.wsConnect(body, JSON.stringify({'X-Plugin': 'wsp', n: 1}), 5000);
  if (path === '/sock') return await tvp.sockConnect('127.0.0.1', Number(body), false, 5000);
  if (path === '/sockclose') { tvp.sockClose(id); return 'closed'; }
  if (path === '/send') return await tvp.wsSend(id, body);
  if (path === '/bytes') return await tvp.wsSend(id, '\xe9\xff');
  if (path === '/two') { globalThis.first = tvp.wsRecv(id, 5000); return await tvp.wsRecv(id, 5000); }
  if (path === '/first') return await globalThis.first;
  if (path === '/close') {
    const out = [await tvp.wsClose(id), await tvp.wsClose(id), await tvp.wsClose(99)];
    return JSON.stringify(out.map(v => typeof v)) + (await tvp.wsSend(id, 'x'));
  }
  if (path === '/bad') { try { tvp.wsRecv('1', 5); return 'no throw'; } catch (e) { return e.message; } }
  return 'unknown';
};
globalThis.main = () => new Promise(() => {});
)JS");
  fake_ws::FakeWebSocketServer server({});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = free_port();
  ASSERT_TRUE(start(args("wsp", port)).ok());
  // Only the body matters here, since the script returns the host calls' JSON answers as they are.
  auto post = [&](const std::string& target, const std::string& b = "") { return get(port, target, {}, "POST", b).body; };

  EXPECT_EQ(post("/connect", server.url()), R"({"ok":true,"id":1})");
  EXPECT_EQ(post("/sock", std::to_string(ntohs(a.sin_port))), R"({"ok":true,"id":1})");  // its own numbers
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system.
  EXPECT_EQ(post("/connect", "ws://127.0.0.1:" + std::to_string(free_port()) + "/").rfind(R"({"ok":false,"error":"ws connect: )", 0), 0u);
  // The id is 2, so the failed connect before it used none up.
  EXPECT_EQ(post("/connect", server.url()), R"({"ok":true,"id":2})");
  ASSERT_TRUE(server.wait_handshakes(2));
  EXPECT_NE(server.handshakes()[0].find("X-Plugin: wsp\r\n"), std::string::npos);

  // Closing socket 1 leaves WebSocket 1 open; a byte string goes out as UTF-8.
  EXPECT_EQ(post("/sockclose?1"), "closed");
  EXPECT_EQ(post("/send?1", "still"), R"({"ok":true})");
  EXPECT_EQ(post("/bytes?1"), R"({"ok":true})");
  ASSERT_TRUE(server.wait_received(2));
  // The script sent '\xe9\xff', two characters of one byte each. Each goes out as two UTF-8 bytes,
  // C3 A9 and C3 BF.
  EXPECT_EQ(server.received(), (std::vector<std::string>{"still", "\xc3\xa9\xc3\xbf"}));

  // The receive parked by /two is still pending, so a second one on the same id is refused at
  // once. The refusal must not disturb the first, which gets the message sent next.
  EXPECT_EQ(post("/two?2"), R"({"ok":false,"error":"recv already in flight"})");
  server.send({fake_ws::Frame::text("m")});
  EXPECT_EQ(post("/first"), R"({"ok":true,"kind":"text","data":"m"})");
  // Closing gives undefined for an open id, for one already closed and for one that never existed.
  // A send after the close finds the id gone.
  EXPECT_EQ(post("/close?2"), R"(["undefined","undefined","undefined"]{"ok":false,"error":"unknown websocket id"})");
  // An id of the wrong type throws inside the script at the call itself, and does not come back as
  // an error answer.
  EXPECT_EQ(post("/bad").rfind("Error converting from js 'string' into type ", 0), 0u) << post("/bad");
  ::close(fd);
}

// The sign-in page as a browser shows it: the plugin's status answers reach the page, and the
// address and error it shows are text, never markup.
TEST_F(Plugins, SignInPageInChromium) {
  // The browser is optional on a test machine, so its absence skips the test and does not fail it.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // The status path says "not ready" until the callback has stored the state. It decodes the state
  // from its raw query, so "s%201" matches the "s 1" that the callback received. The address and
  // the error contain markup on purpose.
  plugin("mail", R"JS(
globalThis.done = {};
globalThis.seen = [];
globalThis.__tvCompleteCallback = (state, value) => { done[state] = value; };
globalThis.__tvDispatch = async (method, path, query) => {
  if (path === '/seen') return JSON.stringify(seen);
  if (path !== '/oauth/google/status') return 'nothing here';
  seen.push(query);
  const state = decodeURIComponent((query.match(/(?:^|&)state=([^&]*)/) || [])[1] || '');
  if (!(state in done)) return JSON.stringify({ready: false});
  if (done[state] === 'access_denied') return JSON.stringify({ready: false, error: '<i>denied</i> by you'});
  return JSON.stringify({ready: true, address: '<b>ana@example.com</b>'});
};
globalThis.main = () => new Promise(() => {});
)JS");
  const uint16_t port = free_port();
  ASSERT_TRUE(start(args("mail", port)).ok());
  int runs = 0;
  // Loads the callback page in a headless browser and returns the DOM as text once the page's
  // scripts have run. The virtual time budget lets their timers pass quickly, and each run has its
  // own profile directory so that no state carries over.
  auto page = [&](const std::string& query) {
    core::process::Options o;
    o.argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + (dir() / ("chrome-" + std::to_string(++runs))).string(),
              "--virtual-time-budget=20000", "--dump-dom",
              "http://127.0.0.1:" + std::to_string(port) + "/oauth/google/callback?" + query};
    core::process::RunLimits limits;
    limits.timeout = std::chrono::milliseconds(90000 * kTimeScale);
    auto r = core::process::run(o, limits);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value().out : std::string();
  };
  const std::string ok = page("state=s%201&code=c1");
  EXPECT_NE(ok.find(R"(<div id="mark" class="mark ok">✓</div>)"), std::string::npos) << ok;
  EXPECT_NE(ok.find(R"(<h1 id="title">Signed in to Google</h1>)"), std::string::npos) << ok;
  // The outer bold tags belong to the page. The ones inside the address must come out as entities,
  // which shows it was inserted as text.
  EXPECT_NE(ok.find("Gmail connected for <b>&lt;b&gt;ana@example.com&lt;/b&gt;</b>.<br>You can close this tab and "
                    "return to TolVane."),
            std::string::npos)
      << ok;
  // With an error in the query the callback stores "access_denied", so the status answer carries
  // the script's error text, and the page must show it as text.
  const std::string failed = page("state=s2&code=c2&error=access_denied");
  EXPECT_NE(failed.find(R"(<div id="mark" class="mark fail">✕</div>)"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(<h1 id="title">Gmail sign-in failed</h1>)"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(<p id="msg">&lt;i&gt;denied&lt;/i&gt; by you</p>)"), std::string::npos) << failed;
  const std::string seen = get(port, "/seen").body;
  // The page passes the state on still percent-encoded and adds browser=1, as the script saw it in
  // its raw query.
  EXPECT_NE(seen.find("\"state=s%201&browser=1\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"state=s2&browser=1\""), std::string::npos) << seen;
}

}  // namespace
