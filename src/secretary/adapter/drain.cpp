/*
 * Moves queued operations out of the page, performs them through the browser and stores each
 * outcome under the operation's id. The main loop takes a batch, performs it in order and writes
 * the results back, with small builders producing the page code for each step. The state shared
 * with the page is the run's entry in window.__tvRuns: its queue, its results and its done flag.
 */
#include "secretary/adapter/drain.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/unicode.hpp"

namespace secretary::adapter {

namespace {

// Only the exact text "1" turns the debug lines on.
bool debug_on() {
  const char* v = std::getenv("TV_DRAIN_DEBUG");
  return v && std::string_view(v) == "1";
}

// Opens a function that the caller must close with "})()", with r bound to the run's entry, or
// undefined when the page has none. The id is put between single quotes as it is, so it must hold
// no quote or backslash; the ids of next_run_id are letters and digits.
std::string entry(const std::string& run_id) { return "(() => { const r = (window.__tvRuns||{})['" + run_id + "']; "; }

std::string text_member(const Json& op, const char* key) {
  auto it = op.find(key);
  return it != op.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// Sends the press, then the release; a failed press returns at once and no release follows.
Json key_op(const std::shared_ptr<dererir_ude::cdp::client::CdpClient>& client, const std::string& sid,
            const Json& op) {
  const std::string key = text_member(op, "key"), code = text_member(op, "code");
  const int32_t vk = op_vk(op);
  for (const char* type : {"keyDown", "keyUp"}) {
    Json params{{"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk},
                {"nativeVirtualKeyCode", vk}};
    // Only a single character carries text: "a" does, while "Enter", five characters long, goes by
    // key and code alone.
    if (std::string_view(type) == "keyDown" && core::text::char_count(key) == 1) params["text"] = key;
    auto r = client->send_session("Input.dispatchKeyEvent", params, sid, 5.0);
    if (!r) return failure(r.error().message);
  }
  return Json{{"ok", true}};
}

}  // namespace

// splice(0) empties the queue and hands over its contents in one step, so an op is not taken twice
// unless it is put back. The gone answer has neither q nor done, so the drain polls again, which
// covers the time before the entry exists.
std::string take_script(const std::string& run_id) {
  // The run's own done flag (set by its wrapper), not the page-wide one: another wrapper that
  // starts and ends in the page meanwhile does not end this drain.
  return entry(run_id) +
         "if (!r) return JSON.stringify({gone:true}); return JSON.stringify({q: r.queue.splice(0), done: r.done === "
         "true}); })()";
}

// The id and the result go in as JSON, so quotes inside them cannot end the literal. A result that
// cannot be written as JSON is replaced by a bare failure, so that the script still gets an
// answer.
std::string result_script(const std::string& run_id, const std::string& op_id, const Json& result) {
  std::string text;
  try {
    text = core::json::dump_compact(result);
  } catch (...) {
    text = "{\"ok\":false}";
  }
  return entry(run_id) + "if (!r) return; r.results = r.results || {}; r.results[" +
         core::json::dump_compact(Json(op_id)) + "] = " + text + "; })()";
}

// Comparing with undefined lets any stored result count, even false or null.
std::string confirm_script(const std::string& run_id, const std::string& op_id) {
  return entry(run_id) + "return !!(r && r.results && r.results[" + core::json::dump_compact(Json(op_id)) +
         "] !== undefined); })()";
}

// unshift puts the op at the front, so the next take returns it ahead of ops queued since.
std::string put_back_script(const std::string& run_id, const Json& op) {
  return entry(run_id) + "if (r) r.queue.unshift(" + core::json::dump_compact(op) + "); })()";
}

int32_t op_coordinate(const Json& op, const char* key) {
  auto it = op.find(key);
  if (it == op.end() || !it->is_number()) return 0;
  const double d = it->get<double>();
  // NaN would pass both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // The limits come before the cast because casting a double outside the 32-bit range is
  // undefined. Thus 10.9 gives 10, -3.7 gives -3 and 3e9 gives 2147483647.
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(d));
}

int32_t op_vk(const Json& op) {
  auto it = op.find("vk");
  if (it == op.end()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // Above the signed 64-bit maximum the result is 0; below it the low 32 bits remain, so
    // 4294967309, which is 2^32 + 13, gives 13.
    return u <= uint64_t(std::numeric_limits<int64_t>::max()) ? static_cast<int32_t>(static_cast<int64_t>(u)) : 0;
  }
  if (it->is_number_integer()) return static_cast<int32_t>(it->get<int64_t>());
  return 0;
}

// Failures and unknown kinds come back as records rather than errors, so that they can be written
// back like a success. The client and session id serve only the keys; clicks use the backend's
// session.
Json perform_op(cdp::CdpBackend& backend, const std::shared_ptr<dererir_ude::cdp::client::CdpClient>& client,
                const std::string& session_id, const Json& op) {
  const std::string kind = text_member(op, "op");
  if (kind == "click") {
    const int32_t x = op_coordinate(op, "x"), y = op_coordinate(op, "y");
    auto session = backend.session();
    auto r = text_member(op, "pointer") == "touch" ? session->touch_click_coordinate(x, y)
                                                   : session->click_coordinate(x, y);
    return r ? Json{{"ok", true}} : failure(r.error().message);
  }
  if (kind == "key") return key_op(client, session_id, op);
  return failure("unknown trusted-input op");
}

void drain_trusted_input(const std::shared_ptr<cdp::CdpBackend>& backend, const std::string& run_id,
                         std::stop_token stop, core::Clock& clock) {
  auto session = backend->session();
  auto client = session->cdp();
  // Without a client or a session the drain ends silently, and ops the script queues are not
  // served.
  if (!client) return;
  auto sid = session->get_or_create_cdp_session(std::nullopt);
  if (!sid) return;
  const std::string take = take_script(run_id);
  const auto start = clock.now();
  int failures = 0;
  while (!stop.stop_requested() && clock.now() - start < std::chrono::seconds(120)) {
    auto got = backend->eval_raw(take);
    if (!got) {
      // A good poll resets the count. The 41st failure in a row ends the drain after 40 pauses of
      // 250 ms, so 10 s plus the polls' own time.
      if (++failures > 40) return;
      clock.sleep_for(std::chrono::milliseconds(250), stop);
      continue;
    }
    failures = 0;
    if (debug_on())
      std::fprintf(stderr, "[drain %s] take: %s\n", run_id.c_str(),
                   std::string(core::text::cut_bytes(core::json::dump_compact(*got), 200)).c_str());
    Json answer = *got;
    // The take script answers with JSON text. Text that does not parse becomes an empty object,
    // and the loop polls again.
    if (got->is_string()) {
      auto p = core::json::parse(got->get<std::string>());
      answer = p ? *p : Json::object();
    }
    // Noted before the batch but acted on after it, so ops that arrive together with done are
    // still performed.
    const bool done = answer.is_object() && answer.value("done", Json()).is_boolean() && answer["done"].get<bool>();
    if (answer.is_object() && answer.contains("q") && answer["q"].is_array())
      for (const Json& op : answer["q"]) {
        // Without an id there is no place to store a result, so the op is dropped; it has already
        // left the page's queue.
        if (!op.is_object() || !op.contains("id") || !op["id"].is_string() || op["id"].get<std::string>().empty())
          continue;
        const std::string id = op["id"].get<std::string>();
        if (debug_on()) std::fprintf(stderr, "[drain %s] op: %s\n", run_id.c_str(), core::json::dump_compact(op).c_str());
        // Neither stop nor the time limit is looked at inside a batch: once taken, its ops are
        // worked through to the end.
        const Json result = perform_op(*backend, client, *sid, op);
        (void)backend->eval_raw(result_script(run_id, id, result));
        if (result.value("ok", false) && !backend->eval_raw(confirm_script(run_id, id)))
          (void)backend->eval_raw(put_back_script(run_id, op));
      }
    if (done) return;
    clock.sleep_for(std::chrono::milliseconds(120), stop);
  }
}

}  // namespace secretary::adapter
