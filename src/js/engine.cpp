/*
 * Runs scripts in QuickJS behind owning C++ types, with limits on memory and running time. A
 * Runtime holds the allocator state and the Guard that the interrupt handler consults; a Context
 * evaluates text, exposes host functions and drives promises; a Value owns one engine reference.
 * Work started with spawn runs on its own thread and posts a completion, which pump or await_text
 * later runs on the script thread, between the engine's queued jobs. Engine calls belong to that
 * thread, and only the completion queue, its counter and the wake callback are shared under the
 * mutex. Values must be released before their context, and contexts before their runtime.
 */
#include "js/engine.hpp"

#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "js/raw.hpp"

namespace js {

namespace {

// The class of the objects that carry a host function; its id is taken once per process
// (the engine's id counter is not thread-safe) and the class is added to each runtime.
JSClassID host_class_id() {
  static JSClassID id = [] {
    JSClassID v = 0;
    JS_NewClassID(&v);
    return v;
  }();
  return id;
}

// The holder object owns its HostFn, so the function is deleted when the engine drops the last
// reference to the holder.
void host_finalizer(JSRuntime*, JSValue val) {
  delete static_cast<HostFn*>(JS_GetOpaque(val, host_class_id()));
}

// Taking the exception also clears it from the context, so the next engine call starts without one
// pending. Callers get the fixed text kException, not the script's own message.
core::Error exception_error(JSContext* ctx) {
  JS_FreeValue(ctx, JS_GetException(ctx));
  return core::Error{std::string(kException)};
}

std::string js_type_name(JSContext* ctx, JSValueConst v) {
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (JS_IsBool(v)) return "bool";
  if (JS_IsString(v)) return "string";
  if (JS_IsNumber(v)) {
    // The engine stores numbers either as tagged integers or as doubles, so 5.5 is reported as
    // "float" and a value tagged as integer as "int".
    if (JS_VALUE_GET_TAG(v) == JS_TAG_INT) return "int";
    return "float";
  }
  if (JS_IsBigInt(ctx, v)) return "bigint";
  if (JS_IsSymbol(v)) return "symbol";
  // Functions and arrays are objects too, so both tests must come before the one for objects.
  if (JS_IsFunction(ctx, v)) return "function";
  if (JS_IsArray(ctx, v)) return "array";
  if (JS_IsObject(v)) return "object";
  return "value";
}

core::Error convert_error(JSContext* ctx, JSValueConst v, std::string_view into) {
  return core::Error{conversion_text(js_type_name(ctx, v), into)};
}

// UTF-8 as the engine writes it (lone surrogates as three-byte sequences) to code points.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1f; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0f; n = 3; }
    else { cp = c & 0x07; n = 4; }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    // The bound on i + k keeps a sequence cut off at the end from reading past the text.
    for (size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += n;
    f(cp);
  }
}

// Entry point for the host functions made by set_function. data[0] is the holder with the HostFn,
// and the context's opaque pointer leads back to the Context. A failed result becomes a TypeError
// in the script.
JSValue call_host(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  auto* fn = static_cast<HostFn*>(JS_GetOpaque(data[0], host_class_id()));
  auto* cx = static_cast<Context*>(JS_GetContextOpaque(ctx));
  if (!fn || !cx) return JS_ThrowInternalError(ctx, "host function is gone");
  core::Result<Value> r = (*fn)(*cx, Args(*cx, argc, argv));
  // The message is passed as an argument, not as the format, so a percent sign in it is printed as
  // it is.
  if (!r.ok()) return JS_ThrowTypeError(ctx, "%s", r.error().message.c_str());
  Value v = std::move(r.value());
  if (v.empty()) return JS_UNDEFINED;
  // The engine takes over the returned reference while v drops its own at the end of the scope,
  // hence the extra one.
  return JS_DupValue(ctx, raw::get(v));
}

// The engine's allocator with its limit, noting when the limit refused an allocation. Once
// it has, a little more is allowed: the engine builds its out-of-memory error (and the
// error's backtrace) with further allocations, which must not fail in turn.
constexpr size_t kMallocOverhead = 8;
constexpr size_t kOutOfMemorySlack = 1u << 20;

size_t current_limit(const JSMallocState* s) {
  const bool refused = *static_cast<const bool*>(s->opaque);
  // A limit near SIZE_MAX, as when none is set, is returned unchanged because adding the slack
  // would wrap around to a tiny limit.
  if (!refused || s->malloc_limit > SIZE_MAX - kOutOfMemorySlack) return s->malloc_limit;
  return s->malloc_limit + kOutOfMemorySlack;
}

void* limited_malloc(JSMallocState* s, size_t size) {
  if (s->malloc_size + size > current_limit(s)) {
    *static_cast<bool*>(s->opaque) = true;
    return nullptr;
  }
  void* p = std::malloc(size);
  if (!p) return nullptr;
  s->malloc_count++;
  // The block's usable size is charged, not the requested one, because limited_free can only ask
  // for the usable size and must subtract exactly what was added.
  s->malloc_size += malloc_usable_size(p) + kMallocOverhead;
  return p;
}

void limited_free(JSMallocState* s, void* p) {
  if (!p) return;
  s->malloc_count--;
  s->malloc_size -= malloc_usable_size(p) + kMallocOverhead;
  std::free(p);
}

void* limited_realloc(JSMallocState* s, void* p, size_t size) {
  if (!p) return size ? limited_malloc(s, size) : nullptr;
  size_t old = malloc_usable_size(p);
  if (size == 0) {
    limited_free(s, p);
    return nullptr;
  }
  // Only the growth counts against the limit. On refusal the old block stays valid and charged, as
  // realloc's contract demands.
  if (s->malloc_size + size - old > current_limit(s)) {
    *static_cast<bool*>(s->opaque) = true;
    return nullptr;
  }
  void* q = std::realloc(p, size);
  if (!q) return nullptr;
  // When the block shrinks, the unsigned difference wraps and the addition wraps back: going from
  // 64 to 32 usable bytes lowers the total by 32. The block count and overhead do not change.
  s->malloc_size += malloc_usable_size(q) - old;
  return q;
}

size_t usable_size(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

const JSMallocFunctions kLimitedMalloc = {limited_malloc, limited_free, limited_realloc, usable_size};

}  // namespace

std::string conversion_text(std::string_view from, std::string_view into) {
  return "Error converting from js '" + std::string(from) + "' into type '" + std::string(into) + "'";
}

// ---- Value

Value Value::adopt(JSContext* ctx, const uint64_t bits[2]) {
  // Takes over a reference the caller already owns, so the count is not raised; the destructor
  // gives it back.
  Value v;
  v.ctx_ = ctx;
  v.bits_[0] = bits[0];
  v.bits_[1] = bits[1];
  return v;
}

void Value::release() {
  // A null ctx_ marks an empty or moved-from value, which owns no reference.
  if (ctx_) JS_FreeValue(ctx_, raw::get(*this));
  ctx_ = nullptr;
}

Value::~Value() { release(); }

Value::Value(const Value& o) : ctx_(o.ctx_) {
  bits_[0] = o.bits_[0];
  bits_[1] = o.bits_[1];
  if (ctx_) JS_DupValue(ctx_, raw::get(*this));
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The new reference is taken before the old one is released, which matters when both values
    // refer to the same object.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value::Value(Value&& o) noexcept : ctx_(o.ctx_) {
  bits_[0] = o.bits_[0];
  bits_[1] = o.bits_[1];
  o.ctx_ = nullptr;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = o.ctx_;
    bits_[0] = o.bits_[0];
    bits_[1] = o.bits_[1];
    o.ctx_ = nullptr;
  }
  return *this;
}

