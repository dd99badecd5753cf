/*
 * Runs embedded plugins, each on a worker thread with its own event loop, and keeps them in a
 * registry by name. `start` enters a handle, spawns `run_blocking` and probes "/" until it
 * answers; `stop` removes the handle and raises a flag that the engine's watcher polls. On the
 * engine thread a `Session` reads each request and queues it, `drive` hands it to a script
 * function, and the settled promise sends the answer back through the session. Script state
 * belongs to that thread alone: others reach it by posting to the loop, by the stop flag or by the
 * interrupt source.
 */
#include "plugins/quickjs/runtime.hpp"

#include <cstdio>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/http/security.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "js/engine.hpp"
#include "net/http.hpp"
#include "plugins/quickjs/bindings.hpp"
#include "plugins/quickjs/endpoint.hpp"
#include "plugins/quickjs/scripts.hpp"
#include "plugins/quickjs/sockets.hpp"
#include "plugins/quickjs/websockets.hpp"

namespace plugins::quickjs {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- Registry

namespace {

// Not recursive: an `op` that calls `running`, `bound_port` or `stop` would lock it twice. Where a
// slot's mutex is needed too, this one is taken first.
std::mutex registry_mu;
std::optional<RuntimeMap> registry;

// The slot stays empty until `start` has seen a healthy probe, so an engine still booting does not
// count as running.
bool is_running(const RuntimeHandle& h) {
  if (h.stop_flag->load()) return false;
  std::lock_guard g(h.join_slot->mu);
  return h.join_slot->task && !h.join_slot->task->finished.load();
}

// Marks the task finished however the engine thread ends.
struct FinishOnExit {
  std::shared_ptr<EngineTask> task;
  ~FinishOnExit() { task->finished.store(true); }
};

}  // namespace

void with_registry(const std::function<void(RuntimeMap&)>& op) {
  std::lock_guard g(registry_mu);
  if (!registry) registry.emplace();
  op(*registry);
}

bool running(const std::string& name) {
  bool out = false;
  with_registry([&](RuntimeMap& m) {
    auto it = m.find(name);
    out = it != m.end() && is_running(it->second);
  });
  return out;
}

std::optional<uint16_t> bound_port(const std::string& name) {
  std::optional<uint16_t> out;
  with_registry([&](RuntimeMap& m) {
    auto it = m.find(name);
    if (it != m.end() && is_running(it->second)) out = it->second.port;
  });
  return out;
}

void stop(const std::string& name) {
  std::optional<RuntimeHandle> gone;
  with_registry([&](RuntimeMap& m) {
    auto it = m.find(name);
    if (it == m.end()) return;
    // Moved out before the erase, since the slot's mutex must outlive the guard below; the handle
    // itself is released after the registry lock.
    gone = std::move(it->second);
    m.erase(it);
    // The engine notices at its watcher's next look, up to 300 ms later, so its port can still be
    // bound when this returns.
    gone->stop_flag->store(true);
    std::lock_guard g(gone->join_slot->mu);
    gone->join_slot->task.reset();
  });
}

core::Status start(const StartArgs& a) {
  bool same = false, other = false;
  with_registry([&](RuntimeMap& m) {
    auto it = m.find(a.name);
    if (it == m.end() || !is_running(it->second)) return;
    (it->second.port == a.port ? same : other) = true;
  });
  if (same) return {};
  // Outside `with_registry`, because `stop` takes the same mutex.
  if (other) stop(a.name);

  RuntimeHandle h;
  h.stop_flag = std::make_shared<std::atomic<bool>>(false);
  h.join_slot = std::make_shared<JoinSlot>();
  h.port = a.port;
  with_registry([&](RuntimeMap& m) {
    auto it = m.find(a.name);
    // An engine that ended by itself leaves its entry behind: after generation 1 the next start
    // gets 2, and a late timeout of the first one can tell that the entry is no longer its own.
    h.generation = it == m.end() ? 1 : it->second.generation + 1;
    // The map gets a copy, but flag and slot are shared, so the task stored through `h` below is
    // seen by the registry.
    m[a.name] = h;
  });
  const uint64_t generation = h.generation;

  // Filled by position: the order must follow the members of `EngineInputs`.
  EngineInputs in{a.name, a.folder, a.entry, a.port, a.token, a.host_url, a.data_dir,
                  h.stop_flag, a.folder / "service.log", a.clock};
  auto task = std::make_shared<EngineTask>();
  // The lambda owns its copy of `in`; the engine keeps only a reference to it, so the copy has to
  // last until `run_blocking` returns.
  core::blocking::spawn([in, task] {
    // Declared first and so destroyed last: `finished` turns true only after an error has been
    // logged.
    FinishOnExit mark{task};
    core::Status r = run_blocking(in);
    if (!r.ok()) log_line(in.log_file, "[" + in.name + "] runtime exited: " + r.error().message);
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(a.port);
  net::Request probe;
  probe.url = url + "/";
  probe.timeout = std::chrono::milliseconds(3000);
  probe.connect_timeout = std::chrono::milliseconds(3000);
  probe.no_proxy = true;
  const auto deadline = a.clock->now() + kHealthDeadline;
  for (;;) {
    // Looked at between probes, so a probe begun just before the deadline may still succeed.
    if (a.clock->now() >= deadline) {
      with_registry([&](RuntimeMap& m) {
        auto it = m.find(a.name);
        // The raised flag ends the engine and makes `is_running` false, though the entry stays.
        // Another generation belongs to a later start and is left alone.
        if (it != m.end() && it->second.generation == generation) it->second.stop_flag->store(true);
      });
      return core::Error{"embedded runtime for '" + a.name + "' did not become healthy"};
    }
    // Reached when boot failed or main() settled before a probe got through; an error's cause goes
    // to service.log, not into this result.
    if (task->finished.load()) return core::Error{"embedded runtime for '" + a.name + "' exited during boot"};
    auto r = net::perform(probe);
    // `Session::route` answers "/" without calling a script, so a 2xx shows that the endpoint and
    // its loop work, not that main() succeeded.
    if (r.ok() && r.value().status >= 200 && r.value().status <= 299) {
      {
        std::lock_guard g(h.join_slot->mu);
        // From here on `is_running` reports the engine as running.
        h.join_slot->task = task;
      }
      std::printf("[plugins] embedded runtime '%s' up on %s\n", a.name.c_str(), url.c_str());
      std::fflush(stdout);
      return {};
    }
    a.clock->sleep_for(kProbeRetry);
  }
}

// ---- Engine thread

namespace {

class Engine;

// Wakes the engine loop from other threads (host work that finished); cleared before the
// loop's io_context goes away.
struct Waker {
  // Held by the waking thread during the whole `schedule` call, so `run` cannot clear `engine` and
  // let the loop go while a post is under way.
  std::mutex mu;
  Engine* engine = nullptr;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One client connection, kept alive by the shared pointers in its pending handlers and queued
// replies; it goes when the last of them does. It serves one request at a time: `respond` starts
// the next read only once its write is done.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Engine& e) : sock_(std::move(s)), engine_(e) {}
  void read_next();
  void respond(int status, std::string_view content_type, std::string body);

 private:
  void on_header(beast::error_code ec);
  void on_body(beast::error_code ec);
  void route();
  void fail_read(beast::error_code ec);

  tcp::socket sock_;
  // Sessions held by leftover handlers are destroyed with the io_context, after the engine, so a
  // destructor must not use this.
  Engine& engine_;
  // Kept across requests, as a read may already have brought in the start of the next one.
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  // Beast's number for HTTP/1.1, used when a request is refused before its version is known.
  unsigned version_ = 11;
};

// One plugin run from boot to teardown. Its queues, busy flags and script objects carry no locks
// because only the thread running `io_` touches them; `schedule` may be called from any thread,
// and `watch_stop` has a thread of its own.
class Engine {
 public:
  Engine(asio::io_context& io, const EngineInputs& in)
      : io_(io), in_(in), acceptor_(io), policy_("127.0.0.1", in.port),
        requests_(kRequestQueue), callbacks_(kCallbackQueue), rng_(std::random_device{}()) {}

  core::Status run();

  // Called from the endpoint's handlers.
  void dispatch(DispatchReq req, std::function<void(bool)> queued) { requests_.send(std::move(req), std::move(queued)); }
  void callback(std::pair<std::string, std::string> pair, std::function<void(bool)> queued) {
    callbacks_.send(std::move(pair), std::move(queued));
  }
  const api::HostPolicy& policy() const { return policy_; }

  // Schedules one pass of the loop; any thread.
  void schedule() {
    // Many wakes make one pass: `exchange` returns the old value, so only the first wake since the
    // last pass began posts.
    if (!drive_posted_.exchange(true)) asio::post(io_, [this] { drive(); });
  }

 private:
  core::Status boot();
  void accept();
  void drive();
  bool step_request();
  bool step_callback();
  void finish(core::Status result);
  void watch_stop(std::stop_token st);

  asio::io_context& io_;
  const EngineInputs& in_;
  tcp::acceptor acceptor_;
  api::HostPolicy policy_;
  BoundedQueue<DispatchReq> requests_;
  BoundedQueue<std::pair<std::string, std::string>> callbacks_;
  std::mt19937 rng_;
  std::atomic<bool> drive_posted_{false};
  std::stop_source interrupt_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

  std::shared_ptr<SocketTable> sockets_;
  std::shared_ptr<WsTable> websockets_;
  ScriptList libs_;
  std::string entry_source_;
  // Declared before `cx_` so that the context is destroyed first, also when boot fails and `run`
  // returns before its own resets.
  std::unique_ptr<js::Runtime> rt_;
  std::unique_ptr<js::Context> cx_;
  // Set while a dispatch promise is unsettled; further requests wait in the queue, so scripts
  // handle one at a time.
  bool request_busy_ = false;
  bool callback_busy_ = false;
  // Empty until main() settles or the scripts fail to start; `drive` then ends the run with it.
  std::optional<core::Status> main_result_;
  bool finished_ = false;
  core::Status result_;
};

core::Status Engine::boot() {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), in_.port);
  // The port comes first, so a taken one fails before any script is loaded. Each step runs only if
  // the one before left `ec` clear, and clients connecting after `listen` wait until `run` calls
  // `accept`.
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error{"bind 127.0.0.1:" + std::to_string(in_.port) + ": " + ec.message()};

  auto tls = build_tls_connector();
  if (!tls.ok()) {
    log_line(in_.log_file, "[" + in_.name + "] TLS setup failed: " + tls.error().message);
    return tls.error();
  }
  sockets_ = std::make_shared<SocketTable>();
  sockets_->tls = std::move(tls.value());
  sockets_->clock = in_.clock;
  websockets_ = std::make_shared<WsTable>();
  websockets_->clock = in_.clock;

  libs_ = TV_TRY(load_scripts(in_.folder, "lib"));
  const fs::path entry_path = in_.folder / in_.entry;
  entry_source_ = TV_TRY(read_script_text(entry_path));
  if (entry_source_.size() > kMaxScriptBytes) return core::Error{"entry script too large: " + entry_path.string()};

  auto rt = js::Runtime::create();
  if (!rt.ok()) return core::Error{"js runtime: " + rt.error().message};
  rt_ = std::move(rt.value());
  // The stop flag reaches a script that never yields through the engine's interrupt
  // handler; nothing else about the run is bounded.
  rt_->limit(js::RunLimits{std::chrono::milliseconds(0), interrupt_.get_token()});
  auto cx = js::Context::create(*rt_);
  if (!cx.ok()) return core::Error{"js context: " + cx.error().message};
  cx_ = std::move(cx.value());
  // The callback holds the shared waker and not `this`, because host work may finish after the
  // engine is gone; it then finds a null pointer.
  auto waker = waker_;
  waker->engine = this;
  cx_->set_wake([waker] {
    std::lock_guard g(waker->mu);
    if (waker->engine) waker->engine->schedule();
  });

  BindingInputs bi{in_.log_file, in_.data_dir, in_.token, in_.host_url, in_.name, in_.port, in_.clock, sockets_,
                   websockets_};
  if (auto r = register_bindings(*cx_, bi); !r.ok()) return core::Error{"bindings: " + r.error().message};
  log_line(in_.log_file, "[" + in_.name + "] TMP: entering script eval");
  // The queues call this from inside `send`; `schedule` only posts, so no script runs within a
  // session's handler.
  requests_.on_ready([this] { schedule(); });
  callbacks_.on_ready([this] { schedule(); });
  return {};
}

// Runs on the watcher thread. `st` is how `run` ends the watch when the loop finished for another
// reason.
void Engine::watch_stop(std::stop_token st) {
  for (;;) {
    if (in_.stop_flag->load()) {
      // Before the post: a script that never yields holds the loop's thread, and the posted
      // `finish` could not run until the interrupt frees it.
      interrupt_.request_stop();
      asio::post(io_, [this] { finish({}); });
      return;
    }
    if (!in_.clock->sleep_for(kStopTick, st)) return;
  }
}

// Keeps one accept pending: the paths that go on serving call this again, and the others let it
// lapse.
void Engine::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (finished_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // A full descriptor table and the like pass; the listener itself failing ends the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        accept();
        return;
      }
      finish(core::Error{"http server: " + ec.message()});
      return;
    }
    std::make_shared<Session>(std::move(s), *this)->read_next();
    accept();
  });
}

