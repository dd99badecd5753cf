/*
 * Gives an endpoint's script its access to HTTP, sockets, Base64, stored state and channel events.
 * register_helpers binds raw host functions to a `tv` object; those that may have to wait return a
 * promise, do the work in a spawned task and settle the promise in a callback that is handed the
 * context again. An HTTP request goes through url_origin, the allow-list, header filtering,
 * net::open and read_body_bounded, and comes back as one compact JSON string whether it worked or
 * not. The HTTP limits are shared by the whole process and guarded by a mutex.
 */
#include "skills/embedded/helpers.hpp"

#include <atomic>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "skills/embedded/emit.hpp"
#include "skills/embedded/state.hpp"
#include "skills/embedded/ws.hpp"
#include "core/base64.hpp"

namespace embedded {
extern const std::string_view skills_endpoint_prelude;
}

namespace skills::embedded {

using core::json::Json;

namespace {

// Guards limits_value. Callers receive a copy, so a request under way keeps the limits it started
// with when set_http_limits runs meanwhile.
std::mutex limits_mu;
HttpLimits limits_value;

// Bytes of 0x80 and above fail too, so a response header holding one is left out of the answer
// whole.
bool printable_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

// Uses a fixed set of six ASCII characters, independent of the locale. Text made only of them
// gives an empty string, because the first loop runs `a` up to `b`.
std::string trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

std::string failure(std::string_view error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::string(error);
  return core::json::dump_compact(j);
}

std::string describe(const net::TransportError& e) {
  return e.timed_out ? "operation timed out: " + e.innermost() : e.innermost();
}

}  // namespace

// Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours stay
// outside the range: '@' becomes 0x60, just below 'a', and '[' becomes 0x7b, just above 'z'. Bytes
// of 0x80 and above match no test, and empty text is no token.
bool is_token(std::string_view s) {
  auto tchar = [](unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!tchar(c)) return false;
  return true;
}

// Refusing CR and LF keeps a value from starting a header line of its own. Unlike printable_or_tab
// this lets bytes of 0x80 and above through, and an empty value passes.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The 1000 ms bounds a single read, not the body: a result that is neither chunk, end nor failure
// just loops again. After a failure `body` keeps what had been read until then.
std::optional<std::string> read_body_bounded(net::Stream& stream, uint64_t max_body, std::string& body) {
  for (;;) {
    std::string chunk;
    auto r = stream.read(chunk, std::chrono::milliseconds(1000));
    if (r == net::Stream::Read::Chunk) {
      // Checked before appending, so `body` never grows past the limit, while a body of exactly
      // max_body bytes passes. The message uses MiB only for whole ones: 134217728 reads "128
      // MiB", 1000 reads "1000 bytes".
      if (body.size() + chunk.size() > max_body)
        return "response larger than " + (max_body % (1ull << 20) == 0 ? std::to_string(max_body >> 20) + " MiB"
                                                                       : std::to_string(max_body) + " bytes");
      body += chunk;
    } else if (r == net::Stream::Read::End) {
      return std::nullopt;
    } else if (r == net::Stream::Read::Failed) {
      return describe(stream.error());
    }
  }
}

void set_http_limits(HttpLimits limits) {
  std::lock_guard lock(limits_mu);
  limits_value = limits;
}

HttpLimits http_limits() {
  std::lock_guard lock(limits_mu);
  return limits_value;
}

// The leading `::` is needed: inside this namespace a plain `embedded` would name
// skills::embedded, not the global namespace that holds the script.
std::string_view prelude() { return ::embedded::skills_endpoint_prelude; }

std::optional<std::string> url_origin(std::string_view text) {
  // The absolute-URI grammar has no fragment, so text with a "#" part gives none here and tv_http
  // answers "bad url".
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return std::nullopt;
  boost::urls::url_view u = *r;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Known so that an explicit port equal to the default can be left out: https with port 443 and
  // https without a port give the same origin, while port 8443 is appended as ":8443".
  int default_port;
  if (scheme == "http" || scheme == "ws") default_port = 80;
  else if (scheme == "https" || scheme == "wss") default_port = 443;
  else if (scheme == "ftp") default_port = 21;
  else return std::string("null");  // every other scheme has an opaque origin
  if (!u.has_authority()) return std::nullopt;
  std::string host(u.encoded_host_address());
  if (host.empty()) return std::nullopt;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // encoded_host_address gives an IPv6 address without its brackets. They are put back so that its
  // colons cannot run into the port.
  if (u.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  // A colon with no digits after it counts as no port.
  if (u.has_port() && !u.port().empty()) {
    unsigned long port = 0;
    for (char c : u.port()) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit keeps the number small however long the text is: at most 65535 *
      // 10 + 9 before the next test. Leading zeros vanish because the port is compared and printed
      // as a number, so "0443" on https equals the default.
      if (port > 65535) return std::nullopt;
    }
    if (static_cast<int>(port) != default_port) out += ":" + std::to_string(port);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) { return core::base64_decode_strict(in); }

// Refusals and transport errors come back as a record with ok false and an error text. The origin
// is settled before the options are even parsed.
std::string tv_http(const std::vector<std::string>& allowed, std::string_view url,
                    std::string_view options_json, std::stop_token stop) {
  auto origin = url_origin(url);
  if (!origin) return failure("tv.http: bad url '" + std::string(url) + "'");
  // Entries are compared as exact text, so they must already have the form url_origin produces:
  // lower case, no path and no default port. An https entry ending in ":443" would never match.
  if (std::find(allowed.begin(), allowed.end(), *origin) == allowed.end())
    return failure("tv.http: origin not allowed: " + *origin);

  Json opts = Json::object();
  // Options that do not parse leave the empty object, and `get` finds nothing in a value that is
  // not an object; both end in a plain GET without headers or body.
  if (auto p = core::json::parse(options_json); p.ok()) opts = std::move(p.value());
  // The pointers it returns lead into `opts`, so `opts` must not change while they are in use.
  auto get = [&](const char* key) -> const Json* {
    if (!opts.is_object()) return nullptr;
    auto it = opts.find(key);
    return it == opts.end() ? nullptr : &*it;
  };

  net::Request req;
  const Json* m = get("method");
  // A missing or non-string method means GET, but an empty string is refused because is_token
  // rejects it.
  req.method = core::text::to_upper(m && m->is_string() ? m->get<std::string>() : "GET");
  if (!is_token(req.method)) return failure("tv.http: bad method '" + req.method + "'");
  req.url = std::string(url);

  const Json* headers = get("headers");
  bool script_cookie = false;
  if (headers && headers->is_object()) {
    // The object's key order: keys sorted as the options object keeps them.
    std::vector<std::pair<std::string, const Json*>> entries;
    for (auto it = headers->begin(); it != headers->end(); ++it) entries.push_back({it.key(), &it.value()});
    std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [name, value] : entries) {
      // Set before the value is checked, so even a cookie header that is skipped below turns off
      // the `cookies` option.
      if (name == "Cookie" || name == "cookie") script_cookie = true;
      if (!value->is_string() || !is_token(name)) continue;
      std::string v = value->get<std::string>();
      // An unusable header is dropped silently and the request still goes out, whereas a bad
      // method or bad Base64 fails the call.
      if (!header_value_ok(v)) continue;
      std::string lname = name;
      for (char& c : lname)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      req.headers.push_back({lname, v});
    }
  }

  // The request carries exactly what the script gave: its headers, and its body whatever the
  // method (none when it gave none).
  req.only_given_headers = true;
  // A string body_b64 wins over `body`; one of another type is ignored and `body` is tried.
  // Trimming comes first because the strict decoder would refuse a trailing newline.
  if (const Json* b = get("body_b64"); b && b->is_string()) {
    auto decoded = base64_decode(trim_ws(b->get<std::string>()));
    if (!decoded) return failure("tv.http: body_b64 is not valid base64");
    req.body = std::move(*decoded);
    req.send_body = true;
  } else if (const Json* t = get("body"); t && t->is_string()) {
    req.body = t->get<std::string>();
    // Kept apart from the text itself so that an empty string sends an empty body, which differs
    // from sending none.
    req.send_body = true;
  }

  const Json* cookies = get("cookies");
  if (cookies && cookies->is_object() && !script_cookie) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto it = cookies->begin(); it != cookies->end(); ++it)
      if (it.value().is_string()) pairs.push_back({it.key(), it.value().get<std::string>()});
    // Sorting makes the header independent of the order the object yields: b=2 and a=1 become
    // "a=1; b=2". Cookies whose value is not a string are skipped.
    std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::string joined;
    for (auto& [k, v] : pairs) joined += (joined.empty() ? "" : "; ") + k + "=" + v;
    if (!joined.empty()) req.headers.push_back({"cookie", joined});
  }

  // Read once, so the time and the size limit come from the same setting.
  HttpLimits lim = http_limits();
  req.timeout = lim.time;
  req.connect_timeout = lim.time;
  // The client follows no redirects: a 3xx comes back as an ordinary answer, so the origin
  // checked above is the only place the request goes.
  auto opened = net::open(req, net::Cancel{std::move(stop), {}});
  if (!opened.ok()) return failure("tv.http: " + describe(opened.error()));
  auto& stream = *opened.value();

  Json hdrs = Json::object();
  for (const auto& [name, value] : stream.headers()) {
    if (!printable_or_tab(value)) continue;
    std::string lname = name;
    for (char& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Repeated headers are joined with a newline: two values "a=1" and "b=2" become "a=1\nb=2".
    // The script can split on it without doubt, since printable_or_tab has already ruled out
    // values containing one.
    if (hdrs.contains(lname)) hdrs[lname] = hdrs[lname].get<std::string>() + "\n" + value;
    else hdrs[lname] = value;
  }
  std::string content_type;
  // Goes back to the raw headers because `hdrs` may hold several values joined. Only the first
  // content-type counts; if its value is unprintable the type stays empty and the body is sent as
  // Base64.
  for (const auto& [name, value] : stream.headers()) {
    std::string lname = name;
    for (char& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lname != "content-type") continue;
    if (printable_or_tab(value)) content_type = value;
    break;
  }

  std::string body;
  if (auto err = read_body_bounded(stream, lim.max_body, body)) return failure("tv.http: body read failed: " + *err);

  Json rec = Json::object();
  // Says that the exchange completed, not that the server agreed: a 404 also has ok true, and the
  // script must look at `status`.
  rec["ok"] = true;
  rec["status"] = stream.status();
  rec["headers"] = std::move(hdrs);
  if (content_type.find("json") != std::string::npos || content_type.find("text") != std::string::npos) {
    // Repaired because the body may not be valid UTF-8 whatever its type claims, and it has to fit
    // into a JSON string.
    rec["text"] = core::text::repair_utf8(body);
  } else {
    rec["b64"] = core::base64_encode(body);
    // The size before encoding: a body of 3 bytes gives 3 here and 4 characters in `b64`.
    rec["bytes"] = body.size();
  }
  try {
    return core::json::dump_compact(rec);
  } catch (...) {
    return failure("tv.http: result encode failed");
  }
}

