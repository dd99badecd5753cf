/*
 * Reads a plugin's JavaScript from disk and starts it in a js::Context. load_scripts gathers the
 * library sources through read_script_text; run_scripts then evaluates the prelude, the wrapped
 * libraries and the wrapped entry in that order, since later scripts may use globals set by
 * earlier ones, and calls main. The promise it returns need not be settled yet, and main_outcome
 * judges it once it is. Failures travel back as core::Error values, and the first one ends the
 * run.
 */
#include "plugins/quickjs/scripts.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/unicode.hpp"
#include "plugins/quickjs/bindings.hpp"

namespace plugins::quickjs {

namespace fs = std::filesystem;


core::Result<std::string> read_script_text(const fs::path& p) {
  std::error_code ec;
  // A directory is refused by hand because on Linux opening one as an ifstream can succeed and
  // fail only on reading.
  if (fs::is_directory(p, ec)) return core::Error{"read " + p.string() + ": " + std::make_error_code(std::errc::is_a_directory).message()};
  std::ifstream in(p, std::ios::binary);
  if (!in) return core::Error{"read " + p.string() + ": " + std::generic_category().message(errno)};
  std::ostringstream ss;
  // Inserting an empty file sets the fail state on ss, not on in, so an empty script comes out as
  // empty text rather than a read error.
  ss << in.rdbuf();
  if (in.bad()) return core::Error{"read " + p.string() + ": " + std::generic_category().message(EIO)};
  std::string text = ss.str();
  if (!core::text::is_valid_utf8(text)) return core::Error{"read " + p.string() + ": stream did not contain valid UTF-8"};
  return text;
}

core::Result<ScriptList> load_scripts(const fs::path& folder, const std::string& sub) {
  const fs::path dir = folder / sub;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return ScriptList{};
  fs::directory_iterator it(dir, ec);
  if (ec) return core::Error{"read " + dir.string() + ": " + ec.message()};
  ScriptList out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string raw = it->path().filename().native();
    const size_t dot = raw.rfind('.');
    // Only the part after the last dot counts, and case matters: "a.min.js" is taken, "a.JS" is
    // skipped, and so is ".js", whose only dot is at 0.
    if (dot == std::string::npos || dot == 0 || raw.substr(dot + 1) != "js") continue;
    // The name ends up in a JavaScript comment and in the log, so one that is not UTF-8 is
    // replaced; several such files share the placeholder.
    std::string name = core::text::is_valid_utf8(raw) ? raw : "unknown.js";
    std::string text = TV_TRY(read_script_text(it->path()));
    if (text.size() > kMaxScriptBytes) return core::Error{"script too large: " + it->path().string()};
    out.emplace_back(std::move(name), std::move(text));
  }
  // Directory order is unspecified, so sorting fixes the order in which libraries run. Bytes are
  // compared, so "10.js" precedes "2.js" and "B.js" precedes "a.js"; equal names keep the order
  // they were found in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The newline before the closing brace keeps a source that ends in a // comment from swallowing
// it.
std::string wrap_library(const std::string& file_name, const std::string& source) {
  return "(function(){ /* lib/" + file_name + " */\n" + source + "\n})();";
}

// The entry's declarations stay inside this function, so it has to put main on globalThis itself
// for run_scripts to find it.
std::string wrap_entry(const std::string& entry, const std::string& source) {
  return "(function(){ /* " + entry + " */\n" + source + "\n})();";
}

std::string_view prelude() {
  // Static storage keeps the returned view valid. In the script, a timer is an async loop that
  // awaits tvp.__sleep and then looks its id up in __timers, so clearing only deletes the id and
  // the loop ends after its current sleep. An interval sleeps again only after its callback
  // returns. utf8Decode takes a string holding one byte per character, as sock_read delivers it:
  // C3 A9 becomes (3 << 6) | 0x29 = 0xE9. Zero code points are dropped.
  static const std::string text = R"JS((function () {
  "use strict";
  const g = globalThis;
  const __timers = new Map();
  let __timerSeq = 0;

  function report(e) {
    let text;
    try { text = e && e.stack ? String(e.stack) : String(e); } catch (_) { text = "?"; }
    try { tvp.log("error", "timer callback: " + text); } catch (_) {}
  }
  function fire(id) {
    const t = __timers.get(id);
    if (!t) return;
    if (t.kind === "timeout") __timers.delete(id);
    try { t.fn.apply(undefined, t.args); } catch (e) { report(e); }
  }
  function schedule(kind, fn, ms, args) {
    if (!ms) ms = 0;
    if (typeof fn !== "function") throw new TypeError("callback required");
    const id = ++__timerSeq;
    __timers.set(id, { kind: kind, fn: fn, args: args });
    (async function () {
      for (;;) {
        await tvp.__sleep(ms);
        if (!__timers.has(id)) return;
        fire(id);
        if (kind === "timeout") return;
      }
    })().catch(function () {});
    return id;
  }
  function clear(id) { return __timers.delete(id); }

  g.setTimeout = function (fn, ms, ...args) { return schedule("timeout", fn, ms, args); };
  g.setInterval = function (fn, ms, ...args) { return schedule("interval", fn, ms, args); };
  g.clearTimeout = clear;
  g.clearInterval = clear;

  function show(v) {
    if (typeof v === "string") return v;
    try {
      const j = JSON.stringify(v);
      return j === undefined ? "" : j;
    } catch (_) {
      return String(v);
    }
  }
  function logger(level) {
    return function (...args) { tvp.log(level, args.map(show).join(" ")); };
  }
  g.console = {
    log: logger("log"), info: logger("info"), warn: logger("warn"),
    error: logger("error"), debug: logger("debug"),
  };

  g.btoa = function (s) { return tvp.b64enc(String(s)); };
  g.atob = function (s) { return tvp.b64dec(String(s)); };

  g.utf8Decode = function (bytes) {
    let out = "";
    let i = 0;
    const n = bytes.length;
    const at = function (k) { return k < n ? bytes.charCodeAt(k) : 0; };
    while (i < n) {
      const b0 = bytes.charCodeAt(i);
      let cp;
      if (b0 < 0x80) { cp = b0; i += 1; }
      else if (b0 < 0xc0) { cp = 0xfffd; i += 1; }
      else if (b0 < 0xe0) { cp = ((b0 & 0x1f) << 6) | (at(i + 1) & 0x3f); i += 2; }
      else if (b0 < 0xf0) { cp = ((b0 & 0x0f) << 12) | ((at(i + 1) & 0x3f) << 6) | (at(i + 2) & 0x3f); i += 3; }
      else if (b0 < 0xf8) {
        cp = ((b0 & 0x07) << 18) | ((at(i + 1) & 0x3f) << 12) | ((at(i + 2) & 0x3f) << 6) | (at(i + 3) & 0x3f);
        i += 4;
      } else { cp = 0xfffd; i += 1; }
      if (cp === 0) continue;
      if (cp >= 0x10000) {
        const c = cp - 0x10000;
        out += String.fromCharCode(0xd800 + (c >> 10), 0xdc00 + (c & 0x3ff));
      } else {
        out += String.fromCharCode(cp);
      }
    }
    return out;
  };
  g.utf8Encode = function (str) {
    let out = "";
    for (let i = 0; i < str.length; i++) {
      const cp = str.codePointAt(i);
      if (cp >= 0x10000) i++;
      if (cp < 0x80) out += String.fromCharCode(cp);
      else if (cp < 0x800) out += String.fromCharCode(0xc0 | (cp >> 6), 0x80 | (cp & 0x3f));
      else if (cp < 0x10000)
        out += String.fromCharCode(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f));
      else
        out += String.fromCharCode(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3f), 0x80 | ((cp >> 6) & 0x3f),
                                   0x80 | (cp & 0x3f));
    }
    return out;
  };

  if (typeof g.queueMicrotask !== "function") {
    g.queueMicrotask = function (fn) { Promise.resolve().then(fn); };
  }

  g.tvpHttp = async function (url, init) {
    const text = await tvp.http(String(url), JSON.stringify(init ? init : {}));
    return JSON.parse(text);
  };
})();
)JS";
  return text;
}