core::Status Engine::run() {
  if (auto b = boot(); !b.ok()) {
    beast::error_code ec;
    acceptor_.close(ec);
    return b;
  }
  accept();
  // The script task: evaluation and the synchronous part of main() run before any request
  // or callback reaches the scripts.
  asio::post(io_, [this] {
    auto p = run_scripts(*cx_, libs_, in_.entry, entry_source_, in_.name, in_.log_file);
    if (!p.ok()) {
      main_result_ = core::Error{p.error().message};
    } else {
      auto w = cx_->on_settled(p.value(), [this](js::Context& c, js::Context::Settled s) {
        main_result_ = main_outcome(c, s);
      });
      if (!w.ok()) main_result_ = core::Error{w.error().message};
    }
    // Needed even with nothing queued, as `drive` both pumps the context and acts on
    // `main_result_`.
    schedule();
  });
  // Started after boot, so a stop raised meanwhile is found at its first look.
  std::jthread watcher([this](std::stop_token st) { watch_stop(st); });
  // Blocks until `finish` stops the loop; the pending accept keeps it from running out of work
  // before that.
  io_.run();
  watcher.request_stop();
  // The watcher uses `io_`, `in_` and `interrupt_`, so it has to be gone before they are.
  watcher.join();
  log_line(in_.log_file, "[" + in_.name + "] embedded runtime stopped");
  {
    std::lock_guard g(waker_->mu);
    waker_->engine = nullptr;
  }
  beast::error_code ec;
  acceptor_.close(ec);
  // Closed before they are emptied: `take` would otherwise let waiting senders in, while `close`
  // tells them no.
  requests_.close();
  callbacks_.close();
  // Dropping an item frees its reply and with it the hold on its session.
  while (requests_.take()) {
  }
  while (callbacks_.take()) {
  }
  // The context was made in the runtime and goes first.
  cx_.reset();
  rt_.reset();
  sockets_.reset();
  websockets_.reset();
  return result_;
}

