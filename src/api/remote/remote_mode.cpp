// Remote mode: which remote installation the interface works on, the filter that sends the
// interface's API calls there, and the forwarding through the relay's API entry that the
// filter and the explicit proxy route share.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "api/http/json_body.hpp"
#include "api/remote/common.hpp"
#include "api/remote/remote.hpp"
#include "net/http.hpp"

namespace api::remote {

using bridge_config::BridgeConfig;

namespace {

// A forwarded answer's body waiting for a slow client beyond this is not read further until
// the client takes some.
constexpr size_t kForwardWaiting = size_t{1} << 20;
constexpr const char* kNotFound = "remote app not found";
constexpr const char* kNoApiEntry = "remote app has no API entry (offline or old version)";

bool is_service(const Json& rec, const std::string& service) {
  if (!rec.is_object()) return false;
  auto it = rec.find("service");
  return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == service;
}

// Visible ASCII and tabs only.
bool is_plain_header_text(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c >= 0x7f)) return false;
  return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// `path` percent-encoded for a request target (a fallback for targets the router rewrote).
std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The query of `target` with its "?", or "" when it has none.
std::string_view query_part(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q);
}

// The API path after "/api/" as the client sent it (still encoded), with the query.
std::string api_rest_of(const Request& req, std::string_view decoded_rest) {
  std::string_view t = req.target;
  std::string_view path = t.substr(0, t.find('?'));
  if (starts_with(path, "/api/")) return std::string(t.substr(5));
  return encode_path(decoded_rest) + std::string(query_part(t));
}

// Copies a forwarded answer's body to the client as it arrives, waiting for the client when
// much of it is still queued; ends when either side does or the process stops.
void pump_body(const std::shared_ptr<net::Stream>& in, const std::shared_ptr<StreamWriter>& out, std::stop_token stop) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  out->on_change([mu, cv] {
    std::lock_guard g(*mu);
    cv->notify_all();
  });
  std::string chunk;
  while (!stop.stop_requested() && !out->closed()) {
    if (out->pending() > kForwardWaiting) {
      std::unique_lock lock(*mu);
      cv->wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    auto r = in->read(chunk, std::chrono::milliseconds(200));
    if (r == net::Stream::Read::Idle) continue;
    if (r != net::Stream::Read::Chunk) break;
    if (!out->write(chunk)) break;
  }
  out->finish();
  out->on_change([] {});
}

}  // namespace

std::optional<Json> remote_share(const ApiState& st, const std::string& service) {
  return registry_of(st).shares.with([&](const std::vector<Json>& list) -> std::optional<Json> {
    for (const auto& rec : list)
      if (is_service(rec, service)) return rec;
    return std::nullopt;
  });
}

Json public_share(Json record) {
  if (record.is_object()) record.erase("api_secret");
  return record;
}

Response remote_activate(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::string service;
  core::json::RecordReader r("RemoteActivateRequest");
  r.field("service", service, core::json::Need::Required);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  auto rec = remote_share(st, service);
  if (!rec) return Response::error(404, kNotFound);
  if (!string_member(*rec, "api_entry")) return Response::error(503, kNoApiEntry);
  st.app->active_remote.set(service);
  Json out = Json::object();
  out["ok"] = true;
  out["service"] = service;
  out["share"] = public_share(std::move(*rec));
  return Response::json(200, out);
}

Response remote_deactivate(const ApiState& st, Request&) {
  st.app->active_remote.set(std::nullopt);
  Json out = Json::object();
  out["ok"] = true;
  return Response::json(200, out);
}

Response remote_status(const ApiState& st, Request&) {
  auto active = st.app->active_remote.get();
  Json out = Json::object();
  out["active"] = active.has_value();
  if (active) {
    out["service"] = *active;
    auto rec = remote_share(st, *active);
    out["share"] = rec ? public_share(std::move(*rec)) : Json(nullptr);
  }
  return Response::json(200, out);
}

bool remote_mode_local_path(std::string_view path) {
  return path == "/api/remote" || starts_with(path, "/api/remote/") || path == "/api/health" ||
         path == "/api/reports" || path == "/api/shutdown" || starts_with(path, "/api/settings/bridge") ||
         starts_with(path, "/api/bridge/") || starts_with(path, "/api/tolvane/");
}

std::string bridge_entry_base(const ApiState& st) { return BridgeConfig::load(st.app->data_dir()).entry_url(); }

