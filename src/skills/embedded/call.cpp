/*
 * Runs a skill's JavaScript endpoint and hands back the JSON it yields. read_endpoint loads the
 * endpoint and the optional library, wrap_endpoint joins them with the arguments into one script,
 * and call_endpoint evaluates that in an engine of its own under time, memory and stop limits. The
 * set `running`, guarded by running_mu, lets stop_running_calls reach calls on other threads.
 * call_endpoint_blocking does the same work on a pool thread.
 */
#include "skills/embedded/call.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "js/engine.hpp"
#include "skills/embedded/helpers.hpp"

namespace skills::embedded {

namespace fs = std::filesystem;
using core::json::Json;

std::optional<std::string> read_endpoint(const types::Skill& skill, const std::string& rel) {
  std::error_code ec;
  // Both paths are made canonical before they are compared, which resolves ".." and symbolic
  // links; a file that does not exist fails here.
  fs::path root = fs::canonical(skill.dir, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(skill.dir / rel, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto f = file.begin();
  // Compares whole path components, so a root /s/foo does not match /s/foobar/x. The end check
  // comes first because `file` may have fewer components than `root`.
  for (; r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto size = fs::file_size(file, ec);
  if (ec || size > 65536) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Pastes the JSON texts in as JavaScript expressions, so both must be well-formed. Library and
// endpoint are each followed by a newline, so a `//` comment on their last line cannot swallow the
// template code behind them.
std::string wrap_endpoint(std::string_view endpoint, const std::optional<std::string>& lib,
                          std::string_view args_json, std::string_view session_json) {
  std::string out;
  out.reserve(endpoint.size() + 8192);
  out += "(async () => {\nconst args = ";
  out += args_json;
  out += ";\nconst session = ";
  out += session_json;
  out += ";\n";
  if (lib) {
    out += "// shared skill server library\n";
    out += *lib;
    out += "\n";
  }
  // The endpoint gets a function of its own, so it can use `return` and `await` at its top level
  // and still see args, session and the library.
  out += "const __tvR = await (async () => {\n";
  out += endpoint;
  out += "\n})();\n";
  // Only undefined becomes {ok:true}; a returned null is passed on as null.
  out += "return tv.json(__tvR === undefined ? {ok:true} : __tvR);\n";
  // A script that throws still settles with JSON, {ok:false,error:...}, which call_endpoint
  // returns as an ordinary value. A syntax error is different: the script then never runs, and
  // eval reports it.
  out += "})().catch(e => JSON.stringify({ok:false, error:String((e && e.message) || e)}))";
  return out;
}

namespace {

std::string compact_or_empty_object(const Json& v) {
  try {
    return core::json::dump_compact(v);
  } catch (...) {
    // A value that cannot be written as JSON becomes an empty object, so the script stays
    // well-formed.
    return "{}";
  }
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    core::text::next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The stop sources of the calls now running, for stop_running_calls.
std::mutex running_mu;
// The pointers refer to locals of call_endpoint, so each must be removed before its call returns;
// RunningCall sees to that.
std::set<std::stop_source*> running;

// Registers a call's stop source for as long as the call runs.
class RunningCall {
 public:
  explicit RunningCall(std::stop_source& s) : s_(&s) {
    std::lock_guard g(running_mu);
    running.insert(s_);
  }
  ~RunningCall() {
    std::lock_guard g(running_mu);
    running.erase(s_);
  }
  // A copy would remove the pointer when it ended, while the call was still running.
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  std::stop_source* s_;
};

}  // namespace

void stop_running_calls() {
  std::lock_guard g(running_mu);
  // Holding the lock keeps each source alive, as its call cannot unregister meanwhile. Stop
  // callbacks run inside request_stop on this thread, so they must not take running_mu.
  for (std::stop_source* s : running) s->request_stop();
}

core::Result<Json> call_endpoint(const types::Skill& skill, const std::string& name, const Json& args,
                                 const Json& session, const EndpointCtx& ctx, const CallLimits& limits) {
  auto source = read_endpoint(skill, "server/endpoints/" + name + ".js");
  if (!source) return core::Error("endpoint '" + name + "' not found or too large");
  // The library is optional: if it cannot be read, the endpoint runs without it.
  auto lib = read_endpoint(skill, "server/lib.js");
  std::vector<std::string> origins;
  if (skill.adapter) origins = skill.adapter->allowed_origins();
  std::string script = wrap_endpoint(*source, lib, compact_or_empty_object(args),
                                     compact_or_empty_object(session));

  auto rt = js::Runtime::create(kEndpointMemoryLimit);
  if (!rt.ok()) return core::Error("js runtime: " + rt.error().message);
  auto cx = js::Context::create(*rt.value());
  if (!cx.ok()) return core::Error("js context: " + cx.error().message);
  // The caller's stop and stop_running_calls both end the call through one source.
  std::stop_source ending;
  // If the caller has already asked to stop, the callback runs right here, and `ending` is stopped
  // before the script begins. Declared after `ending`, it is also destroyed before it.
  std::stop_callback from_caller(limits.stop, [&] { ending.request_stop(); });
  RunningCall registered(ending);
  // Set before the first evaluation, so the limits also cover the helpers and the prelude.
  rt.value()->limit({limits.run, ending.get_token()});
  // A run the interrupt handler ended is reported as such, whatever the script made of it.
  auto interrupted = [&]() -> std::optional<core::Error> {
    switch (rt.value()->interrupted()) {
      case js::Interrupt::TimedOut: return core::Error("endpoint timed out after " + core::seconds_text(limits.run) + " s");
      case js::Interrupt::Stopped: return core::Error("endpoint stopped");
      case js::Interrupt::None: break;
    }
    return std::nullopt;
  };
  auto failed = [&](const core::Error& e) {
    if (auto why = interrupted()) return *why;
    return core::Error("endpoint '" + name + "' failed: " + e.message);
  };

  std::string text;
  {
    js::Context& c = *cx.value();
    // The order is needed: the wrapped script uses `tv`, so helpers and prelude come before it.
    if (auto s = register_helpers(c, std::move(origins), skill, ctx); !s.ok()) return failed(s.error());
    if (auto p = c.eval(prelude()); !p.ok()) return failed(p.error());
    auto promise = c.eval(script);
    if (!promise.ok()) return failed(promise.error());
    auto t = c.await_text(promise.value());
    if (!t.ok()) return failed(t.error());
    text = std::move(t.value());
  }
  // Checked even after a text arrived, since a script may settle its promise despite the
  // interrupt.
  if (auto why = interrupted()) return *why;
  // A script that ran out of memory may have caught the engine's error; the run still failed.
  if (rt.value()->ran_out_of_memory()) return failed(core::Error(std::string(js::kException)));
  cx.value().reset();
  auto parsed = core::json::parse(text);
  if (!parsed.ok())
    return core::Error("endpoint '" + name + "' returned non-JSON (" + parsed.error().message +
                       "): " + first_chars(text, 200));
  return std::move(parsed.value());
}

core::Result<Json> call_endpoint_blocking(const types::Skill& skill, const std::string& name,
                                          const Json& args, const Json& session, const EndpointCtx& ctx,
                                          const CallLimits& limits) {
  // The job itself returns a string, so the real result travels through this shared slot.
  auto out = std::make_shared<std::optional<core::Result<Json>>>();
  // Everything is captured by value, so the job does not lean on the caller's references.
  auto run = core::blocking::run([out, skill, name, args, session, ctx, limits]() -> std::string {
    *out = call_endpoint(skill, name, args, session, ctx, limits);
    return {};
  });
  if (!run.ok() || !*out) return core::Error("endpoint task panicked: " + (run.ok() ? std::string("no result") : run.error().message));
  return std::move(**out);
}

}  // namespace skills::embedded