// The first call decides the result and later ones do nothing, as when a stop is posted just after
// main() has settled. Handlers still queued behind the current one are not run.
void Engine::finish(core::Status result) {
  if (finished_) return;
  finished_ = true;
  // A stop also ends a script the interrupt cut short; that is no failure of the plugin.
  result_ = interrupt_.stop_requested() ? core::Status{} : std::move(result);
  io_.stop();
}

void Engine::drive() {
  // Cleared before the work, so a wake arriving during the pass posts another one and is not lost.
  drive_posted_.store(false);
  if (finished_) return;
  // Rounds until nothing moves; after a bounded number the pass yields to the endpoint's
  // sockets and comes back.
  for (int round = 0; round < 64; ++round) {
    bool moved = cx_->pump();
    // A random start gives no source a fixed priority. With `first` 2 the order is callback, main
    // result, request.
    const int first = static_cast<int>(rng_() % 3);
    for (int k = 0; k < 3 && !finished_; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (main_result_) {
            core::Status r = *main_result_;
            finish(r.ok() ? r : core::Status(core::Error{"plugin main: " + r.error().message}));
          }
          break;
        case 1: moved |= step_request(); break;
        default: moved |= step_callback(); break;
      }
    }
    if (finished_ || !moved) return;
  }
  // The flag was cleared at the top, so this posts a new pass behind the handlers already waiting.
  schedule();
}