// ---- Args

Value Args::at(size_t i) const {
  if (i >= size()) return cx_.undefined();
  // The result has its own reference, so it may outlive the call whose argument array it came
  // from.
  return raw::dup(cx_.raw(), static_cast<const JSValueConst*>(argv_)[i]);
}

core::Result<std::string> Args::string(size_t i) const {
  // A missing argument reads as undefined and so fails with a conversion error naming that type.
  // Nothing is coerced: a number is refused here too.
  JSValueConst v = i < size() ? static_cast<const JSValueConst*>(argv_)[i] : JS_UNDEFINED;
  if (!JS_IsString(v)) return convert_error(cx_.raw(), v, "String");
  return cx_.to_string(raw::dup(cx_.raw(), v));
}

core::Result<std::string> Args::bytes(size_t i) const {
  JSValueConst v = i < size() ? static_cast<const JSValueConst*>(argv_)[i] : JS_UNDEFINED;
  if (!JS_IsString(v)) return convert_error(cx_.raw(), v, "String");
  return cx_.to_bytes(raw::dup(cx_.raw(), v));
}

core::Result<uint64_t> Args::u64(size_t i) const {
  JSValueConst v = i < size() ? static_cast<const JSValueConst*>(argv_)[i] : JS_UNDEFINED;
  if (!JS_IsNumber(v)) return convert_error(cx_.raw(), v, "u64");
  double d = 0;
  JS_ToFloat64(cx_.raw(), &d, v);
  // The negated comparison also catches NaN. The upper bound is 2^64 itself, since the largest
  // uint64_t has no exact double and casting a value of 2^64 or more is undefined.
  if (!(d >= 0.0) || d >= 18446744073709551616.0) return convert_error(cx_.raw(), v, "u64");
  return static_cast<uint64_t>(std::trunc(d));
}

