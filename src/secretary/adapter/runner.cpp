/*
 * Turns a skill's script into one page expression, evaluates it and reads its JSON answer. A run
 * joins the script with its arguments, the toolkit and an optional library, then evaluates it
 * while a second thread drains the input it queues. The run id ties the two together: wrapper and
 * drain must be given the same one to meet at the same page entry.
 */
#include "secretary/adapter/runner.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "secretary/adapter/drain.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/ops/state.hpp"
#include "skills/adapter/adapter.hpp"

namespace embedded {
// The wrapper puts an argument list straight behind this text, so it must be a callable expression
// and must not end in a semicolon.
extern const std::string_view secretary_adapter_toolkit;
}

namespace secretary::adapter {

namespace {

// Shared by concurrent runs; the atomic increment gives each run in the process its own number.
std::atomic<uint64_t> RUN_SEQ{0};

std::string markers_json(const skills::adapter::WebAdapter& a) { return a.identity.outgoing_markers.to_json(); }

std::string origins_json(const skills::adapter::WebAdapter& a) {
  Json arr = Json::array();
  for (const auto& o : a.allowed_origins()) arr.push_back(o);
  return core::json::dump_compact(arr);
}

// The trailing newline the embedded file ends with is not part of the factory.
std::string_view toolkit() { return core::text::trim_end(::embedded::secretary_adapter_toolkit); }

// Marks the run's own entry finished (created when the body never asked for input).
std::string mark_done(std::string_view run_id) {
  // Keeps an existing entry with its queue and results and only sets done. The outer braces keep
  // __tvAll local, so the text fits both the normal and the error path.
  return "{ const __tvAll = window.__tvRuns = window.__tvRuns || {}; (__tvAll['" + std::string(run_id) +
         "'] = __tvAll['" + std::string(run_id) + "'] || {queue: [], results: {}}).done = true; }";
}

}  // namespace

std::string next_run_id() {
  // Process id 4321 and number 7 give "r43217"; having only letters and digits, it can stand
  // unescaped in quoted page code.
  const uint64_t n = RUN_SEQ.fetch_add(1);
  return "r" + std::to_string(::getpid()) + std::to_string(n);
}

// The result is an expression: an async function called at once, whose promise resolves to JSON
// text whether the script returns or throws. The three JSON arguments are pasted in as code, so
// they must be valid JSON.
std::string wrap_adapter_with_run(std::string_view script, const std::optional<std::string>& library,
                                  std::string_view args_json, std::string_view markers_json,
                                  std::string_view origins_json, std::string_view run_id) {
  std::string out;
  out.reserve(script.size() + (library ? library->size() : 0) + toolkit().size() + 16384);
  const std::string id(run_id);
  out += "(async () => {\n";
  // window.__tvRunId belongs to the page and is overwritten by the next wrapper, while the
  // constant __tvRunKey stays with this run.
  out += "window.__tvRunId = '" + id + "';\n";
  out += "const __tvRunKey = '" + id + "';\n";
  out += "window.__tvAdapterDone = false;\n";
  out += "const args = ";
  out += args_json;
  out += ";\n";
  out += "const tolvane = ";
  out += toolkit();
  out += "(args, ";
  out += markers_json;
  out += ", ";
  out += origins_json;
  out += ");\n";
  if (library) {
    // The library runs once per page, and again if window.tvlib is missing. Its const and let
    // names end with this block, so later runs reach only what it puts on window.
    out += "if(!window.__tvLibLoaded || !window.tvlib){ window.__tvLibLoaded = 1;\n";
    out += *library;
    // The line break keeps a // comment at the library's end from swallowing the brace.
    out += "\n}\n";
  }
  // A function of its own lets the script use return and await, and its return lands here instead
  // of skipping the done marks below.
  out += "const __tvR = await (async () => {\n";
  out += script;
  out += "\n})();\n";
  out += "window.__tvAdapterDone = true;\n";
  out += mark_done(id) + "\n";
  out += "return JSON.stringify(__tvR === undefined ? {ok:true} : __tvR);\n";
  // A thrown error becomes an ordinary answer with ok false, and the entry is marked done here
  // too. A syntax error does not get here, since then none of the text runs.
  out += "})().catch(e => { window.__tvAdapterDone = true; " + mark_done(id) +
         " return JSON.stringify({ok:false, error:String((e && e.message) || e)}); })";
  return out;
}

// Only builds the text; unlike run_script it evaluates nothing and starts no drain. A missing
// library is accepted, a missing observer script gives none.
std::optional<std::string> observer_install_js(const skills::types::Skill& skill) {
  if (!skill.adapter || !skill.adapter->observer || skill.adapter->observer->adapter.empty()) return std::nullopt;
  auto script = skills::adapter::read_script(skill.dir, skill.adapter->observer->adapter);
  if (!script) return std::nullopt;
  auto library = skills::adapter::read_script(skill.dir, "adapters/lib.js");
  return wrap_adapter_with_run(*script, library, "{}", markers_json(*skill.adapter), origins_json(*skill.adapter),
                               next_run_id());
}

std::vector<std::pair<std::string, std::string>> flatten_args(const Json& args) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!args.is_object()) return out;
  for (const auto& [k, v] : args.items()) {
    // Strings go in without quotes, everything else as compact JSON:
    // {"to":"Ann","n":3,"tags":["a"]} gives Ann, 3 and ["a"].
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
    else out.emplace_back(k, core::json::dump_compact(v));
  }
  return out;
}