// Returns true when a request was taken, even if it failed, so that `drive` makes another round.
// Each path that answers returns right after, which keeps `reply` to one call.
bool Engine::step_request() {
  if (request_busy_) return false;
  auto req = requests_.take();
  if (!req) return false;
  auto reply = std::make_shared<std::function<void(int, std::string)>>(std::move(req->reply));
  auto failed = [reply](const std::string& msg) { (*reply)(500, error_body("dispatch failed: " + msg)); };
  // Looked up for each request, so the function the scripts have set by then is the one called.
  js::Value fn = cx_->global("__tvDispatch");
  if (!cx_->is_function(fn)) {
    failed(js::conversion_text(cx_->type_name(fn), "function"));
    return true;
  }
  auto r = cx_->call(fn, {cx_->string(req->method), cx_->string(req->path), cx_->string(req->query),
                          cx_->string(req->body)});
  if (!r.ok()) {
    failed(r.error().message);
    return true;
  }
  if (!cx_->is_promise(r.value())) {
    failed(js::conversion_text("__tvDispatch", "promise"));
    return true;
  }
  // Set before the registration, so the handler's reset comes later whenever it runs.
  request_busy_ = true;
  auto w = cx_->on_settled(r.value(), [this, reply, failed](js::Context& c, js::Context::Settled s) {
    request_busy_ = false;
    // The client gets a fixed text; the value the script rejected with is not passed on.
    if (!s.fulfilled) return failed(std::string(js::kException));
    if (!c.is_string(s.value)) return failed(js::conversion_text(c.type_name(s.value), "string"));
    auto text = c.to_string(s.value);
    if (!text.ok()) return failed(text.error().message);
    // A reply of {"__status":404,"a":1} goes out as status 404 with the body {"a":1}.
    auto [status, body] = answer_from_text(text.value());
    (*reply)(status, std::move(body));
  });
  if (!w.ok()) {
    // Without this reset no later request would be taken.
    request_busy_ = false;
    failed(w.error().message);
  }
  return true;
}

