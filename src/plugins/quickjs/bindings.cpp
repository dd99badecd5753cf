/*
 * Builds the host object that a plugin's scripts call, together with the file, hash and log work
 * behind its plain members. Arguments are converted inside the call; members that may wait then
 * hand copies to a worker thread and return a promise, settled later by a callback that gets the
 * context back. State, config, hash and log members finish within the call. The closures share one
 * read-only set of inputs, and socket members share a table, so both stay alive after registration
 * has returned.
 */
#include "plugins/quickjs/bindings.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/sha.h>

#include "auth_tolvane/auth.hpp"
#include "auth_tolvane/maker.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "plugins/quickjs/http.hpp"
#include "plugins/quickjs/sockets.hpp"
#include "plugins/quickjs/websockets.hpp"

namespace plugins::quickjs {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// Accepts only a non-empty run of ASCII letters, digits, "-", "." and "_". A slash fails, so "a/b"
// is refused, and so does each byte of a non-ASCII character. The unsigned char keeps such bytes
// from comparing as negative numbers.
bool name_chars_ok(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The whole file as text; "" for a missing or unreadable file, a folder or text that is not
// UTF-8.
std::string read_text(const fs::path& p) {
  std::error_code ec;
  // Checked before opening because on some platforms a folder opens as a stream and fails only
  // when read.
  if (!fs::is_regular_file(p, ec)) return "";
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, which is harmless here: only the input's bad bit is
  // tested, and the text is "" either way. Callers therefore cannot tell an empty file from a
  // missing one.
  ss << in.rdbuf();
  if (in.bad()) return "";
  std::string text = ss.str();
  return core::text::is_valid_utf8(text) ? text : "";
}

// What the socket members answer in a context outside a plugin engine.
std::string unavailable(const std::string& member, const char* what) {
  // The same kind of record a script parses from a working member, so it needs no special case:
  // for sockRead the error reads "tvp.sockRead: plugin sockets are not available in this build".
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = "tvp." + member + ": " + what + " are not available in this build";
  return core::json::dump_compact(j);
}

// A promise settled at once with a text.
js::Value settled_text(js::Context& c, const std::string& text) {
  // For answers known without waiting. The script still receives a promise, so it can await the
  // member the same way whether or not a worker was needed.
  auto p = c.new_promise();
  c.resolve(p.id, text);
  return p.promise;
}

// Runs the waiting part of a member on a worker thread; its record comes back through the
// pump and settles the promise.
js::Value spawn_text(js::Context& c, std::function<std::string(std::stop_token)> work) {
  // The work runs off the engine thread and gets no context, so it must own what it uses; callers
  // capture by value. Only the returned function touches the context, and it finds the promise
  // again by its id. As std::function requires copyable callables, so must the captures be.
  auto p = c.new_promise();
  c.spawn([work = std::move(work), id = p.id](std::stop_token stop) -> std::function<void(js::Context&)> {
    std::string answer = work(stop);
    return [answer = std::move(answer), id](js::Context& cc) { cc.resolve(id, answer); };
  });
  return p.promise;
}

}  // namespace

void log_line(const fs::path& log_file, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so output shows up at once even when standard output is a pipe and would
  // otherwise be buffered.
  std::fflush(stdout);
  // Opened anew in append mode for each line. The file is created when absent, but its folder is
  // not; without the folder the line reaches standard output only.
  std::ofstream out(log_file, std::ios::binary | std::ios::app);
  if (out) out << line << '\n';
}

std::string hex_encode(std::string_view bytes) { return core::to_hex(bytes); }

std::optional<fs::path> state_path(const fs::path& data_dir, const std::string& key) {
  if (!name_chars_ok(key)) return std::nullopt;
  return data_dir / "data" / key;
}

std::string auth_summary(const fs::path& data_dir) {
  auto a = auth_tolvane::load_auth(data_dir);
  Json j = Json::object();
  // Logged in means no more than a non-empty token in the loaded record; the token is not tried
  // against the service here.
  j["logged_in"] = !a.api_token.empty();
  j["api_token"] = a.api_token;
  j["api_base"] = auth_tolvane::maker_api_base();
  j["web"] = auth_tolvane::maker_web_address();
  // An absent id becomes JSON null rather than a missing key, so the record has the same keys in
  // either state.
  j["user_id"] = a.user_id ? Json(*a.user_id) : Json(nullptr);
  j["email"] = a.email;
  return core::json::dump_compact(j);
}

std::string state_read(const fs::path& data_dir, const std::string& key) {
  auto p = state_path(data_dir, key);
  return p ? read_text(*p) : "";
}

bool state_write(const fs::path& data_dir, const std::string& key, const std::string& text) {
  auto p = state_path(data_dir, key);
  if (!p) return false;
  std::error_code ec;
  // The result is not looked at: if the folder could not be made, opening the temporary file below
  // fails and the write answers false.
  fs::create_directories(p->parent_path(), ec);
  // A temporary name of this writer alone, so concurrent writers of one key (or of keys with
  // one stem) never share a half-written file; it goes away when the write fails.
  fs::path tmp = *p;
  // Replaces the key's extension, so "notes.json" is written as "notes.tmp." plus random digits.
  // It stays in the same folder as the target, which keeps the rename within one file system.
  tmp.replace_extension("tmp." + core::random_hex(8));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Closed by hand before the check, because buffered text may reach the disk only now; a full
    // disk can show up here and not at the output line above.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return false;
    }
  }
  // The rename puts the complete text in place of the old file, so a reader of the key sees the
  // old text or the new one, not a partial one. On failure the old text stays and only the
  // temporary file is removed.
  fs::rename(tmp, *p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

std::string config_read(const fs::path& data_dir, const std::string& name) {
  // A dot is an allowed character, so ".." needs its own test. It is refused anywhere in the name,
  // which also rules out "a..b".
  if (name.empty() || name.find("..") != std::string::npos || !name_chars_ok(name)) return "";
  return read_text(data_dir / "config" / name);
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The length is given explicitly because a digest may contain zero bytes. Its 32 bytes become 64
  // hexadecimal digits.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

core::Status register_bindings(js::Context& cx, BindingInputs in) {
  using R = core::Result<js::Value>;
  // One immutable copy shared by the closures, which run long after this function returns and, for
  // __sleep, on a worker thread as well.
  auto inputs = std::make_shared<const BindingInputs>(std::move(in));
  js::Value tvp = cx.object();
  js::Value env = cx.object();
  TV_CHECK(cx.set_property(env, "name", cx.string(inputs->name)));
  TV_CHECK(cx.set_property(env, "port", cx.number(inputs->port)));
  TV_CHECK(cx.set_property(env, "token", cx.string(inputs->token)));
  TV_CHECK(cx.set_property(env, "hostUrl", cx.string(inputs->host_url)));
  // A path is raw bytes on this platform and need not be valid UTF-8, so it is repaired before
  // becoming a script string. For such a path the script's text can differ from the real name.
  TV_CHECK(cx.set_property(env, "dataDir", cx.string(core::text::repair_utf8(inputs->data_dir.native()))));
  TV_CHECK(cx.set_property(tvp, "env", std::move(env)));

  TV_CHECK(cx.set_function(tvp, "tolvaneAuth", [inputs](js::Context& c, const js::Args&) -> R {
    return c.string(auth_summary(inputs->data_dir));
  }));
  TV_CHECK(cx.set_function(tvp, "log", [inputs](js::Context& c, const js::Args& a) -> R {
    std::string level = TV_TRY(a.string(0));
    std::string text = TV_TRY(a.string(1));
    log_line(inputs->log_file, "[plugin:" + level + "] " + text);
    return c.undefined();
  }));
  TV_CHECK(cx.set_function(tvp, "__sleep", [inputs](js::Context& c, const js::Args& a) -> R {
    // Longer waits are cut, not refused: 7200000 ms becomes 3600000, one hour.
    uint64_t ms = std::min<uint64_t>(TV_TRY(a.u64(0)), kMaxSleepMs);
    auto p = c.new_promise();
    c.spawn([inputs, ms, id = p.id](std::stop_token stop) -> std::function<void(js::Context&)> {
      // Zero skips the wait but still goes through the worker, so the promise settles after the
      // call and the script yields. The stop token goes to the clock so that a long sleep can be
      // ended early.
      if (ms > 0) inputs->clock->sleep_for(std::chrono::milliseconds(ms), stop);
      return [id](js::Context& cc) { cc.resolve_undefined(id); };
    });
    return p.promise;
  }));
  TV_CHECK(cx.set_function(tvp, "uuid", [](js::Context& c, const js::Args&) -> R { return c.string(core::uuid_v4()); }));
  TV_CHECK(cx.set_function(tvp, "b64enc", [](js::Context& c, const js::Args& a) -> R {
    return c.string(core::base64_encode(TV_TRY(a.bytes(0))));
  }));
  TV_CHECK(cx.set_function(tvp, "b64dec", [](js::Context& c, const js::Args& a) -> R {
    std::string text = TV_TRY(a.string(0));
    // White space is trimmed at both ends only; any inside the text is left for the strict decoder
    // to judge. " aGk=\n" decodes to "hi", and text that fails to decode gives an empty byte
    // string, not an exception.
    auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    size_t b = 0, e = text.size();
    while (b < e && ws(text[b])) ++b;
    while (e > b && ws(text[e - 1])) --e;
    auto d = core::base64_decode_strict(std::string_view(text).substr(b, e - b));
    return c.bytes(d ? *d : std::string());
  }));
  // Sockets need the engine's TLS configuration; a context outside a plugin engine answers
  // that they are not available (sockClose has nothing to close).
  // `params` names the parameter types: s string, u integer, b boolean, y byte string; they
  // are converted at the call, so a bad argument throws before any promise is made.
  auto later = [](std::string member, const char* what, std::string params) {
    return [member, what, params](js::Context& c, const js::Args& a) -> R {
      // The position in `params` is also the argument index: "uy" checks argument 0 as an integer
      // and argument 1 as bytes. The converted values are dropped; the first failure ends the
      // call.
      for (size_t i = 0; i < params.size(); ++i) {
        core::Status ok;
        switch (params[i]) {
          case 's': if (auto r = a.string(i); !r.ok()) ok = core::Error(r.error()); break;
          case 'u': if (auto r = a.u64(i); !r.ok()) ok = core::Error(r.error()); break;
          case 'b': if (auto r = a.boolean(i); !r.ok()) ok = core::Error(r.error()); break;
          default: if (auto r = a.bytes(i); !r.ok()) ok = core::Error(r.error()); break;
        }
        TV_CHECK(ok);
      }
      return settled_text(c, unavailable(member, what));
    };
  };
  TV_CHECK(cx.set_function(tvp, "http", [](js::Context& c, const js::Args& a) -> R {
    std::string url = TV_TRY(a.string(0));
    std::string init = TV_TRY(a.string(1));
    return spawn_text(c, [url, init](std::stop_token stop) { return tv_http(url, init, stop); });
  }));
  // The choice is made once, at registration. Both branches install the same five names, so a
  // script finds the functions in either kind of context.
  if (auto table = inputs->sockets) {
    TV_CHECK(cx.set_function(tvp, "sockConnect", [table](js::Context& c, const js::Args& a) -> R {
      std::string host = TV_TRY(a.string(0));
      uint16_t port = TV_TRY(a.u16(1));
      bool tls = TV_TRY(a.boolean(2));
      uint64_t ms = TV_TRY(a.u64(3));
      // The table is captured as a shared pointer, so it outlives a connect still under way when
      // the engine lets go of its own reference.
      return spawn_text(c, [table, host, port, tls, ms](std::stop_token st) {
        return sock_connect(*table, host, port, tls, ms, st);
      });
    }));
    TV_CHECK(cx.set_function(tvp, "sockUpgradeTls", [table](js::Context& c, const js::Args& a) -> R {
      uint64_t id = TV_TRY(a.u64(0));
      std::string name = TV_TRY(a.string(1));
      return spawn_text(c, [table, id, name](std::stop_token st) { return sock_upgrade_tls(*table, id, name, st); });
    }));
    TV_CHECK(cx.set_function(tvp, "sockRead", [table](js::Context& c, const js::Args& a) -> R {
      uint64_t id = TV_TRY(a.u64(0));
      uint64_t max = TV_TRY(a.u64(1));
      uint64_t ms = TV_TRY(a.u64(2));
      return spawn_text(c, [table, id, max, ms](std::stop_token st) { return sock_read(*table, id, max, ms, st); });
    }));
    TV_CHECK(cx.set_function(tvp, "sockWrite", [table](js::Context& c, const js::Args& a) -> R {
      uint64_t id = TV_TRY(a.u64(0));
      std::string bytes = TV_TRY(a.bytes(1));
      return spawn_text(c, [table, id, bytes](std::stop_token st) { return sock_write(*table, id, bytes, st); });
    }));
    TV_CHECK(cx.set_function(tvp, "sockClose", [table](js::Context& c, const js::Args& a) -> R {
      // Runs within the call and returns undefined, unlike the other socket members, which return
      // promises.
      sock_close(*table, TV_TRY(a.u64(0)));
      return c.undefined();
    }));
  } else {
    // The letters follow the parameters of the members above: "subu" is host, port, tls and the
    // time in ms. Change both together, or the two kinds of context will check different
    // arguments.
    TV_CHECK(cx.set_function(tvp, "sockConnect", later("sockConnect", "plugin sockets", "subu")));
    TV_CHECK(cx.set_function(tvp, "sockUpgradeTls", later("sockUpgradeTls", "plugin sockets", "us")));
    TV_CHECK(cx.set_function(tvp, "sockRead", later("sockRead", "plugin sockets", "uuu")));
    TV_CHECK(cx.set_function(tvp, "sockWrite", later("sockWrite", "plugin sockets", "uy")));
    TV_CHECK(cx.set_function(tvp, "sockClose", [](js::Context& c, const js::Args& a) -> R {
      TV_TRY(a.u64(0));
      return c.undefined();
    }));
  }
  // The table work of each WebSocket member happens here, in call order on the engine
  // thread; only its waits run on worker threads.
  auto ws = inputs->websockets;
  if (!ws) {
    // This table belongs to the closures alone and needs the clock set by hand, as wsClose
    // dereferences it.
    ws = std::make_shared<WsTable>();
    ws->clock = inputs->clock;
  }
  TV_CHECK(cx.set_function(tvp, "wsConnect", [ws](js::Context& c, const js::Args& a) -> R {
    std::string url = TV_TRY(a.string(0));
    std::string headers = TV_TRY(a.string(1));
    uint64_t ms = TV_TRY(a.u64(2));
    return spawn_text(c, [ws, url, headers, ms](std::stop_token st) { return ws_connect(*ws, url, headers, ms, st); });
  }));
  TV_CHECK(cx.set_function(tvp, "wsRecv", [ws](js::Context& c, const js::Args& a) -> R {
    uint64_t id = TV_TRY(a.u64(0));
    uint64_t ms = TV_TRY(a.u64(1));
    // The reader leaves the table before the worker starts, so the order of calls decides who gets
    // it, not the order in which threads run. Without a reader, the prepared answer settles the
    // promise at once.
    auto start = ws_take_reader(*ws, id);
    if (!start.reader) return settled_text(c, start.answer);
    return spawn_text(c, [ws, id, ms, reader = std::move(start.reader)](std::stop_token st) mutable {
      return ws_recv_taken(*ws, id, std::move(reader), ms, st);
    });
  }));
  TV_CHECK(cx.set_function(tvp, "wsSend", [ws](js::Context& c, const js::Args& a) -> R {
    uint64_t id = TV_TRY(a.u64(0));
    std::string text = TV_TRY(a.string(1));
    auto writer = ws_find_writer(*ws, id);
    // With no writer there is nothing to wait for; the same function is called with a null writer
    // to produce the answer, which keeps its form in one place.
    if (!writer) return settled_text(c, ws_send_with(*ws, id, nullptr, text, {}));
    return spawn_text(c, [ws, id, writer, text](std::stop_token st) { return ws_send_with(*ws, id, writer, text, st); });
  }));
  TV_CHECK(cx.set_function(tvp, "wsClose", [ws](js::Context& c, const js::Args& a) -> R {
    // Removal comes first and within the call, so later calls no longer find the socket while the
    // closing itself still waits on a worker. When no writer comes back, the promise resolves at
    // once.
    auto writer = ws_remove(*ws, TV_TRY(a.u64(0)));
    auto p = c.new_promise();
    if (!writer) {
      c.resolve_undefined(p.id);
      return p.promise;
    }
    c.spawn([ws, writer = std::move(writer), id = p.id](std::stop_token st) mutable -> std::function<void(js::Context&)> {
      ws_close_writer(std::move(writer), *ws->clock, st);
      return [id](js::Context& cc) { cc.resolve_undefined(id); };
    });
    return p.promise;
  }));
  TV_CHECK(cx.set_function(tvp, "sha256", [](js::Context& c, const js::Args& a) -> R {
    return c.string(sha256_hex(TV_TRY(a.string(0))));
  }));
  TV_CHECK(cx.set_function(tvp, "randomHex", [](js::Context& c, const js::Args& a) -> R {
    uint64_t n = TV_TRY(a.u64(0));
    // Out-of-range sizes are clamped: 0 becomes 1, 100 becomes 64, and 16 stays 16.
    n = n == 0 ? 1 : std::min<uint64_t>(n, 64);
    return c.string(core::random_hex(n));
  }));
  TV_CHECK(cx.set_function(tvp, "stateRead", [inputs](js::Context& c, const js::Args& a) -> R {
    return c.string(state_read(inputs->data_dir, TV_TRY(a.string(0))));
  }));
  TV_CHECK(cx.set_function(tvp, "stateWrite", [inputs](js::Context& c, const js::Args& a) -> R {
    std::string key = TV_TRY(a.string(0));
    std::string text = TV_TRY(a.string(1));
    return c.boolean(state_write(inputs->data_dir, key, text));
  }));
  TV_CHECK(cx.set_function(tvp, "configRead", [inputs](js::Context& c, const js::Args& a) -> R {
    return c.string(config_read(inputs->data_dir, TV_TRY(a.string(0))));
  }));
  return cx.set_global("tvp", std::move(tvp));
}

}  // namespace plugins::quickjs
