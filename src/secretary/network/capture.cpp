/*
 * Records a page's network traffic on a background thread and, separately, replays one request
 * through a script evaluated in the page. The listener loop hands each event to a single Listener,
 * which keeps requests in flight by id and turns a finished one into a record. The RecordList,
 * guarded by its mutex, is what the listener thread and finish share. A capture goes from start to
 * finish, and finish joins the thread before it takes the records. For a replay, replay_script
 * builds the text and replay_in_page evaluates it and reads the JSON string that comes back.
 */
#include "secretary/network/capture.hpp"

#include <map>

#include "core/clock.hpp"

namespace secretary::network {

using dererir_ude::cdp::client::CdpClient;
using dererir_ude::cdp::client::CdpEvent;

namespace {

std::string text_of(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The follow-up command's result, or nothing when it failed.
std::optional<Json> follow_up(CdpClient& client, const char* method, const std::string& id,
                              const std::optional<std::string>& session) {
  auto r = client.send_session(method, Json{{"requestId", id}}, session, std::nullopt);
  if (!r || !r->result) return std::nullopt;
  return r->result;
}

class Listener {
 public:
  Listener(std::shared_ptr<CdpClient> client, std::shared_ptr<RecordList> list)
      : client_(std::move(client)), list_(std::move(list)) {}

  // The events of one request build on each other through pending_: requestWillBeSent creates the
  // entry, responseReceived adds status, headers and type, and loadingFinished or loadingFailed
  // removes it. An id without an entry is ignored, so a request skipped as noise at its start
  // costs nothing later.
  void handle(const CdpEvent& e, const std::stop_token& stop) {
    const Json& p = e.params;
    if (e.method == "Network.requestWillBeSent") {
      auto got = request_from_params(p, e.session_id);
      if (!got || is_noise_url(got->second.url)) return;
      pending_[got->first] = std::move(got->second);  // a redirect keeps its last hop
    } else if (e.method == "Network.responseReceived") {
      auto it = pending_.find(text_of(p, "requestId"));
      if (it == pending_.end()) return;
      if (auto resp = p.find("response"); resp != p.end() && resp->is_object()) {
        auto st = resp->find("status");
        // A missing, non-integer or negative status becomes 0, which the 2xx tests in records.cpp
        // reject later; 204 stays 204.
        it->second.status = st != resp->end() && st->is_number_integer() && st->get<int64_t>() >= 0
                                ? static_cast<uint16_t>(st->get<int64_t>() & 0xFFFF)
                                : 0;
        it->second.response_headers = object_of(*resp, "headers");
      }
      it->second.resource_type = text_of(p, "type");
    } else if (e.method == "Network.loadingFailed") {
      pending_.erase(text_of(p, "requestId"));
    } else if (e.method == "Network.loadingFinished") {
      auto it = pending_.find(text_of(p, "requestId"));
      if (it == pending_.end()) return;
      // Moved out before the erase, which destroys the map's element; the follow-up commands below
      // then work on a local object.
      Pending req = std::move(it->second);
      pending_.erase(it);
      auto ts = p.find("timestamp");
      req.finished = ts != p.end() && ts->is_number() ? ts->get<double>() : req.started;
      // The event can announce post data without carrying it, so the body is asked for separately.
      // If that command fails, the body stays empty and the request is still recorded.
      if (req.has_post_data && req.request_body.empty())
        if (auto r = follow_up(*client_, "Network.getRequestPostData", req.request_id, req.session_id))
          if (auto pd = r->find("postData"); pd != r->end() && pd->is_string()) req.request_body = pd->get<std::string>();
      const std::string& t = req.resource_type;
      // Tested before the response body is fetched, so images, scripts and the like cost no extra
      // command. The type is empty when no responseReceived came or it named none, and such a
      // request passes.
      if (!(t.empty() || t == "XHR" || t == "Fetch" || t == "Other") || is_noise_url(req.url)) return;
      req.response_body = body_from_result(follow_up(*client_, "Network.getResponseBody", req.request_id, req.session_id));
      if (stop.stop_requested()) return;  // finished meanwhile: the request is lost
      push_record(*list_, std::move(req).finalize());
    }
  }

 private:
  std::shared_ptr<CdpClient> client_;
  std::shared_ptr<RecordList> list_;
  // Touched by the listener thread alone, so it needs no lock.
  std::map<std::string, Pending> pending_;
};

}  // namespace

std::jthread spawn(std::shared_ptr<CdpClient> client, std::shared_ptr<RecordList> list) {
  // The subscription is made on the caller's thread, so the receiver already exists when spawn
  // returns, even if the new thread has not run yet.
  auto events = std::make_shared<core::BroadcastReceiver<CdpEvent>>(client->on_event());
  return std::jthread([client = std::move(client), list = std::move(list), events](std::stop_token stop) {
    Listener listener(client, list);
    while (!stop.stop_requested()) {
      auto got = events->recv(stop);
      using Kind = core::BroadcastRecv<CdpEvent>::Kind;
      if (got.kind == Kind::Closed) return;
      if (got.kind != Kind::Value) continue;  // lagged: go on with what is there
      listener.handle(*got.value, stop);
    }
  });
}

std::optional<NetworkCapture> NetworkCapture::start(dererir_ude::browser::session::BrowserSession& session) {
  auto client = session.cdp();
  if (!client) return std::nullopt;
  // The command's result is ignored: the capture starts even if enabling fails.
  if (auto sid = session.get_or_create_cdp_session(std::nullopt))
    (void)client->send_session("Network.enable", Json::object(), *sid, std::nullopt);
  NetworkCapture c;
  // Held by shared pointer because the thread keeps its own reference; moving the NetworkCapture
  // leaves the list where it is.
  c.records_ = std::make_shared<RecordList>();
  c.task_ = spawn(std::move(client), c.records_);
  return c;
}

std::vector<NetworkRecord> NetworkCapture::finish() && {
  // The pause must come before the stop request: once stop is requested the loop ends, and handle
  // discards a request whose body it was still fetching.
  core::system_clock()->sleep_for(std::chrono::milliseconds(150));
  task_.request_stop();
  if (task_.joinable()) task_.join();
  std::vector<NetworkRecord> out;
  {
    std::lock_guard g(records_->mu);
    out.swap(records_->records);
  }
  // Records are pushed in the order they finish. With A running from 1.0 to 3.0 and B from 1.5 to
  // 2.0, the list holds B, A and the result is A, B.
  sort_by_started(out);
  return out;
}

// URL, method, headers and body are written as JSON literals, so quotes and backslashes in them
// cannot end the script's strings early. An absent body becomes the bare word undefined, which
// makes fetch send none.
std::string replay_script(const HttpRequest& req) {
  Json headers = Json::object();
  for (const auto& [k, v] : req.headers) headers[k] = v;
  const std::string body = req.body ? core::json::dump_compact(Json(*req.body)) : "undefined";
  return "(async()=>{try{const resp=await fetch(" + core::json::dump_compact(Json(req.url)) +
         ",{method:" + core::json::dump_compact(Json(req.method)) + ",headers:" + core::json::dump_compact(headers) +
         ",body:" + body +
         ",credentials:'include'});const text=await resp.text();return "
         "JSON.stringify({status:resp.status,text:text.slice(0,262144)});}catch(e){return "
         "JSON.stringify({status:0,text:String(e)});}})()";
}

// A fetch that throws inside the page is still a successful result here, with status 0, which
// fingerprint_matches refuses. Errors are kept for an evaluation that fails or gives something
// other than a JSON string.
core::Result<std::pair<uint16_t, std::string>> replay_in_page(cdp::CdpBackend& backend, const HttpRequest& req) {
  auto v = backend.eval_raw(replay_script(req));
  if (!v) return core::fail("network replay failed: " + v.error().message);
  if (!v->is_string()) return core::fail("network replay produced no usable result");
  auto parsed = core::json::parse(v->get<std::string>());
  if (!parsed) return core::fail("network replay produced no usable result");
  if (!parsed->is_object()) return std::make_pair(uint16_t{0}, std::string());
  uint16_t status = 0;
  if (auto s = parsed->find("status"); s != parsed->end() && s->is_number_integer() && s->get<int64_t>() >= 0)
    status = static_cast<uint16_t>(s->get<int64_t>() & 0xFFFF);
  auto t = parsed->find("text");
  return std::make_pair(status, t != parsed->end() && t->is_string() ? t->get<std::string>() : std::string());
}

}  // namespace secretary::network