// The browser gets its page once the pair is queued, so failures here have nobody to answer to and
// the pair is simply dropped. As with requests, one promise is awaited at a time.
bool Engine::step_callback() {
  if (callback_busy_) return false;
  auto pair = callbacks_.take();
  if (!pair) return false;
  js::Value fn = cx_->global("__tvCompleteCallback");
  if (!cx_->is_function(fn)) return true;
  auto r = cx_->call(fn, {cx_->string(pair->first), cx_->string(pair->second)});
  if (!r.ok() || !cx_->is_promise(r.value())) return true;
  callback_busy_ = true;
  if (!cx_->on_settled(r.value(), [this](js::Context&, js::Context::Settled) { callback_busy_ = false; }).ok())
    callback_busy_ = false;
  return true;
}

// ---- Endpoint sessions

void Session::read_next() {
  // A Beast parser serves a single message, so each request gets a new one.
  parser_.emplace();
  // Set before the header is read, because a Content-Length over 16 MiB is already refused while
  // the header is parsed; `on_header` checks for that error.
  parser_->body_limit(kMaxRequestBody);
  auto self = shared_from_this();
  http::async_read_header(sock_, buf_, *parser_, [self](beast::error_code ec, size_t) { self->on_header(ec); });
}

void Session::fail_read(beast::error_code ec) {
  const std::string why = ec == http::error::body_limit ? "length limit exceeded" : ec.message();
  // The rest of the body may be unread and would be taken for the next request, so the connection
  // must close.
  keep_alive_ = false;
  respond(400, "application/json", error_body("read body: " + why));
}