core::Status register_helpers(js::Context& cx, std::vector<std::string> allowed_origins,
                              types::Skill skill, EndpointCtx ctx) {
  using R = core::Result<js::Value>;
  js::Value tv = cx.object();
  // Held by shared pointers because the host functions outlive this call, and a spawned request
  // keeps its own reference to the list while it runs.
  auto origins = std::make_shared<const std::vector<std::string>>(std::move(allowed_origins));
  auto sk = std::make_shared<const types::Skill>(std::move(skill));
  std::string ns = ctx.state_ns();

  TV_CHECK(cx.set_function(tv, "__http", [origins](js::Context& c, const js::Args& a) -> R {
    std::string url = TV_TRY(a.string(0));
    std::string opts = TV_TRY(a.string(1));
    auto p = c.new_promise();
    // The task works on copies and never touches the context. Only the function it returns does,
    // finding the promise again by its id.
    c.spawn([origins, url, opts, id = p.id](std::stop_token stop) -> std::function<void(js::Context&)> {
      std::string answer = tv_http(*origins, url, opts, stop);
      return [answer = std::move(answer), id](js::Context& cc) { cc.resolve(id, answer); };
    });
    return p.promise;
  }));
  TV_CHECK(cx.set_function(tv, "__b64enc", [](js::Context& c, const js::Args& a) -> R {
    return c.string(core::base64_encode(TV_TRY(a.bytes(0))));
  }));
  TV_CHECK(cx.set_function(tv, "__b64dec", [](js::Context& c, const js::Args& a) -> R {
    std::string text = TV_TRY(a.string(0));
    auto d = base64_decode(trim_ws(text));
    // Text that does not decode gives empty bytes, the same answer as empty text.
    return c.bytes(d ? *d : std::string());
  }));
  // The connection tasks of this call's sockets live as long as the context's host functions.
  auto scope = std::make_shared<WsScope>();
  auto control = ctx.control;
  TV_CHECK(cx.set_function(tv, "__wsConnect", [origins, scope, control](js::Context& c, const js::Args& a) -> R {
    std::string url = TV_TRY(a.string(0));
    std::string headers = TV_TRY(a.string(1));
    std::string out = ws_connect(*scope, *origins, url, headers);
    if (control) {
      // The handle is read back out of the JSON answer; an answer without one records nothing. The
      // list needs its lock because SessionTask::end_run reads it from another thread to close the
      // run's sockets.
      auto j = core::json::parse(out);
      if (j.ok() && j.value().contains("handle")) {
        std::lock_guard g(control->mu);
        control->handles.push_back(j.value()["handle"].get<uint32_t>());
      }
    }
    auto p = c.new_promise();
    c.resolve(p.id, out);
    return p.promise;
  }));
  TV_CHECK(cx.set_function(tv, "__wsSend", [](js::Context& c, const js::Args& a) -> R {
    uint32_t handle = TV_TRY(a.u32(0));
    std::string data = TV_TRY(a.bytes(1));
    auto p = c.new_promise();
    // `mutable` lets the task move the data out of its capture instead of copying it.
    c.spawn([handle, data = std::move(data), id = p.id](std::stop_token stop) mutable -> std::function<void(js::Context&)> {
      std::string answer = ws_send(handle, std::move(data), stop);
      return [answer = std::move(answer), id](js::Context& cc) { cc.resolve(id, answer); };
    });
    return p.promise;
  }));
  TV_CHECK(cx.set_function(tv, "__wsRecv", [](js::Context& c, const js::Args& a) -> R {
    uint32_t handle = TV_TRY(a.u32(0));
    uint64_t timeout = TV_TRY(a.u64(1));
    auto p = c.new_promise();
    // A frame already queued is answered at once; only a receive that must wait takes a thread.
    if (auto now = ws_recv_ready(handle)) {
      c.resolve(p.id, *now);
      return p.promise;
    }
    c.spawn([handle, timeout, id = p.id](std::stop_token stop) -> std::function<void(js::Context&)> {
      std::string answer = ws_recv(handle, timeout, stop);
      return [answer = std::move(answer), id](js::Context& cc) { cc.resolve(id, answer); };
    });
    return p.promise;
  }));
  TV_CHECK(cx.set_function(tv, "__wsClose", [](js::Context& c, const js::Args& a) -> R {
    ws_close(TV_TRY(a.u32(0)));
    return c.undefined();
  }));
  TV_CHECK(cx.set_function(tv, "__stateGet", [sk, ns](js::Context& c, const js::Args& a) -> R {
    std::string key = TV_TRY(a.string(0));
    Json state = skill_state_load(*sk);
    // Stays null when the namespace or the key is missing, so the script receives the text "null".
    // The state is loaded anew on each call.
    Json value;
    if (state.is_object()) {
      auto space = state.find(ns);
      if (space != state.end() && space->is_object()) {
        auto v = space->find(key);
        if (v != space->end()) value = *v;
      }
    }
    return c.string(core::json::dump_compact(value));
  }));
  TV_CHECK(cx.set_function(tv, "__stateSet", [sk, ns](js::Context& c, const js::Args& a) -> R {
    std::string key = TV_TRY(a.string(0));
    std::string text = TV_TRY(a.string(1));
    Json value;
    // Text that does not parse leaves a null value, and storing null removes the key, just as the
    // text "null" does.
    if (auto p = core::json::parse(text); p.ok()) value = std::move(p.value());
    skill_state_set_namespaced(*sk, ns, key, std::move(value));
    return c.undefined();
  }));
  // Events reach the channel of the context's sink; a call without one emits nothing.
  TV_CHECK(cx.set_function(tv, "__emit", [sink = ctx.emit](js::Context& c, const js::Args& a) -> R {
    publish_channel_event(sink, TV_TRY(a.string(0)));
    return c.undefined();
  }));
  // Made global last, once the functions are on it.
  return cx.set_global("tv", std::move(tv));
}

}  // namespace skills::embedded
