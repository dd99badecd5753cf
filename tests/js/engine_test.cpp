// The engine layer: strict global scripts, the one exception text, the strict argument
// binder, host-resolved promises settled from other threads, byte strings.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "js/engine.hpp"

namespace {

// The context is created from the runtime, so the member order matters: members are destroyed in
// reverse, which ends the context while its runtime still exists.
struct Fixture {
  std::unique_ptr<js::Runtime> rt = js::Runtime::create().value();
  std::unique_ptr<js::Context> cx = js::Context::create(*rt).value();
};

// A script that fails to evaluate and a promise that fails or never settles come back through the
// same Result. The script's last value must be a promise for text, which is why the tests wrap
// plain values in Promise.resolve.
core::Result<std::string> run(js::Context& cx, const std::string& script) {
  auto v = cx.eval(script);
  if (!v.ok()) return v.error();
  return cx.await_text(v.value());
}

// Errors at compile time, at run time and from a rejected promise read as one fixed text, so the
// script's own message is not passed on. The import row fails because a global script is not a
// module.
TEST(JsEngine, ScriptsAreStrictAndFailuresReadOneText) {
  Fixture f;
  EXPECT_EQ(run(*f.cx, "Promise.resolve(String(1 + 1))").value(), "2");
  // Strict mode: assigning an undeclared name throws.
  for (const char* bad : {"undeclared = 1", "syntax error here (", "throw new Error('x')",
                          "import x from 'y'", "Promise.reject(new Error('no'))"}) {
    auto r = run(*f.cx, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, js::kException) << bad;
  }
  // The explicit length of 5 carries the NUL into the string; without it the text would end after
  // "1;" and be a valid script.
  EXPECT_FALSE(f.cx->eval(std::string("1;\0 2", 5)).ok());
  EXPECT_EQ(f.cx->eval(std::string("1;\0 2", 5)).error().message, "script text holds a NUL character");
  EXPECT_EQ(run(*f.cx, "42").error().message, "the script's result is not a promise");
  EXPECT_EQ(run(*f.cx, "new Promise(() => {})").error().message, "the script's promise never settled");
  EXPECT_EQ(run(*f.cx, "Promise.resolve(5)").error().message, "the script's promise did not yield text");
}

// Arguments are checked by type and not coerced as JavaScript would: 1 is no string and '5' is no
// number. A fraction is cut off, so 7.9 arrives as 7, and a missing argument is seen as undefined.
TEST(JsEngine, BinderConvertsStrictly) {
  Fixture f;
  auto tv = f.cx->object();
  std::string seen;
  ASSERT_TRUE(f.cx->set_function(tv, "s", [&](js::Context& cx, const js::Args& a) -> core::Result<js::Value> {
    // On a failed conversion TV_TRY returns from the callback at once, and that error reaches the
    // script as an exception with the same message.
    seen = TV_TRY(a.string(0));
    return cx.undefined();
  }).ok());
  ASSERT_TRUE(f.cx->set_function(tv, "n", [&](js::Context& cx, const js::Args& a) -> core::Result<js::Value> {
    seen = std::to_string(TV_TRY(a.u64(0)));
    return cx.undefined();
  }).ok());
  ASSERT_TRUE(f.cx->set_function(tv, "b", [&](js::Context& cx, const js::Args& a) -> core::Result<js::Value> {
    seen = TV_TRY(a.boolean(0)) ? "yes" : "no";
    return cx.undefined();
  }).ok());
  ASSERT_TRUE(f.cx->set_global("h", tv).ok());
  struct Case { const char* call; const char* want; };
  for (auto c : std::vector<Case>{
           {"h.s('é')", "é"},
           {"h.s(1)", "Error converting from js 'int' into type 'String'"},
           {"h.s()", "Error converting from js 'undefined' into type 'String'"},
           {"h.n(7.9)", "7"},
           {"h.n(2**53)", "9007199254740992"},
           {"h.n(-1)", "Error converting from js 'int' into type 'u64'"},
           {"h.n('5')", "Error converting from js 'string' into type 'u64'"},
           {"h.b(true)", "yes"},
           {"h.b(1)", "Error converting from js 'int' into type 'bool'"},
       }) {
    // Clearing it keeps a value stored by the previous row from being taken for this row's.
    seen.clear();
    // The async wrapper supplies the promise that run needs and turns a thrown error into its
    // message, which run could not otherwise show.
    auto r = run(*f.cx, std::string("(async () => { try { ") + c.call +
                            "; return 'ok'; } catch (e) { return e.message; } })()");
    ASSERT_TRUE(r.ok()) << c.call;
    EXPECT_EQ(r.value() == "ok" ? seen : r.value(), c.want) << c.call;
  }
  // Functions keep the order they were added in.
  EXPECT_EQ(run(*f.cx, "Promise.resolve(Object.keys(h).join())").value(), "s,n,b");
}

// Installs h.later(text, ms): a promise a worker thread resolves with `text` after `ms`.
void install_later(js::Context& context) {
  auto tv = context.object();
  ASSERT_TRUE(context.set_function(tv, "later", [](js::Context& cx, const js::Args& a) -> core::Result<js::Value> {
    std::string text = TV_TRY(a.string(0));
    uint64_t ms = TV_TRY(a.u64(1));
    // The promise goes back to the script while the worker keeps only its id. The worker never
    // touches the context: it returns a function that receives the context and settles the promise
    // there.
    auto p = cx.new_promise();
    cx.spawn([text, ms, id = p.id](std::stop_token stop) -> std::function<void(js::Context&)> {
      // Sleeps `ms`, or less when the context asks its work to stop.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The constant false keeps a spurious wakeup from ending the wait, so only the timeout or a
      // stop request does. Either way the settling function is returned.
      cv.wait_for(lk, stop, std::chrono::milliseconds(ms), [] { return false; });
      return [text, id](js::Context& c) { c.resolve(id, text); };
    });
    return p.promise;
  }).ok());
  ASSERT_TRUE(context.set_global("h", tv).ok());
}

// The call for 'a' starts first but takes longer, so "b,a" shows that promises settle in the order
// the workers finish.
TEST(JsEngine, PromisesSettledFromOtherThreadsInterleaveWithJobs) {
  Fixture f;
  install_later(*f.cx);
  auto r = run(*f.cx,
               "(async () => { const order = []; await Promise.all(["
               "h.later('a', 30).then(v => order.push(v)),"
               "h.later('b', 1).then(v => order.push(v))]);"
               "return order.join(); })()");
  EXPECT_EQ(r.value(), "b,a");
}

TEST(JsEngine, ByteStringsRoundTrip) {
  Fixture f;
  std::string all;
  // Covers the NUL byte and the upper half, which would be altered if the bytes were treated as C
  // strings or UTF-8.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto v = f.cx->bytes(all);
  EXPECT_EQ(f.cx->to_bytes(v).value(), all);
  // A character above U+00FF keeps its low 8 bits.
  auto wide = f.cx->eval("'\\u0141A'").value();
  EXPECT_EQ(f.cx->to_bytes(wide).value(), std::string("\x41\x41"));
}

TEST(JsEngine, MemoryLimitEndsARunawayScript) {
  // 8 << 20 is 8 MiB. The loop keeps its strings of over 1000 characters reachable from the array,
  // so collection cannot free them and the limit is bound to be hit.
  auto rt = js::Runtime::create(8 << 20).value();
  auto cx = js::Context::create(*rt).value();
  auto r = run(*cx, "(async () => { const a = []; for (;;) a.push('x'.repeat(1000) + a.length); })()");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, js::kException);
}