core::Result<Json> run_script(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                              const std::string& script_path, const Json& args) {
  if (!skill.adapter) return core::fail("skill '" + skill.name + "' has no adapter.json");
  auto script = skills::adapter::read_script(skill.dir, script_path);
  if (!script) return core::fail("adapter script '" + script_path + "' not found in " + skill.name);
  auto library = skills::adapter::read_script(skill.dir, "adapters/lib.js");
  const std::string run_id = next_run_id();
  const std::string page = wrap_adapter_with_run(*script, library, core::json::dump_compact(args),
                                                 markers_json(*skill.adapter), origins_json(*skill.adapter), run_id);
  // The drain serves the script's trusted input while the evaluation waits for its promise;
  // it stops as soon as the evaluation has returned.
  std::jthread drain([backend, run_id](std::stop_token stop) {
    drain_trusted_input(backend, run_id, stop, *core::system_clock());
  });
  auto value = backend->eval_raw(page);
  // The drain sees the request only between batches, so the join may wait for ops in progress.
  // Once it returns, none of the exits below leaves a drain running.
  drain.request_stop();
  drain.join();
  if (!value) return std::move(value).error();
  // The wrapper answers with text, but a value that arrives already decoded is written back to
  // JSON, so that one parse serves both.
  const std::string text = value->is_string() ? value->get<std::string>() : core::json::dump_compact(*value);
  auto parsed = core::json::parse(text);
  if (!parsed)
    return core::fail("adapter '" + script_path + "' returned non-JSON (" + parsed.error().message +
                      "): " + std::string(core::text::take_chars(text, 200)));
  if (parsed->is_object()) {
    auto ok = parsed->find("ok");
    // Only a boolean false is a failure; an answer without ok, or one that is no object, is
    // returned as it is.
    if (ok != parsed->end() && ok->is_boolean() && !ok->get<bool>()) {
      auto err = parsed->find("error");
      return core::fail(script_path + ": " +
                        (err != parsed->end() && err->is_string() ? err->get<std::string>() : "adapter failed"));
    }
  }
  return parsed;
}

// The script may run twice, so it must bear repeating. If both attempts fail, the error carries
// both messages, the first one leading.
core::Result<Json> run_extract(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                               const std::string& script_path) {
  auto first = run_script(backend, skill, script_path, Json::object());
  if (first) return first;
  core::system_clock()->sleep_for(std::chrono::milliseconds(500));
  auto second = run_script(backend, skill, script_path, Json::object());
  if (second) return second;
  return core::fail(first.error().message + "; retry: " + second.error().message);
}

void ensure_on_home(app_state::AppState& state, cdp::CdpBackend& backend, const webapp::WebApp& app) {
  auto href = backend.eval_raw("location.href");
  // Any address that page_url_loaded accepts is kept; it is not compared with app.url. A failed
  // navigation is not reported, so callers must cope with a page that did not load.
  if (href && href->is_string() && browser_pool::page_url_loaded(href->get<std::string>())) return;
  auto m = manager_of(state);
  if (!m) return;
  (void)browser_pool::navigate_retry(*m, backend, app.url);
}

}  // namespace secretary::adapter
