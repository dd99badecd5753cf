/*
 * Runs web-app channels through the endpoints of an installed skill and keeps their stored
 * channels and socket sessions in step with the app records. A call on a channel first goes
 * through require_network_skill, which turns the channel into its app record and skill; run then
 * calls the endpoint and reply_rule turns the reply into a success or a failure. Records and
 * skills are read through Neighbours, while channels live in the connector manager's store. Socket
 * sessions sit in one process-wide map behind its own mutex. A channel must have its binding and
 * skill in place before ensure_session can start anything for it.
 */
#include "connectors/runtime/network_skill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/send/checks.hpp"
#include "skills/embedded/call.hpp"
#include "skills/embedded/session.hpp"
#include "skills/manager.hpp"
#include "stores/companies.hpp"

namespace connectors::network_skill {

using core::json::Json;
using secretary::webapp::WebApp;
using skills::types::Skill;

namespace fs = std::filesystem;

namespace {

// The process's own neighbours: the company skill managers and the Zaderurud store.
class ProcessNeighbours final : public Neighbours {
 public:
  // Keeps a plain reference, so an instance must not outlive the application state it was made
  // from.
  explicit ProcessNeighbours(app_state::AppState& app) : app_(app) {}
  std::optional<Skill> skill(const std::string& company_id, const std::string& name) override {
    auto skills = skills::skills_for_company(app_, company_id);
    if (!skills) return std::nullopt;
    return skills->get(name);
  }
  std::optional<WebApp> webapp_for(const std::string& company_id, const std::string& app_id) override {
    auto m = secretary::manager_of(app_);
    if (!m) return std::nullopt;
    return m->webapp_for(company_id, app_id);
  }
  std::pair<std::string, std::string> channel_owner(const Channel& channel) override {
    return secretary::channel_owner(app_, channel);
  }
  std::optional<std::string> resolve_send_recipient(const WebApp& app, const std::string& to) override {
    return secretary::send::resolve_send_recipient(app, to);
  }

