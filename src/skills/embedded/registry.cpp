/*
 * Serves a skill's endpoint scripts over HTTP on the loopback address and remembers which skills
 * have such a server. start binds a port, hands the serving loop to a background task, probes the
 * health route and only then enters the server in the registry. The serving task, the abort
 * function and the registry entry share one Served object, which carries the stop signal and the
 * finished flag. One mutex guards the registry; stop, stop_all and start release it before they
 * call an abort function.
 */
#include "skills/embedded/registry.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "api/http/json_body.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "skills/embedded/call.hpp"
#include "skills/server.hpp"
#include "skills/types.hpp"

namespace skills::embedded {

namespace fs = std::filesystem;

std::vector<std::string> endpoint_names(const types::Skill& skill) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code a missing folder does not throw: the loop is skipped and the list is empty.
  // An error midway ends the loop with the names found so far.
  fs::directory_iterator it(skill.dir / "server" / "endpoints", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().native();
    auto dot = file.rfind('.');
    // The last dot decides: "a.b.js" gives "a.b", while ".js" has no stem and is skipped.
    if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "js") continue;
    std::string stem = file.substr(0, dot);
    // The names go into JSON answers, which need valid UTF-8.
    if (!core::text::is_valid_utf8(stem)) continue;
    names.push_back(std::move(stem));
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// A static inside a function is built on first use and only once, even with several threads, so
// the order in which files initialise does not matter.
std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

// The mutex is not recursive: `op` must not call running_url, stop, start or stop_all, which lock
// it again.
void with_registry(const std::function<void(Registry&)>& op) {
  std::lock_guard g(registry_mu());
  op(registry());
}

std::optional<std::string> running_url(const std::string& name) {
  std::lock_guard g(registry_mu());
  auto it = registry().find(name);
  // An entry whose serving task has ended counts as not running but stays in the map until start
  // replaces it or stop removes it.
  if (it == registry().end() || !it->second.alive || !it->second.alive()) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(it->second.port);
}

void stop(const std::string& name) {
  std::function<void()> abort;
  {
    std::lock_guard g(registry_mu());
    auto it = registry().find(name);
    if (it == registry().end()) return;
    // Taken out under the lock and called after it, so other registry users do not wait for the
    // shutdown. A second stop finds no entry, so the abort runs once.
    abort = std::move(it->second.abort);
    registry().erase(it);
  }
  if (abort) abort();
}

namespace {

using core::json::Json;

// Overlapping starts of one skill's server run one after the other, so the later one finds
// the server the first started.
std::mutex& start_lock(const std::string& name) {
  static std::mutex mu;
  // Entries are never erased, so the returned reference stays valid. `mu` covers only the lookup
  // and is free again before the caller locks the skill's own mutex.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(mu);
  auto& m = locks[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// One running server: the HTTP server, its serving thread's end, and what stops its runs.
struct Served {
  std::unique_ptr<api::HttpServer> server;
  // Atomic because the serving task sets it while start's probe loop and the registry's alive
  // check read it from other threads.
  std::atomic<bool> finished{false};
  std::stop_source stop;
};

}  // namespace

Json health(const SrvState& st) {
  Json j = Json::object();
  j["ok"] = true;
  j["skill"] = st.skill.name;
  j["builtin"] = true;
  j["endpoints"] = st.endpoints;
  return j;
}

Json call(const SrvState& st, const std::string& name, const Json& body, std::stop_token stop) {
  auto fail = [](const std::string& error) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = error;
    return j;
  };
  // The name comes from the request path, so only names listed at start go further. A script added
  // later is unknown until the server is started anew.
  if (std::find(st.endpoints.begin(), st.endpoints.end(), name) == st.endpoints.end())
    return fail("unknown endpoint '" + name + "'");
  const Json* a = member(body, "args");
  const Json* s = member(body, "session");
  CallLimits limits;
  limits.stop = std::move(stop);
  auto r = call_endpoint_blocking(st.skill, name, a ? *a : Json::object(), s ? *s : Json::object(),
                                  EndpointCtx{}, limits);
  if (!r.ok()) return fail(r.error().message);
  return std::move(r.value());
}

core::Result<std::string> start(const types::Skill& skill) {
  std::lock_guard serial(start_lock(skill.name));
  if (auto url = running_url(skill.name)) return *url;
  uint16_t port = skill.state.port;
  if (port == 0) {
    auto free = server::find_free_port();
    if (!free.ok()) return core::fail(free.error().message);
    port = free.value();
  }
  auto names = endpoint_names(skill);
  if (names.empty()) return core::fail("skill '" + skill.name + "' ships no built-in endpoints");

  auto st = std::make_shared<const SrvState>(SrvState{skill, names});
  auto served = std::make_shared<Served>();
  auto router = std::make_shared<api::Router>();
  router->route("GET", "/", [st](api::Request&) { return api::Response::json(200, health(*st)); }, 1 << 20);
  // Weak because Served owns the server, whose handler owns the router and so this lambda; a
  // strong pointer would close a cycle and Served would never be freed.
  std::weak_ptr<Served> weak = served;
  router->route("POST", "/api/call/{name}", [st, weak](api::Request& req) {
    Json body;
    if (auto refused = api::read_json_body(req, body)) return *refused;
    // Left as it is when Served is gone; a default token never signals a stop.
    std::stop_token stop;
    if (auto s = weak.lock()) stop = s->stop.get_token();
    return api::Response::json(200, call(*st, req.param("name"), body, stop));
  }, kCallBodyLimit);

  api::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  // Both callbacks share ownership of the router, which has to outlive this function. The routes
  // above were given 1 MiB for the health check and 16 MiB for calls.
  opts.body_limit = [router](std::string_view m, std::string_view t) { return router->body_limit(m, t); };
  opts.handler = [router](api::Request& req) { return router->handle(req); };
  auto bound = api::HttpServer::bind(std::move(opts));
  if (!bound.ok())
    return core::fail("built-in server bind 127.0.0.1:" + std::to_string(port) + " failed: " + bound.error().message);
  served->server = std::move(bound.value());
  core::background::spawn([served] {
    // The end of the program stops the server too.
    std::stop_callback on_exit(core::background::stop_token(), [&] {
      served->stop.request_stop();
      served->server->stop();
    });
    (void)served->server->serve();
    served->finished = true;
  });
  auto abort = [served] {
    // Calls under way see this through their token; stopping the server alone would give their
    // scripts no signal.
    served->stop.request_stop();
    served->server->stop();
  };

  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto deadline = std::chrono::steady_clock::now() + kHealthWindow;
  bool healthy = false;
  // Ends on a healthy answer, after the window, or at once when the serving task has finished. The
  // deadline is tested only between probes, and a probe has a 5 s limit of its own: one begun at
  // 4.9 s may last until 9.9 s.
  while (!healthy && std::chrono::steady_clock::now() < deadline && !served->finished) {
    net::Request probe;
    probe.url = url + "/";
    probe.timeout = kHealthWindow;
    probe.connect_timeout = kHealthWindow;
    probe.no_proxy = true;
    auto r = net::perform(probe);
    if (r.ok() && r.value().status >= 200 && r.value().status < 300) healthy = true;
    else core::system_clock()->sleep_for(std::chrono::milliseconds(100), core::background::stop_token());
  }
  if (!healthy) {
    // Without this the background task would go on holding the port for a server nobody can look
    // up.
    abort();
    return core::fail("built-in server for '" + skill.name + "' did not become healthy");
  }
  RunningServer entry{port, [served] { return !served->finished.load(); }, abort};
  std::function<void()> replaced;
  {
    std::lock_guard g(registry_mu());
    auto& slot = registry()[skill.name];
    // The slot may hold an earlier server whose task has ended. For a new slot the function is
    // empty and nothing is called.
    replaced = std::move(slot.abort);
    slot = std::move(entry);
  }
  if (replaced) replaced();
  return url;
}

void stop_all() {
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard g(registry_mu());
    // The map is emptied before the first abort runs, so running_url already answers none while
    // the servers go down.
    for (auto& [name, e] : registry())
      if (e.abort) aborts.push_back(std::move(e.abort));
    registry().clear();
  }
  for (auto& a : aborts) a();
}

}  // namespace skills::embedded