core::Result<uint16_t> Args::u16(size_t i) const {
  JSValueConst v = i < size() ? static_cast<const JSValueConst*>(argv_)[i] : JS_UNDEFINED;
  if (!JS_IsNumber(v)) return convert_error(cx_.raw(), v, "u16");
  double d = 0;
  JS_ToFloat64(cx_.raw(), &d, v);
  // The range is tested before truncation: 65535.9 becomes 65535, while 65536 and -0.5 are
  // refused.
  if (!(d >= 0.0) || d >= 65536.0) return convert_error(cx_.raw(), v, "u16");
  return static_cast<uint16_t>(std::trunc(d));
}

core::Result<uint32_t> Args::u32(size_t i) const {
  JSValueConst v = i < size() ? static_cast<const JSValueConst*>(argv_)[i] : JS_UNDEFINED;
  if (!JS_IsNumber(v)) return convert_error(cx_.raw(), v, "u32");
  double d = 0;
  JS_ToFloat64(cx_.raw(), &d, v);
  if (!(d >= 0.0) || d >= 4294967296.0) return convert_error(cx_.raw(), v, "u32");
  return static_cast<uint32_t>(std::trunc(d));
}

core::Result<bool> Args::boolean(size_t i) const {
  JSValueConst v = i < size() ? static_cast<const JSValueConst*>(argv_)[i] : JS_UNDEFINED;
  if (!JS_IsBool(v)) return convert_error(cx_.raw(), v, "bool");
  return JS_ToBool(cx_.raw(), v) != 0;
}

// ---- Runtime

// Read by the interrupt handler and by the waits of the runtime's contexts, all on the
// script thread.
struct Runtime::Guard {
  using clock = std::chrono::steady_clock;
  // False until Runtime::limit is called; until then check neither looks at the clock nor at the
  // stop token.
  bool limited = false;
  // Zero means no time limit; the stop token still applies.
  std::chrono::milliseconds busy{0};
  std::stop_token stop;
  clock::time_point start{};
  // Time spent blocked on host work, added up by run_one_completion and left out of the running
  // time.
  clock::duration waited{};
  Interrupt why = Interrupt::None;
  const bool* out_of_memory = nullptr;

  // Whether the running script must stop now.
  bool check() {
    // The reason is latched: once set, each later check answers true until Runtime::limit clears
    // it.
    if (why != Interrupt::None) return true;
    if (!limited) return false;
    // With busy at 100 ms, 250 ms elapsed and 180 ms waited, the script has run for 70 ms and may
    // go on.
    if (stop.stop_requested()) why = Interrupt::Stopped;
    else if (busy.count() > 0 && clock::now() - start - waited > busy) why = Interrupt::TimedOut;
    return why != Interrupt::None;
  }
};

namespace {
// A script that ran out of memory is stopped as well: it may not go on with what it caught.
int interrupt_handler(JSRuntime*, void* opaque) {
  auto* g = static_cast<Runtime::Guard*>(opaque);
  // A nonzero answer makes the engine raise an error that script code cannot catch. The memory
  // flag is tested separately, so it works without limit having been called.
  return g->check() || (g->out_of_memory && *g->out_of_memory) ? 1 : 0;
}
}  // namespace

Runtime::Runtime(JSRuntime* rt, std::unique_ptr<bool> oom)
    : rt_(rt), out_of_memory_(std::move(oom)), guard_(std::make_unique<Guard>()) {
  guard_->out_of_memory = out_of_memory_.get();
  // The engine keeps this raw pointer, so the Guard lives on the heap, where its address stays the
  // same for the life of the Runtime.
  JS_SetInterruptHandler(rt_, interrupt_handler, guard_.get());
}