core::Result<js::Value> run_scripts(js::Context& cx, const ScriptList& libs, const std::string& entry,
                                    const std::string& entry_source, const std::string& name,
                                    const fs::path& log_file) {
  TV_TRY(cx.eval(prelude()));
  log_line(log_file, "[" + name + "] TMP: facade ok");
  for (const auto& [file, source] : libs) {
    // Not left to TV_TRY, so that the log can name the library that failed before the error goes
    // back.
    auto r = cx.eval(wrap_library(file, source));
    if (!r.ok()) {
      log_line(log_file, "[" + name + "] lib '" + file + "' failed: " + r.error().message);
      return r.error();
    }
  }
  log_line(log_file, "[" + name + "] TMP: libs ok");
  TV_TRY(cx.eval(wrap_entry(entry, entry_source)));
  log_line(log_file, "[" + name + "] TMP: entry ok");
  js::Value main = cx.global("main");
  if (!cx.is_function(main)) return core::Error{js::conversion_text("globals", "plugin must define main()")};
  js::Value promise = TV_TRY(cx.call(main, {}));
  log_line(log_file, "[" + name + "] TMP: main called");
  // A main that returns a plain value fails here, after its body has already run; an async
  // function returns a promise by itself.
  if (!cx.is_promise(promise)) return core::Error{js::conversion_text("main()", "promise")};
  return promise;
}

core::Status main_outcome(js::Context& cx, const js::Context::Settled& s) {
  // A rejection gives the fixed text js::kException; the rejected value is not looked at here.
  if (!s.fulfilled) return core::Error{std::string(js::kException)};
  if (!cx.is_string(s.value)) return core::Error{js::conversion_text(cx.type_name(s.value), "string")};
  return {};
}

}  // namespace plugins::quickjs