 private:
  app_state::AppState& app_;
};

// The realtime socket sessions of the process, by channel id.
std::mutex& sessions_mu() {
  // Guards the map returned by sessions(): starting, stopping and querying a session each take
  // this lock first. Both objects are function statics, so they are built on first use.
  static std::mutex mu;
  return mu;
}
skills::embedded::WsSessionMap& sessions() {
  static skills::embedded::WsSessionMap map;
  return map;
}

// An interface with neither binding cannot run here: capabilities_for leaves it out and
// endpoint_for finds no endpoint for it.
bool is_network_bound(const skills::adapter::AdapterInterface& i) { return i.server.has_value() || i.api.has_value(); }

// The reply of an endpoint as a result: only an object whose `ok` is true succeeds.
core::Result<Json> reply_rule(const Json& reply) {
  // The flag must be a real boolean: {"ok": 1} fails with "endpoint failed", while {"ok": false,
  // "error": "no peer"} fails with "no peer". On success the whole reply is passed on, `ok`
  // included.
  if (reply.is_object())
    if (const Json* ok = core::json::get(reply, "ok"); ok && ok->is_boolean() && ok->get<bool>()) return reply;
  if (reply.is_object())
    if (auto e = core::json::get_string(reply, "error")) return core::fail(*e);
  return core::fail("endpoint failed");
}

// Endpoint code receives just these four values of the record, nested under "app"; a field that an
// endpoint needs from the record has to be added here.
Json context_of(const WebApp& app) {
  Json a = Json::object();
  a["id"] = app.id;
  a["self_peer"] = app.self_peer;
  a["manager_peer"] = app.manager_peer;
  a["manager_name"] = app.manager_name;
  Json ctx = Json::object();
  ctx["app"] = std::move(a);
  return ctx;
}

// The common last step of run_endpoint and call_app_endpoint. It blocks until the endpoint has
// answered, and a failure of the call itself is reported by its message, before reply_rule looks
// at any reply.
core::Result<Json> run(const Skill& skill, const std::string& endpoint, const Json& args, const WebApp& app,
                       const std::string& channel_id) {
  skills::embedded::EndpointCtx ctx;
  ctx.channel_id = channel_id;
  auto reply = skills::embedded::call_endpoint_blocking(skill, endpoint, args, context_of(app), ctx);
  if (!reply) return core::fail(reply.error().message);
  return reply_rule(*reply);
}

// The bytes of a file to send: a regular file of at most kMaxSendFileBytes. The file is judged
// on the descriptor that is read, so nothing swapped in after the judgement (a FIFO, a device)
// is read instead.
core::Result<std::string> read_send_file(const std::string& path) {
  const std::string head = "send_file: cannot read '" + path + "': ";
  auto sys = [&](int e) { return core::fail(head + std::error_code(e, std::generic_category()).message()); };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat check
  // below then refuses it. For regular files the flag has no such effect.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sys(errno);
  // Closes the descriptor on every return below. The error text is built from errno before this
  // destructor runs, so close() cannot change the reported cause.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys(errno);
  if (!S_ISREG(st.st_mode)) return core::fail(head + "not a regular file");
  // The limit is inclusive: 50 << 20 is 52428800 bytes, so a file of exactly that size passes and
  // one byte more is refused.
  if (static_cast<uintmax_t>(st.st_size) > kMaxSendFileBytes) return core::fail(head + "larger than 50 MiB");
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A file that grows while it is read is cut at the size it had when it was judged.
  while (got < bytes.size()) {
    // One read may deliver fewer bytes than asked, so the loop continues at offset `got`. A call
    // interrupted by a signal is repeated, and a return of 0 means that the file ended early.
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the zero padding left at the end when the file shrank after its size was taken.
  bytes.resize(got);
  return bytes;
}

std::shared_ptr<manager::ConnectorManager> channels_of(app_state::AppState& app) {
  return manager::of(app.services);
}

}  // namespace

// A registered implementation wins over the process's own. Without one, each call builds a new
// adapter object, which is cheap because it holds just a reference to the state.
std::shared_ptr<Neighbours> neighbours_of(app_state::AppState& app) {
  if (auto n = app.services.get<Neighbours>(kNeighboursService)) return n;
  return std::make_shared<ProcessNeighbours>(app);
}

std::optional<Skill> network_skill_for(app_state::AppState& app, const std::string& company_id,
                                       const std::string& app_id) {
  // For the app id "chat" the skill looked up is "webapp-chat". A returned skill has both an
  // adapter and a network section, which callers may rely on.
  auto skill = neighbours_of(app)->skill(company_id, "webapp-" + app_id);
  if (!skill || !skill->adapter || !skill->adapter->network) return std::nullopt;
  return skill;
}

bool is_network_app(app_state::AppState& app, const std::string& company_id, const std::string& app_id) {
  return network_skill_for(app, company_id, app_id).has_value();
}

core::Result<Binding> require_network_skill(app_state::AppState& app, const Channel& channel) {
  auto n = neighbours_of(app);
  // An empty app id means that no application owns the channel, so the record lookup is skipped
  // and the missing-binding error follows. The skill is then looked up by the id in the record,
  // not by the channel's own config.
  auto [company, app_id] = n->channel_owner(channel);
  std::optional<WebApp> record;
  if (!app_id.empty()) record = n->webapp_for(company, app_id);
  if (!record) return core::fail("channel '" + channel.id + "' has no webapp binding");
  auto skill = network_skill_for(app, company, record->id);
  if (!skill) return core::fail("webapp '" + record->id + "' has no network-level skill installed");
  return Binding{std::move(*record), std::move(*skill)};
}

std::string app_channel_id(const std::string& company_id, const WebApp& app) {
  if (!app.channel_id.empty()) return app.channel_id;
  return secretary::channel_id_for(company_id, app.id);
}

ChannelCapabilities capabilities_for(const WebApp& app, const Skill& skill) {
  ChannelCapabilities caps;
  // This input is present for every app and comes first; an app input with the same id is skipped
  // below so that it is not listed twice.
  caps.inputs.push_back(Capability{"message.received", "Message received",
                                   "An inbound message arrived on this app (realtime socket).", std::nullopt});
  for (const auto& in : app.inputs)
    if (in.id != "message.received") caps.inputs.push_back(Capability{in.id, in.title, in.description, std::nullopt});
  if (!skill.adapter) return caps;
  // The adapter's map iterates in ascending byte order of the names.
  for (const auto& [name, iface] : skill.adapter->interfaces) {
    if (!is_network_bound(iface)) continue;
    InterfaceDef def;
    def.name = name;
    // The interface name stands in for a missing title, and every argument is declared as a
    // "string".
    def.title = iface.title.empty() ? name : iface.title;
    for (const auto& a : iface.args) def.args.push_back(InterfaceArg{a.name, a.name, "string", a.description, a.required});
    caps.interfaces.push_back(std::move(def));
    // Each interface also appears as an output: "post" gives the output id "action.post", whose
    // last field names the interface to call.
    caps.outputs.push_back(Capability{"action." + name, name, "", name});
  }
  return caps;
}

// Does nothing when the process has no connector manager. The company id is normalized first
// because the channel id, the workspace and the stored config are all derived from it.
void create_channel(app_state::AppState& app, const std::string& company_id, const WebApp& record,
                    const Skill& skill) {
  auto channels = channels_of(app);
  if (!channels) return;
  const std::string company = companies::normalize_company_id(company_id);
  const std::string id = app_channel_id(company, record);
  auto caps = capabilities_for(record, skill);
  const std::string workspace = companies::builtin_secretary_id(company);
  Json config = Json::object();
  config["webapp"] = record.id;
  config["company"] = company;
  config["home_url"] = record.url;
  // Lookup and write happen in one store callback, so the existing entry is read and replaced in
  // the same step.
  channels->with_store([&](store::ChannelStore& s) {
    Channel ch;
    if (auto existing = s.get(id)) {
      // An existing channel keeps its routing and other settings; connector, title and config are
      // overwritten here, and the three assignments after the branch apply to both cases.
      ch = std::move(*existing);
      ch.connector = "webapp-network";
      ch.title = record.title;
      ch.config = config;
    } else {
      ch = Channel::discovered(id, "webapp-network", record.title, config);
      // A new channel starts from default routing, addressed to the staff member "secretary".
      ch.routing = ChannelRouting{};
      ch.routing.mode = "staff";
      ch.routing.default_staff = "secretary";
    }
    ch.workspace = workspace;
    ch.capabilities = std::move(caps);
    ch.enabled = true;
    s.put(std::move(ch));
  });
}

void remove_channel(app_state::AppState& app, const std::string& channel_id) {
  {
    // The session is stopped before its channel leaves the store. The inner block releases this
    // mutex first, so it is not held while the store is used.
    std::lock_guard g(sessions_mu());
    skills::embedded::stop_ws_session(sessions(), channel_id);
  }
  if (auto channels = channels_of(app))
    channels->with_store([&](store::ChannelStore& s) {
      s.channels().erase(channel_id);
      s.save();
    });
}

void ensure_session(std::shared_ptr<app_state::AppState> app, const Channel& channel) {
  auto bound = require_network_skill(*app, channel);
  if (!bound) return;
  // A reference into bound->skill: it must not be read after the skill has been moved into the
  // session call below.
  const auto& adapter = bound->skill.adapter;
  if (!adapter || !adapter->network || adapter->network->transport != "socket") return;
  auto channels = channels_of(*app);
  if (!channels) return;
  // Taken only after the binding and transport checks, so their lookups do not hold up other users
  // of the session map.
  std::lock_guard g(sessions_mu());
  skills::embedded::spawn_ws_session(sessions(), std::move(channels), std::move(bound->skill), channel.id,
                                     Json::object());
}

std::string session_state(const std::string& channel_id) {
  std::lock_guard g(sessions_mu());
  return skills::embedded::ws_session_state(sessions(), channel_id);
}

Json app_status_json(app_state::AppState&, const std::string& company_id, const WebApp& record) {
  // The same id is used for the session lookup and for the reported "channel_id", so both describe
  // one channel.
  const std::string id = app_channel_id(company_id, record);
  Json j = Json::object();
  j["network"] = true;
  j["session"] = session_state(id);
  j["channel_id"] = id;
  j["manager_peer"] = record.manager_peer;
  return j;
}

// Each channel is handled on its own: one that is disabled, names no "webapp" in its config or has
// no network-level skill is skipped, and the loop goes on.
void start_all(std::shared_ptr<app_state::AppState> app) {
  auto channels = channels_of(*app);
  if (!channels) return;
  auto n = neighbours_of(*app);
  // The loop works on a copy of the list, so lookups and session starts run outside the store
  // callback. Changes to `ch` reach the store through the put calls.
  auto list = channels->with_store([](const store::ChannelStore& s) { return s.list(); });
  for (auto& ch : list) {
    if (!ch.enabled) continue;
    auto app_id = core::json::get_string(ch.config, "webapp");
    if (!app_id) continue;
    const std::string company = n->channel_owner(ch).first;
    if (!network_skill_for(*app, company, *app_id)) continue;
    // Must precede the session start, so that the stored channel already names this runtime when
    // its session begins.
    if (ch.connector != "webapp-network") {
      ch.connector = "webapp-network";
      channels->with_store([&](store::ChannelStore& s) { s.put(ch); });
      std::fprintf(stderr, "[network-skill] '%s' migrated to the %s runtime at boot\n", ch.id.c_str(),
                   "webapp-network");
    }
    auto record = n->webapp_for(company, *app_id);
    auto skill = network_skill_for(*app, company, *app_id);
    if (record && skill) {
      auto fresh = capabilities_for(*record, *skill);
      // Compared in JSON form so that the store is written only when something differs; an
      // unchanged app causes no write at boot.
      if (fresh.to_json() != ch.capabilities.to_json()) {
        ch.capabilities = std::move(fresh);
        channels->with_store([&](store::ChannelStore& s) { s.put(ch); });
        std::fprintf(stderr, "[network-skill] '%s' capabilities refreshed from the app record at boot\n",
                     ch.id.c_str());
      }
    }
    // Reached even when the capabilities were already current. Channels with a transport other
    // than "socket" are turned away inside.
    ensure_session(app, ch);
  }
}

std::optional<std::string> endpoint_for(const Skill& skill, const std::string& interface) {
  if (!skill.adapter) return std::nullopt;
  auto it = skill.adapter->interfaces.find(interface);
  if (it == skill.adapter->interfaces.end()) return std::nullopt;
  // `server` wins when an interface has both bindings. An unknown interface, or one with neither,
  // gives none, which call_interface reports as an error.
  if (it->second.server) return *it->second.server;
  if (it->second.api) return std::string("request");
  return std::nullopt;
}

core::Result<Json> run_endpoint(app_state::AppState& app, const Channel& channel, const std::string& endpoint,
                                Json args) {
  auto bound = require_network_skill(app, channel);
  if (!bound) return core::fail(bound.error().message);
  // `args` is the function's own copy, so the file's content can be added without changing the
  // caller's object. A missing or empty `file_path` leaves the arguments as given.
  if (endpoint == "send_file" && args.is_object()) {
    auto path = core::json::get_string(args, "file_path");
    if (path && !path->empty()) {
      auto bytes = read_send_file(*path);
      if (!bytes) return core::fail(bytes.error().message);
      args["file_b64"] = core::base64_encode(*bytes);
      const std::string name = fs::path(*path).filename().string();
      // The last path component replaces any `file_name` from the caller: "/tmp/out/report.pdf" is
      // sent as "report.pdf".
      if (!name.empty() && name != "." && name != "..") args["file_name"] = name;
    }
  }
  return run(bound->skill, endpoint, args, bound->app, channel.id);
}

// Needs no stored channel: the channel id comes from the app record, so this works before
// create_channel has run. Arguments go to the endpoint unchanged; the `file_path` handling belongs
// to run_endpoint.
core::Result<Json> call_app_endpoint(app_state::AppState& app, const std::string& company_id,
                                     const std::string& app_id, const std::string& endpoint, const Json& args) {
  const std::string company = companies::normalize_company_id(company_id);
  auto record = neighbours_of(app)->webapp_for(company, app_id);
  if (!record) return core::fail("webapp '" + app_id + "' not found");
  auto skill = network_skill_for(app, company, app_id);
  if (!skill) return core::fail("webapp '" + app_id + "' has no network-level skill installed");
  return run(*skill, endpoint, args, *record, app_channel_id(company, *record));
}

core::Result<std::string> send(app_state::AppState& app, const Channel& channel, const std::string& to,
                               const std::string& text, const std::string& reply_to, const std::string& reply_date) {
  auto bound = require_network_skill(app, channel);
  if (!bound) return core::fail(bound.error().message);
  std::string recipient = to;
  // The binding is needed here for the app record. When the lookup gives no handle, `to` is sent
  // as it was written.
  if (auto handle = neighbours_of(app)->resolve_send_recipient(bound->app, to)) recipient = *handle;
  Json args = Json::object();
  args["to"] = recipient;
  args["text"] = text;
  // A quote of nothing but spaces counts as no quote. The date is passed on only together with a
  // quote, so a `reply_date` on its own is dropped.
  const std::string quote = std::string(core::text::trim(reply_to));
  if (!quote.empty()) {
    args["reply_to"] = quote;
    const std::string date = std::string(core::text::trim(reply_date));
    if (!date.empty()) args["reply_date"] = date;
  }
  auto reply = run_endpoint(app, channel, "send_message", std::move(args));
  if (!reply) return core::fail(reply.error().message);
  // A text `result` becomes the answer; a success without one is answered with "sent".
  if (const Json* r = core::json::get(*reply, "result"); r && r->is_string()) return r->get<std::string>();
  return std::string("sent");
}

core::Result<std::string> call_interface(app_state::AppState& app, const Channel& channel,
                                         const std::string& interface, const Json& args) {
  auto bound = require_network_skill(app, channel);
  if (!bound) return core::fail(bound.error().message);
  auto endpoint = endpoint_for(bound->skill, interface);
  if (!endpoint) return core::fail("interface '" + interface + "' has no network binding");
  // Going through run_endpoint means that an interface bound to "send_file" has its file read as
  // well.
  auto reply = run_endpoint(app, channel, *endpoint, args);
  if (!reply) return core::fail(reply.error().message);
  if (const Json* r = core::json::get(*reply, "result"); r && r->is_string()) return r->get<std::string>();
  // Without a text `result` the caller gets the remaining reply as JSON: {"ok": true, "count": 3}
  // becomes {"count":3}. `ok` is dropped because reaching this line already means that it was
  // true.
  Json rest = *reply;
  if (rest.is_object()) rest.erase("ok");
  return core::json::dump_compact(rest);
}

}  // namespace connectors::network_skill
