// The relay connection task and one relay session: connect, register, run, tear down.
#include <algorithm>
#include <cstdio>

#include "bridge_entries/session_parts.hpp"
#include "core/background.hpp"
#include "core/channel.hpp"
#include "core/unicode.hpp"
#include "net/websocket.hpp"

namespace bridge_entries {

using namespace std::chrono_literals;
using bridge_config::BridgeConfig;

void log_line(const std::string& text) {
  std::string line = "[bridge-entries] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string str_member(const Json& v, const char* key, const std::string& fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

static std::string own_service(const BridgeConfig& cfg) {
  if (cfg.tolvane.enabled && !cfg.tolvane.service.empty()) return cfg.tolvane.service;
  if (!cfg.remote.service.empty()) return cfg.remote.service;
  return "tolvane";
}

Identity identity_of(const BridgeConfig& cfg, const std::string& system_id) {
  Identity id;
  id.service = own_service(cfg);
  id.name = cfg.display_device_name();
  id.device = std::string(core::text::trim(cfg.device_name));
  id.tolvane_id = cfg.tolvane.service;
  id.instance_id = id.tolvane_id.empty() ? "system:" + system_id : id.tolvane_id + "@" + system_id;
  return id;
}

bool wants_app_api(const BridgeConfig& cfg) {
  return cfg.share.enabled || (cfg.tolvane.enabled && cfg.tolvane.service.rfind("tolvane_u", 0) == 0);
}

Target target(const std::filesystem::path& data_dir) {
  BridgeConfig cfg = BridgeConfig::load(data_dir);
  Target t;
  auto url = cfg.bridge_url();
  if (!url) return t;
  t.url = *url;
  t.service = own_service(cfg);
  t.token = cfg.tolvane.enabled && !cfg.tolvane.manager_token.empty() ? cfg.tolvane.manager_token
                                                                     : cfg.remote.manager_token;
  return t;
}

core::Status send_frame(BridgeRegistry& reg, const Json& frame) {
  auto out = reg.outbound.get();
  if (!out) return core::fail("bridge not connected");
  if (!(*out)->push(core::json::dump_compact(frame))) return core::fail("bridge send failed");
  return {};
}

static void queue(const FrameSender& out, const Json& frame) { out->push(core::json::dump_compact(frame)); }

// Registers the enabled relay channels, in ascending order of id.
static void announce_channels(BridgeRegistry& reg, const FrameSender& out) {
  auto all = reg.channels.get()->list();
  std::sort(all.begin(), all.end(), [](const RelayChannel& a, const RelayChannel& b) { return a.id < b.id; });
  for (const auto& ch : all) {
    if (!ch.enabled || ch.mode != "bridge") continue;
    Json f = Json::object();
    f["type"] = "entry.register";
    f["channel_id"] = ch.id;
    f["transport"] = ch.transport;
    queue(out, f);
    log_line("registered entry /" + ch.id + " (" + ch.transport + ")");
  }
}

// Asks for the webhook and stream entries of the app API when sharing calls for them.
static void request_app_api_entries(const api::ApiState& st, BridgeRegistry& reg, const FrameSender& out) {
  bool wanted = false;
  BridgeConfig cfg = bridge_config::update(st.app->data_dir(), [&](BridgeConfig& c) {
    wanted = wants_app_api(c);
    if (!wanted || !c.share.api_secret.empty()) return false;
    c.share.api_secret = bridge_config::generate_token();
    return true;
  });
  if (!wanted) return;
  reg.requested_entries.set({"api", "stream"});
  Json api = Json::object();
  api["type"] = "entry.request";
  api["kind"] = "webhook";
  api["name"] = "api";
  api["secret"] = cfg.share.api_secret;
  api["ephemeral"] = true;
  api["max_body_bytes"] = 8388608;
  api["reply_timeout_ms"] = 60000;
  queue(out, api);
  Json stream = Json::object();
  stream["type"] = "entry.request";
  stream["kind"] = "socket";
  stream["name"] = "stream";
  stream["secret"] = cfg.share.api_secret;
  stream["ephemeral"] = true;
  queue(out, stream);
  log_line("requested app-API entries (api webhook + stream socket)");
  publish_share(st, reg);
}

void refresh_share(const api::ApiState& st, BridgeRegistry& reg) {
  auto out = reg.outbound.get();
  if (!out) return;
  bool assigned = reg.api_entry.get() && reg.stream_entry.get();
  if (!assigned && wants_app_api(BridgeConfig::load(st.app->data_dir()))) request_app_api_entries(st, reg, *out);
  else publish_share(st, reg);
}

// Drains the writer queue into the socket; runs on the connection's I/O thread only. A failed
// write closes the queue: what waits in it is lost and later frames are refused.
// It holds no share of the connection: the connection must never be destroyed on its own I/O
// thread (its destructor joins that thread), and it outlives every handler run there.
struct Writer : std::enable_shared_from_this<Writer> {
  Writer(net::ws::Connection* c, FrameSender o) : conn(c), out(std::move(o)) {}
  net::ws::Connection* conn;
  FrameSender out;
  bool writing = false;

  void run() {
    if (writing) return;
    auto text = out->try_pop();
    if (!text) return;
    writing = true;
    conn->write_async(std::move(*text), [self = shared_from_this()](bool ok, const std::string&) {
      self->writing = false;
      if (!ok) return self->out->close();
      self->run();
    });
  }
};

// Reads message after message and hands each frame to the dispatcher, until the connection
// ends or an "error" frame arrives.
static void read_frames(SessionCtx& ctx, net::ws::Connection& conn) {
  while (true) {
    auto [tx, rx] = core::make_oneshot<net::ws::ReadResult>();
    auto sender = std::make_shared<core::OneshotSender<net::ws::ReadResult>>(std::move(tx));
    conn.read_next([sender](net::ws::ReadResult r) { sender->send(std::move(r)); });
    auto r = rx.wait();
    if (!r || r->ended) return;
    if (r->binary) continue;
    ctx.alive = true;
    auto frame = core::json::parse(r->data);
    if (!frame || !frame->is_object()) continue;
    auto type = frame->find("type");
    if (type == frame->end() || !type->is_string()) continue;
    if (!dispatch_frame(ctx, *frame)) return;
  }
}

bool run_session(const api::ApiState& st, BridgeRegistry& reg) {
  Target t = target(st.app->data_dir());
  if (t.url.empty()) return false;
  reg.connecting = true;
  std::string url = strip_trailing_slashes(t.url) + "/connect/manager?service=" + t.service;
  net::ws::OpenOptions options;
  options.limit = std::chrono::seconds(15);
  options.max_message_bytes = kMaxIncomingMessage;
  // A peer that vanished (suspend, network change) ends the session within about 90 s.
  options.keep_alive = net::ws::KeepAlive{60, 10, 3};
  options.stop = reg.stop_token();
  if (!t.token.empty()) options.headers.emplace_back("Authorization", "Bearer " + t.token);
  auto [opened, err] = net::ws::Connection::open(url, options);
  if (err) {
    reg.connecting = false;
    switch (err->kind) {
      case net::ws::OpenError::Kind::BadUrl: log_line("bad bridge url " + url + ": " + err->text); break;
      case net::ws::OpenError::Kind::BadHeader: log_line("bad token header: " + err->text); break;
      case net::ws::OpenError::Kind::TimedOut: log_line("connect timed out after 15s"); break;
      case net::ws::OpenError::Kind::Failed: log_line("connect failed: " + err->text); break;
    }
    return false;
  }
  log_line("connected to " + t.url);
  std::shared_ptr<net::ws::Connection> conn = std::move(opened);
  reg.set_connection(conn);
  std::weak_ptr<net::ws::Connection> weak = conn;
  auto out = std::make_shared<FrameQueue>(kWriterQueueLimit, [weak] {
    log_line("more than 64 MiB wait for the relay: ending the session");
    if (auto c = weak.lock()) c->close();
  });
  reg.requested_entries.set({});
  reg.outbound.set(out);
  reg.connecting = false;
  reg.connected = true;
  // The writer: the only path to the socket's sending side, so frames never interleave. It runs
  // on the connection's I/O thread, woken by each push, one write at a time.
  // A push from any thread wakes it through the connection, which the session takes out of
  // the guard before the connection goes.
  struct Guard {
    std::mutex mu;
    net::ws::Connection* conn = nullptr;
  };
  auto guard = std::make_shared<Guard>();
  guard->conn = conn.get();
  auto writer = std::make_shared<Writer>(conn.get(), out);
  std::weak_ptr<Writer> weak_writer = writer;
  out->on_push([guard, weak_writer] {
    std::lock_guard g(guard->mu);
    if (!guard->conn) return;
    if (auto w = weak_writer.lock()) guard->conn->post([w] { w->run(); });
  });

  announce_channels(reg, out);
  request_app_api_entries(st, reg, out);
  Json list = Json::object();
  list["type"] = "share.list";
  queue(out, list);

  std::atomic<bool> alive{false};
  SessionCtx ctx{st, reg, out, alive};
  read_frames(ctx, *conn);
  reg.connected = false;

  out->close();
  {
    std::lock_guard g(guard->mu);
    guard->conn = nullptr;
  }
  conn->close();
  writer.reset();
  reg.outbound.set(std::nullopt);
  reg.connecting = false;
  reg.connected = false;
  reg.api_entry.set(std::nullopt);
  reg.stream_entry.set(std::nullopt);
  reg.relays.set({});
  reg.requested_entries.set({});
  reg.set_connection(nullptr);
  log_line("disconnected");
  return alive;
}

// Leaves the waiting phase once the settings give a relay or a channel is reached through one.
static bool has_target(const api::ApiState& st, BridgeRegistry& reg) {
  if (BridgeConfig::load(st.app->data_dir()).bridge_url()) return true;
  auto all = reg.channels.get()->list();
  return std::any_of(all.begin(), all.end(), [](const RelayChannel& c) { return c.mode == "bridge"; });
}

// The task holds the application state only while it works on it, never across a wait: a state
// that nothing else holds any more goes, its registry's stop ends the task, and a process whose
// states are gone has no relay task left running.
static void connection_task(api::ApiState base, std::weak_ptr<app_state::AppState> weak_app, BridgeRegistry* reg) {
  std::stop_token stop = reg->stop_token();
  // The process's end stops the relay too.
  std::stop_callback at_exit(core::background::stop_token(), [reg] { reg->request_stop(); });
  auto with_state = [&](auto&& f) {
    api::ApiState st = base;
    st.app = weak_app.lock();
    if (!st.app) {
      reg->request_stop();
      return false;
    }
    return f(st);
  };
  while (!stop.stop_requested() && !with_state([&](api::ApiState& st) { return has_target(st, *reg); }))
    reg->wake.wait_for(*reg->clock, 5s, stop);
  int backoff = 1;
  while (!stop.stop_requested()) {
    bool alive = with_state([&](api::ApiState& st) { return run_session(st, *reg); });
    if (stop.stop_requested()) break;
    if (alive) {
      backoff = 1;
      continue;
    }
    reg->wake.wait_for(*reg->clock, std::chrono::seconds(backoff), stop);
    backoff = std::min(backoff * 2, 60);
  }
}

void spawn(const api::ApiState& st) {
  auto reg = registry(*st.app);
  if (reg->spawned.exchange(true) || reg->stopping()) return;
  reg->task_started();
  api::ApiState base = st;
  base.app.reset();
  // The registry outlives the task: its stop (also from its destructor) waits for the task.
  core::background::spawn([base, weak_app = std::weak_ptr<app_state::AppState>(st.app), r = reg.get()] {
    try {
      connection_task(base, weak_app, r);
    } catch (const std::exception& e) {
      log_line(std::string("connection task failed: ") + e.what());
    }
    r->task_ended();
  });
}

}  // namespace bridge_entries