// Starts a fresh budget for the next run: the clock, the waiting time and the latched reason are
// reset. The out-of-memory flag is not, so a runtime that has hit its memory limit keeps stopping
// scripts.
void Runtime::limit(RunLimits limits) {
  guard_->limited = true;
  guard_->busy = limits.busy;
  guard_->stop = std::move(limits.stop);
  guard_->start = Guard::clock::now();
  guard_->waited = {};
  guard_->why = Interrupt::None;
}

Interrupt Runtime::interrupted() const { return guard_->why; }

core::Result<std::unique_ptr<Runtime>> Runtime::create(size_t memory_limit) {
  auto oom = std::make_unique<bool>(false);
  // The allocator reaches the flag through this pointer from the first allocation on. Moving the
  // unique_ptr into the Runtime later does not change the address.
  JSRuntime* rt = JS_NewRuntime2(&kLimitedMalloc, oom.get());
  if (!rt) return core::Error{"the engine could not make a runtime"};
  // Zero leaves the memory unlimited.
  if (memory_limit) JS_SetMemoryLimit(rt, memory_limit);
  JSClassDef def{};
  def.class_name = "HostFunction";
  def.finalizer = host_finalizer;
  if (JS_NewClass(rt, host_class_id(), &def) < 0) {
    JS_FreeRuntime(rt);
    return core::Error{"the engine could not register the host function class"};
  }
  return std::unique_ptr<Runtime>(new Runtime(rt, std::move(oom)));
}

// The allocator still reads the flag while the runtime is freed, which holds because members are
// destroyed only after this body.
Runtime::~Runtime() { JS_FreeRuntime(rt_); }

// ---- Context

core::Result<std::unique_ptr<Context>> Context::create(Runtime& rt) {
  JSContext* ctx = JS_NewContext(rt.raw());
  if (!ctx) return core::Error{"the engine could not make a context"};
  std::unique_ptr<Context> cx(new Context(ctx, rt.guard_.get()));
  // call_host finds the Context through this pointer.
  JS_SetContextOpaque(ctx, cx.get());
  return cx;
}

Context::~Context() {
  // Work still running hands back completions nobody runs; wait for it before the
  // context goes.
  workers_.clear();
  // Completions and pending resolvers can hold Values, which need a live context to release their
  // references.
  completions_.clear();
  pending_.clear();
  JS_FreeContext(ctx_);
}

core::Result<Value> Context::eval(std::string_view text) {
  // The text is handed over as a terminated buffer, so an inner NUL is refused up front.
  if (text.find('\0') != std::string_view::npos)
    return core::Error{"script text holds a NUL character"};
  std::string owned(text);  // the engine wants a terminated buffer
  JSValue v = JS_Eval(ctx_, owned.c_str(), owned.size(), "eval_script",
                      JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(v)) return exception_error(ctx_);
  return raw::take(ctx_, v);
}

Value Context::undefined() { return raw::take(ctx_, JS_UNDEFINED); }

Value Context::string(std::string_view utf8) {
  return raw::take(ctx_, JS_NewStringLen(ctx_, utf8.data(), utf8.size()));
}

Value Context::boolean(bool v) { return raw::take(ctx_, JS_NewBool(ctx_, v)); }

Value Context::number(double v) {
  return raw::take(ctx_, JS_NewFloat64(ctx_, v));
}

// Maps each byte to the code point of the same number, so binary data survives as a script string:
// 0xE9 is written as C3 A9. Context::to_bytes is the reverse.
Value Context::bytes(std::string_view bytes) {
  std::string utf8;
  utf8.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xc0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return string(utf8);
}

Value Context::object() { return raw::take(ctx_, JS_NewObject(ctx_)); }

core::Result<void> Context::set_property(const Value& obj, const std::string& name, Value v) {
  // Setting a property consumes a reference even when it fails, so it gets one of its own while v
  // releases the other.
  JSValue val = JS_DupValue(ctx_, raw::get(v));
  if (JS_SetPropertyStr(ctx_, raw::get(obj), name.c_str(), val) < 0) return exception_error(ctx_);
  return {};
}