void Session::on_header(beast::error_code ec) {
  if (ec == http::error::body_limit) return fail_read(ec);
  // Also the usual end of a kept-alive connection: the client has closed it, so there is no
  // request to answer.
  if (ec) {
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  const auto& req = parser_->get();
  keep_alive_ = req.keep_alive();
  version_ = req.version();
  // Pages of other sites in the user's browser (a cross-site request, a rebound DNS name)
  // must not reach the plugin's scripts.
  std::string host(req[http::field::host]);
  if (!engine_.policy().host_allowed(host)) {
    // Refused before the body is read, so the connection cannot be used again.
    keep_alive_ = false;
    auto f = api::forbidden_host();
    return respond(f.status, "application/json", f.body);
  }
  // A request without an Origin header passes, since clients other than browsers commonly send
  // none.
  if (auto origin = req.find(http::field::origin); origin != req.end() &&
                                                    !engine_.policy().origin_allowed(std::string(origin->value()))) {
    keep_alive_ = false;
    auto f = api::forbidden_origin();
    return respond(f.status, "application/json", f.body);
  }
  auto self = shared_from_this();
  http::async_read(sock_, buf_, *parser_, [self](beast::error_code e, size_t) { self->on_body(e); });
}

void Session::on_body(beast::error_code ec) {
  if (ec) return fail_read(ec);
  route();
}

void Session::route() {
  Request req = parser_->release();
  std::string target(req.target());
  const size_t q = target.find('?');
  // Without a "?" `q` is npos and the whole target is the path; "/a?b=1?c" splits into "/a" and
  // "b=1?c".
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  if (path.empty()) path = "/";
  // Answered here, so it works while a script's promise is pending and the scripts do not see this
  // path.
  if (path == "/") return respond(200, "application/json", R"({"ok":true,"embedded":true})");
  auto self = shared_from_this();
  if (path == "/oauth/google/callback") {
    std::string state = query_param(query, "state");
    if (state.empty()) return respond(200, "text/html; charset=utf-8", sign_in_page());
    std::string error = query_param(query, "error");
    // An error wins over a code: "error=access_denied&code=x" hands on "access_denied".
    std::string value = error.empty() ? query_param(query, "code") : error;
    // The page goes out once the pair is queued or refused, not when the script has handled it;
    // with 16 pairs queued the browser waits for room.
    engine_.callback({state, value}, [self](bool) { self->respond(200, "text/html; charset=utf-8", sign_in_page()); });
    return;
  }
  DispatchReq d;
  d.method = std::string(req.method_string());
  d.path = path;
  d.query = query;
  // Scripts get the body as text, so bytes that are not valid UTF-8 arrive repaired, not as sent.
  d.body = core::text::repair_utf8(req.body());
  d.reply = [self](int status, std::string body) {
    // Chosen before `body` is moved away.
    auto ct = content_type_for(body);
    self->respond(status, ct, std::move(body));
  };
  // When the request is queued the answer comes later through `d.reply`; when it is refused that
  // reply is not called, so this is the one response.
  engine_.dispatch(std::move(d), [self](bool queued) {
    if (!queued) self->respond(500, "application/json", error_body("runtime queue closed"));
  });
}

void Session::respond(int status, std::string_view content_type, std::string body) {
  // Shared with the write's handler, because `async_write` needs the message to stay alive until
  // it completes.
  auto res = std::make_shared<Response>(static_cast<http::status>(status), version_);
  res->set(http::field::content_type, content_type);
  res->body() = std::move(body);
  res->keep_alive(keep_alive_);
  // Sets Content-Length from the body, so it must follow the body's assignment.
  res->prepare_payload();
  auto self = shared_from_this();
  http::async_write(sock_, *res, [self, res](beast::error_code ec, size_t) {
    if (!ec && self->keep_alive_) return self->read_next();
    beast::error_code ignored;
    self->sock_.shutdown(tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace

core::Status run_blocking(const EngineInputs& in) {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    return core::Error{std::string("runtime: ") + e.what()};
  }
  core::Status r;
  {
    // The inner scope destroys the engine before `io`, which its acceptor depends on.
    Engine engine(*io, in);
    r = engine.run();
  }
  return r;
}

}  // namespace plugins::quickjs