TEST(JsEngine, ARunPastItsBusyTimeOrStoppedIsInterruptedAndTheRuntimeGoesOn) {
  using namespace std::chrono_literals;
  // A busy time of zero sets no time bound: those rows end only through the stop request. The row
  // with two 200 ms waits lasts well beyond its 150 ms and must still succeed.
  struct Case {
    const char* script;
    std::chrono::milliseconds busy;
    std::chrono::milliseconds stop_after;  // zero: nobody stops it
    js::Interrupt want;
  };
  for (const auto& c : std::vector<Case>{
           // An endless loop, also one that tries to catch what ends it, and an endless chain
           // of jobs.
           {"for (;;) {}", 150ms, 0ms, js::Interrupt::TimedOut},
           {"(async () => { try { for (;;) {} } catch (e) { return 'caught'; } })()", 150ms, 0ms,
            js::Interrupt::TimedOut},
           {"(async () => { for (;;) await null; })()", 150ms, 0ms, js::Interrupt::TimedOut},
           // Waiting for host work does not count as running time...
           {"(async () => (await h.later('a', 200)) + (await h.later('b', 200)))()", 150ms, 0ms,
            js::Interrupt::None},
           // ...but a stop ends a run while it runs and while it waits.
           {"for (;;) {}", 0ms, 50ms, js::Interrupt::Stopped},
           {"h.later('never', 60000)", 0ms, 50ms, js::Interrupt::Stopped},
       }) {
    Fixture f;
    install_later(*f.cx);
    std::stop_source stop;
    f.rt->limit({c.busy, stop.get_token()});
    // Declared after the stop source it refers to, so it is destroyed and joined first at the end
    // of the round.
    std::jthread stopper;
    if (c.stop_after.count() > 0)
      stopper = std::jthread([&, after = c.stop_after] {
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(*f.cx, c.script);
    // Far below the 60 seconds that the 'never' row asks for, so passing proves that the stop cut
    // the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.script;
    EXPECT_EQ(f.rt->interrupted(), c.want) << c.script;
    if (c.want == js::Interrupt::None) {
      ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().message;
      EXPECT_EQ(r.value(), "ab") << c.script;
    } else {
      // Had the script been able to catch the interruption, its promise would have yielded
      // 'caught' and the run would count as a success.
      EXPECT_FALSE(r.ok()) << c.script;
    }
    // A fresh bound lets the same runtime run scripts again.
    f.rt->limit({});
    auto again = run(*f.cx, "Promise.resolve('again')");
    ASSERT_TRUE(again.ok()) << c.script << ": " << again.error().message;
    EXPECT_EQ(again.value(), "again") << c.script;
  }
}

}  // namespace