core::Result<void> Context::set_function(const Value& obj, const std::string& name, HostFn fn) {
  JSValue holder = JS_NewObjectClass(ctx_, static_cast<int>(host_class_id()));
  if (JS_IsException(holder)) return exception_error(ctx_);
  JS_SetOpaque(holder, new HostFn(std::move(fn)));
  JSValue f = JS_NewCFunctionData(ctx_, call_host, 0, 0, 1, &holder);
  // The new function holds its own reference to the holder. If creating it failed, this drops the
  // last one and the finalizer deletes the HostFn.
  JS_FreeValue(ctx_, holder);
  if (JS_IsException(f)) return exception_error(ctx_);
  return set_property(obj, name, raw::take(ctx_, f));
}

core::Result<void> Context::set_global(const std::string& name, Value v) {
  Value global = raw::take(ctx_, JS_GetGlobalObject(ctx_));
  return set_property(global, name, std::move(v));
}

// Makes a promise that host code settles later by id. Both the resolve and the reject function are
// kept in pending_ until the id is taken.
Context::Pending Context::new_promise() {
  JSValue funcs[2];
  JSValue p = JS_NewPromiseCapability(ctx_, funcs);
  Pending out;
  out.promise = raw::take(ctx_, p);
  out.id = next_promise_++;
  pending_.push_back({out.id, {raw::take(ctx_, funcs[0]), raw::take(ctx_, funcs[1])}});
  return out;
}

bool Context::take_resolver(uint64_t id, Value& out) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first != id) continue;
    out = std::move(it->second.first);
    // Removing the entry makes settling one-shot: a second resolve with the same id finds nothing
    // and returns quietly.
    pending_.erase(it);
    return true;
  }
  return false;
}

void Context::resolve(uint64_t id, std::string_view utf8) {
  Value resolve_fn;
  if (!take_resolver(id, resolve_fn)) return;
  JSValue arg = JS_NewStringLen(ctx_, utf8.data(), utf8.size());
  // This only settles the promise. The script's reactions are queued as jobs and run in pump or
  // await_text.
  JSValue r = JS_Call(ctx_, raw::get(resolve_fn), JS_UNDEFINED, 1, &arg);
  JS_FreeValue(ctx_, arg);
  JS_FreeValue(ctx_, r);
}

void Context::resolve_undefined(uint64_t id) {
  Value resolve_fn;
  if (!take_resolver(id, resolve_fn)) return;
  JSValue arg = JS_UNDEFINED;
  JS_FreeValue(ctx_, JS_Call(ctx_, raw::get(resolve_fn), JS_UNDEFINED, 1, &arg));
}

void Context::post(std::function<void(Context&)> done) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    completions_.push_back(std::move(done));
    // The callback is copied under the lock but called after it is released, so it may itself call
    // post or set_wake without deadlock.
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

void Context::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// Runs queued jobs and finished completions without blocking, and tells whether there were any.
// The jobs are drained before each completion because a completion can queue new ones; the loop
// ends when a full round finds neither.
bool Context::pump() {
  bool any = false;
  for (;;) {
    bool ran = false;
    for (;;) {
      JSContext* job_ctx = nullptr;
      int r = JS_ExecutePendingJob(JS_GetRuntime(ctx_), &job_ctx);
      if (r == 0) break;
      ran = true;
      // A job that threw still counts as run; its exception is dropped so that the remaining jobs
      // go on.
      if (r < 0) JS_FreeValue(ctx_, JS_GetException(ctx_));
    }
    if (run_one_completion(false)) ran = true;
    if (!ran) return any;
    any = true;
  }
}

bool Context::is_promise(const Value& v) {
  Value ctor = global("Promise");
  // An error during the test gives a negative number and counts as "not a promise".
  return JS_IsInstanceOf(ctx_, raw::get(v), raw::get(ctor)) > 0;
}

bool Context::is_function(const Value& v) { return JS_IsFunction(ctx_, raw::get(v)) != 0; }
bool Context::is_string(const Value& v) { return JS_IsString(raw::get(v)); }

Value Context::global(const std::string& name) {
  Value g = raw::take(ctx_, JS_GetGlobalObject(ctx_));
  return raw::take(ctx_, JS_GetPropertyStr(ctx_, raw::get(g), name.c_str()));
}