Response remote_forward_impl(const ApiState& st, const std::string& service, std::string_view rest, const Request& req) {
  auto rec = remote_share(st, service);
  if (!rec) return Response::error(404, kNotFound);
  auto entry = string_member(*rec, "api_entry");
  if (!entry) return Response::error(503, kNoApiEntry);
  std::string base = bridge_entry_base(st);
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (req.body.size() > kProxyBodyLimit) return Response::error(400, "body too large");

  net::Request out;
  out.method = req.method;
  out.url = base + "/webhook/" + *entry + "/api/" + std::string(rest);
  out.only_given_headers = true;
  if (auto ct = req.header("content-type"); ct && is_plain_header_text(*ct)) out.headers.emplace_back("Content-Type", *ct);
  if (auto secret = string_member(*rec, "api_secret"); secret && !secret->empty())
    out.headers.emplace_back("x-entry-secret", *secret);
  out.body = req.body;

  auto* reg = &registry_of(st);
  // No time limit of its own (a remote turn may take long to answer); the process's stop ends it.
  auto opened = net::open(out, net::Cancel{reg->stop_token(), nullptr});
  if (!opened.ok()) {
    std::string why = opened.error().message();
    log_remote("proxy error to " + service + ": " + why);
    return Response::error(502, "bridge unreachable: " + why);
  }
  std::shared_ptr<net::Stream> in = std::move(opened.value());
  Response res;
  res.status = in->status();
  auto ct = net::header_value(in->headers(), "content-type");
  res.set_header("content-type", ct && is_plain_header_text(*ct) ? *ct : "application/json");
  // The answer comes from another installation (or the relay) but is served from this one's
  // origin: it must not run script or be sniffed into something that does.
  res.set_header("content-security-policy", "sandbox");
  res.set_header("x-content-type-options", "nosniff");
  bool bodyless = res.status < 200 || res.status == 204 || res.status == 304 || req.method == "HEAD";
  if (bodyless) return res;
  // A small answer of known length is read whole (its connection stays open for the next call);
  // any other streams through as it arrives.
  uint64_t length = 0;
  if (auto cl = net::header_value(in->headers(), "content-length");
      cl && std::from_chars(cl->data(), cl->data() + cl->size(), length).ec == std::errc() && length <= kForwardWaiting) {
    auto body = in->read_all();
    if (!body.ok()) return Response::empty(502);
    res.body = std::move(body.value());
    return res;
  }
  res.stream = [in, reg](std::shared_ptr<StreamWriter> writer) {
    bool started = reg->tasks.start([in, writer](std::stop_token stop) { pump_body(in, writer, stop); });
    if (!started) writer->finish();
  };
  return res;
}

Response remote_api_proxy(const ApiState& st, Request& req) {
  // The remainder after "/api/remote/{service}/api/" as it stands in the request target.
  std::string_view t = req.target;
  std::string_view path = t.substr(0, t.find('?'));
  std::string rest;
  constexpr std::string_view kPrefix = "/api/remote/";
  size_t inner = starts_with(path, kPrefix) ? path.find("/api/", kPrefix.size()) : std::string_view::npos;
  if (inner != std::string_view::npos) rest = std::string(t.substr(inner + 5));
  else rest = encode_path(req.param("path")) + std::string(query_part(t));
  return remote_forward_impl(st, req.param("service"), rest, req);
}

Response remote_events_tunnel(const ApiState& st, Request& req) {
  return remote_stream_impl(st, req.param("service"), req.param("sid"));
}

size_t remote_mode_body_limit(const ApiState& st, std::string_view target, size_t local_limit) {
  if (!st.app || local_limit >= kProxyBodyLimit) return local_limit;
  std::string_view path = target.substr(0, target.find('?'));
  if (!starts_with(path, "/api/") || remote_mode_local_path(path)) return local_limit;
  return st.app->active_remote.get() ? kProxyBodyLimit : local_limit;
}

Router::Layer remote_mode_mw(const ApiState& st) {
  return [st](Request& req, const Router::Next& next) -> Response {
    if (auto mark = req.header("x-tolvane-internal"); mark && *mark == "1") return next(req);
    if (!st.app) return next(req);
    auto active = st.app->active_remote.get();
    if (!active) return next(req);
    const std::string& path = req.path;
    if (!starts_with(path, "/api/") || remote_mode_local_path(path)) return next(req);
    if (path == "/api/events") return remote_stream_impl(st, *active, "");
    constexpr std::string_view kSessions = "/api/sessions/", kEvents = "/events";
    if (path.size() >= 21 && starts_with(path, kSessions) && path.ends_with(kEvents)) {
      std::string_view sid = std::string_view(path).substr(kSessions.size(), path.size() - kSessions.size() - kEvents.size());
      if (sid.find('/') == std::string_view::npos) return remote_stream_impl(st, *active, std::string(sid));
    }
    return remote_forward_impl(st, *active, api_rest_of(req, std::string_view(path).substr(5)), req);
  };
}

}  // namespace api::remote
