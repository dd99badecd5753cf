/*
 * Holds the text handling for a plugin's HTTP endpoint: it picks parameters out of a query string,
 * turns a script's returned text into a status and body, and supplies the error record and the
 * sign-in page. The body from answer_from_text suits content_type_for, since a JSON object or
 * array is written out again without leading space. The functions keep no state apart from the
 * page, which is built once.
 */
#include "plugins/quickjs/endpoint.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/json_order.hpp"
#include "core/unicode.hpp"

namespace plugins::quickjs {

using core::json::Json;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lets the decoder tell a bad digit from the valid value 0.
  return -1;
}

std::string percent_decode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Needs two more characters after the percent sign. "%4A" gives 4 * 16 + 10 = 74, the letter
    // J, while a cut or malformed escape such as "100%" or "%zz" is kept as it stands. A plus sign
    // is not turned into a space.
    if (v[i] == '%' && i + 2 < v.size()) {
      int hi = hex_digit(v[i + 1]), lo = hex_digit(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

std::string query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  // The bound includes the end itself: after a trailing "&" the start equals the size, where
  // substr still yields an empty piece instead of throwing.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    // The name is compared undecoded, and the first match wins: "a=1&a=2" gives 1. A piece without
    // "=" is skipped. Only the first "=" splits, so "t=x=y" gives "x=y" for t.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string v = percent_decode(piece.substr(eq + 1));
      // Checked after decoding, since escapes can form arbitrary bytes. A bad value ends the
      // search with "", the same answer as an absent or empty parameter.
      return core::text::is_valid_utf8(v) ? v : std::string();
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return "";
}

std::pair<int, std::string> answer_from_text(const std::string& text) {
  auto parsed = core::json::parse_strict(text);
  // Text that is not JSON is a plain answer and passes through unchanged. Valid JSON is written
  // out again below, so "[1, 2]" becomes "[1,2]".
  if (!parsed.ok()) return {200, text};
  Json v = std::move(parsed.value());
  int status = 200;
  if (v.is_object()) {
    auto it = v.find("__status");
    if (it != v.end() && (it->is_number_unsigned() || it->is_number_integer())) {
      // An unsigned value above the signed range could turn negative in the cast, so it is first
      // capped at 1000, which the range test below then rejects. A rejected value leaves the
      // status at 200.
      int64_t n = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 1000))
                                           : it->get<int64_t>();
      if (n >= 100 && n <= 999) status = static_cast<int>(n);
    }
    // Removed even when its value was not usable, so the key does not reach the client:
    // {"__status":404,"ok":false} answers 404 with {"ok":false}.
    core::json::swap_remove(v, "__status");
  }
  return {status, core::json::dump_compact(v)};
}

std::string_view content_type_for(std::string_view body) {
  // Judges by the first byte alone and does not parse. A JSON number or string, or a body with
  // leading space, therefore goes out as plain text.
  if (!body.empty() && (body[0] == '{' || body[0] == '[')) return "application/json";
  return "text/plain; charset=utf-8";
}

std::string error_body(std::string_view message) {
  Json j = Json::object();
  j["ok"] = false;
  // Dumping as JSON escapes quotes and line breaks in the message, so it can be arbitrary UTF-8
  // text.
  j["error"] = std::string(message);
  return core::json::dump_compact(j);
}

const std::string& sign_in_page() {
  // Built on the first call and returned by reference from then on. The script in it asks for the
  // status up to 120 times, 800 ms apart, so it gives up after 96 seconds plus the time of the
  // requests. Failed requests and unreadable answers just use up a turn; `ready` or a non-empty
  // `error` ends the loop early. Address and error are inserted as text, so markup in them is
  // shown, not run.
  static const std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>TolVane — Gmail sign-in</title>
<style>
  html, body { margin: 0; height: 100%; }
  body { background: #0b0f19; color: #e5e7eb; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
         display: flex; align-items: center; justify-content: center; }
  .card { background: #111827; border: 1px solid #1f2937; border-radius: 18px; max-width: 420px; width: calc(100% - 32px);
          padding: 32px 28px; box-sizing: border-box; text-align: center; }
  .mark { width: 56px; height: 56px; border-radius: 50%; margin: 0 auto 18px; display: flex; align-items: center;
          justify-content: center; font-size: 28px; color: #fff; background: #3b82f6; position: relative; }
  .mark.wait::after { content: ""; position: absolute; inset: 6px; border-radius: 50%; border: 3px solid rgba(255,255,255,.35);
                      border-top-color: #fff; animation: spin 0.9s linear infinite; }
  .mark.ok { background: #16a34a; }
  .mark.fail { background: #dc2626; }
  h1 { font-size: 20px; margin: 0 0 10px; }
  p { color: #9ca3af; margin: 0; line-height: 1.5; }
  @keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="card">
  <div id="mark" class="mark wait"></div>
  <h1 id="title">Completing Gmail sign-in…</h1>
  <p id="msg">Exchanging the authorization code with Google — this usually takes a second.</p>
</div>
<script>
(function () {
  var state = new URLSearchParams(location.search).get("state") || "";
  var mark = document.getElementById("mark");
  var title = document.getElementById("title");
  var msg = document.getElementById("msg");
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function success(address) {
    mark.className = "mark ok";
    mark.textContent = "✓";
    title.textContent = "Signed in to Google";
    msg.textContent = "";
    msg.appendChild(document.createTextNode("Gmail connected for "));
    var b = document.createElement("b");
    b.textContent = address == null ? "" : String(address);
    msg.appendChild(b);
    msg.appendChild(document.createTextNode("."));
    msg.appendChild(document.createElement("br"));
    msg.appendChild(document.createTextNode("You can close this tab and return to TolVane."));
  }
  function failure(error) {
    mark.className = "mark fail";
    mark.textContent = "✕";
    title.textContent = "Gmail sign-in failed";
    msg.textContent = error ? String(error) : "Timed out waiting for TolVane. Please try again from the Email panel.";
  }
  (async function () {
    var error = "";
    for (var i = 0; i < 120; i++) {
      await sleep(800);
      var j;
      try {
        var r = await fetch("/oauth/google/status?state=" + encodeURIComponent(state) + "&browser=1");
        j = JSON.parse(await r.text());
      } catch (e) { continue; }
      if (!j || typeof j !== "object") continue;
      if (j.ready) { success(j.address); return; }
      if (j.error) { error = j.error; break; }
    }
    failure(error);
  })();
})();
</script>
</body>
</html>
)HTML";
  return page;
}

}  // namespace plugins::quickjs