core::Result<Value> Context::call(const Value& fn, const std::vector<Value>& args) {
  std::vector<JSValue> argv;
  argv.reserve(args.size());
  // These are borrowed references; args keeps the values alive during the call.
  for (const Value& a : args) argv.push_back(raw::get(a));
  JSValue r = JS_Call(ctx_, raw::get(fn), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
  if (JS_IsException(r)) return exception_error(ctx_);
  return raw::take(ctx_, r);
}

std::string Context::type_name(const Value& v) { return js_type_name(ctx_, raw::get(v)); }

// Registers a callback and returns at once. Even for a promise that is already settled, `done`
// runs only when the engine's jobs are next run.
core::Status Context::on_settled(const Value& promise, std::function<void(Context&, Settled)> done) {
  if (!is_promise(promise)) return core::Error{"not a promise"};
  // Both callbacks share one slot, so only the first settlement reaches `done`.
  auto slot = std::make_shared<std::function<void(Context&, Settled)>>(std::move(done));
  Value holder = object();
  auto settle = [slot](bool fulfilled) {
    return [slot, fulfilled](Context& c, const Args& a) -> core::Result<Value> {
      if (*slot) {
        // The slot is emptied before the call, so the callback cannot be entered again from within
        // itself.
        auto f = std::move(*slot);
        *slot = nullptr;
        f(c, Settled{fulfilled, a.at(0)});
      }
      return c.undefined();
    };
  };
  TV_CHECK(set_function(holder, "ok", settle(true)));
  TV_CHECK(set_function(holder, "err", settle(false)));
  Value then = raw::take(ctx_, JS_GetPropertyStr(ctx_, raw::get(promise), "then"));
  // Each property read gives an owned reference, so both are freed after the call, whatever its
  // outcome.
  JSValue cbs[2] = {JS_GetPropertyStr(ctx_, raw::get(holder), "ok"),
                    JS_GetPropertyStr(ctx_, raw::get(holder), "err")};
  JSValue r = JS_Call(ctx_, raw::get(then), raw::get(promise), 2, cbs);
  JS_FreeValue(ctx_, cbs[0]);
  JS_FreeValue(ctx_, cbs[1]);
  if (JS_IsException(r)) return exception_error(ctx_);
  JS_FreeValue(ctx_, r);
  return {};
}

// Runs `work` on a new thread; the function it returns is run later on the script thread, where it
// may use the Context.
void Context::spawn(std::function<std::function<void(Context&)>(std::stop_token)> work) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts, so a waiter never sees zero outstanding work while this
    // one is still to report.
    ++outstanding_;
  }
  // Erasing a worker joins its thread. Only those that have already posted are erased, so the join
  // is short.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{finished, std::jthread([this, finished, work = std::move(work)](std::stop_token stop) {
    std::function<void(Context&)> done;
    // An exception leaving the thread function would end the process, so a failure becomes an
    // empty completion.
    try {
      done = work(stop);
    } catch (...) {
      done = nullptr;
    }
    // A completion is posted even when there is nothing to do; without it outstanding_ would stay
    // up and a waiter would not learn that the work is over.
    post(done ? std::move(done) : std::function<void(Context&)>([](Context&) {}));
    finished->store(true);
  })});
}

bool Context::run_one_completion(bool wait) {
  std::function<void(Context&)> done;
  {
    std::unique_lock lock(mu_);
    if (wait) {
      // Waiting for host work is not the script's running time, but a stop ends it.
      const auto t0 = Runtime::Guard::clock::now();
      // Without limits an empty token is used, and the wait ends only with a completion or when no
      // work is outstanding.
      std::stop_token stop = guard_->limited ? guard_->stop : std::stop_token();
      cv_.wait(lock, stop, [&] { return !completions_.empty() || outstanding_ == 0; });
      guard_->waited += Runtime::Guard::clock::now() - t0;
      if (stop.stop_requested()) guard_->why = Interrupt::Stopped;
    }
    // After an interrupt a finished completion stays in the queue instead of running.
    if (guard_->why != Interrupt::None || completions_.empty()) return false;
    done = std::move(completions_.front());
    completions_.pop_front();
    --outstanding_;
  }
  // Called without the lock, since a completion may call spawn or post, which take it.
  done(*this);
  return true;
}

// Drives the script until the promise settles and returns its text. Queued jobs run first, and the
// thread blocks on host work only when there are none. An interrupt takes precedence over an
// outcome that has already arrived.
core::Result<std::string> Context::await_text(const Value& promise) {
  // The 2021 engine has no call for a promise's state: "is a promise" is instanceof Promise,
  // and the outcome arrives through then(onFulfilled, onRejected).
  Value global = raw::take(ctx_, JS_GetGlobalObject(ctx_));
  Value ctor = raw::take(ctx_, JS_GetPropertyStr(ctx_, raw::get(global), "Promise"));
  int is = JS_IsInstanceOf(ctx_, raw::get(promise), raw::get(ctor));
  if (is < 0) return exception_error(ctx_);
  if (is == 0) return core::Error{"the script's result is not a promise"};

  // The outcome lives apart from this call: a settlement that comes in a later run (after
  // this one was interrupted) writes into it harmlessly.
  enum class State { Pending, Fulfilled, Rejected };
  struct Outcome {
    State state = State::Pending;
    std::optional<std::string> text;  // the fulfilled value, when it is a string
  };
  auto out = std::make_shared<Outcome>();
  Value holder = object();
  TV_CHECK(set_function(holder, "ok", [out](Context& c, const Args& a) -> core::Result<Value> {
    out->state = State::Fulfilled;
    Value v = a.at(0);
    // Other values are not converted; they leave the text unset and end in the "did not yield
    // text" error.
    if (JS_IsString(raw::get(v)))
      if (auto t = c.to_string(v); t.ok()) out->text = std::move(t.value());
    return c.undefined();
  }));
  TV_CHECK(set_function(holder, "err", [out](Context& c, const Args&) -> core::Result<Value> {
    out->state = State::Rejected;
    return c.undefined();
  }));
  Value then = raw::take(ctx_, JS_GetPropertyStr(ctx_, raw::get(promise), "then"));
  JSValue cbs[2] = {JS_GetPropertyStr(ctx_, raw::get(holder), "ok"),
                    JS_GetPropertyStr(ctx_, raw::get(holder), "err")};
  JSValue r = JS_Call(ctx_, raw::get(then), raw::get(promise), 2, cbs);
  JS_FreeValue(ctx_, cbs[0]);
  JS_FreeValue(ctx_, cbs[1]);
  if (JS_IsException(r)) return exception_error(ctx_);
  JS_FreeValue(ctx_, r);

  core::Result<std::string> failed = core::Error{std::string()};
  bool broke = false;
  while (out->state == State::Pending && !guard_->check()) {
    JSContext* job_ctx = nullptr;
    int ran = JS_ExecutePendingJob(JS_GetRuntime(ctx_), &job_ctx);
    // Any job that fails ends the wait, and its error is returned unless an interrupt was latched.
    if (ran < 0) {
      failed = exception_error(ctx_);
      broke = true;
      break;
    }
    if (ran > 0) continue;
    // False means that no work is outstanding or that an interrupt was latched; the test after the
    // loop tells them apart.
    if (!run_one_completion(true)) break;  // nothing left that could settle it
  }
  if (guard_->why != Interrupt::None) {
    // What the stopped scripts left queued runs now, under the latched interrupt that ends
    // each of them at its next check, so that nothing of them reaches a later run.
    for (JSContext* job_ctx = nullptr; JS_ExecutePendingJob(JS_GetRuntime(ctx_), &job_ctx) != 0;) {
      if (JSValue e = JS_GetException(ctx_); !JS_IsNull(e)) JS_FreeValue(ctx_, e);
    }
    return core::Error{"the script was interrupted"};
  }
  if (broke) return failed;
  if (out->state == State::Pending) return core::Error{"the script's promise never settled"};
  if (out->state == State::Rejected) return core::Error{std::string(kException)};
  if (!out->text) return core::Error{"the script's promise did not yield text"};
  return *out->text;
}

core::Result<std::string> Context::to_string(const Value& v) {
  size_t len = 0;
  // The length comes from the engine, so a string with inner NUL characters is kept whole. A value
  // that is not a string is converted by the script's own rules, which can throw.
  const char* s = JS_ToCStringLen(ctx_, &len, raw::get(v));
  if (!s) return exception_error(ctx_);
  std::string out(s, len);
  JS_FreeCString(ctx_, s);
  return out;
}

core::Result<std::string> Context::to_bytes(const Value& v) {
  std::string text = TV_TRY(to_string(v));
  std::string out;
  out.reserve(text.size());
  // Keeps the low eight bits of each code point. Up to U+00FF this is exact; above it bits are
  // lost, so U+0141 becomes 0x41.
  each_code_point(text, [&](uint32_t cp) { out.push_back(static_cast<char>(cp & 0xff)); });
  return out;
}

}  // namespace js
