// The work behind the two app-API entries: the webhook proxy replays one request against the
// local HTTP API, the event-stream relay forwards one local event stream.
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>

#include "api/http/security.hpp"
#include "bridge_entries/session_parts.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "dererir_ude/cdp/base64.hpp"
#include "manager_process/probe.hpp"
#include "net/http.hpp"

namespace bridge_entries {

namespace {

// isalnum depends on the C locale, so is_token turns away bytes from 0x80 upward before asking
// here.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The test for HTTP methods and header names: "X-Id" passes, while "X Id", "X:Id" and the empty
// string fail.
bool is_token(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c >= 0x80 || !is_tchar(c)) return false;
  return true;
}

// Visible ASCII and tabs only.
bool is_plain_header_text(const std::string& s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c >= 0x7f)) return false;
  return true;
}

// A character that cannot stand in a header value (it could end the header line).
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Changes A to Z only, so the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "x-tolvane-internal: 1" and, when the server has a password, its credential.
void add_local_headers(net::Headers& h) {
  h.emplace_back("x-tolvane-internal", "1");
}
void add_password(net::Headers& h) {
  // The password as the server took it (the serving process removes it from its environment).
  if (auto pw = manager_process::server_password())
    h.emplace_back("authorization", api::expected_authorization(api::Password{*pw}));
}

// The host and port of the base address ("http://127.0.0.1:8090").
struct Endpoint {
  std::string host;
  int port = 80;
};
Endpoint endpoint_of(const std::string& base) {
  Endpoint e;
  size_t start = base.find("://");
  std::string authority = base.substr(start == std::string::npos ? 0 : start + 3);
  authority = authority.substr(0, authority.find('/'));
  size_t colon = authority.rfind(':');
  // A "]" after the last colon means that colon is inside a bracketed IPv6 address and does not
  // introduce a port.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    e.port = std::atoi(authority.c_str() + colon + 1);
    authority.resize(colon);
  }
  // The brackets go because inet_ntop prints IPv6 addresses without them, and the two texts are
  // compared later.
  if (authority.size() > 1 && authority.front() == '[') authority = authority.substr(1, authority.size() - 2);
  e.host = authority;
  return e;
}

// Refuses every connection but one to the local server itself, so that no proxied request
// (and the password it carries) can reach another host.
std::function<std::optional<std::string>(const sockaddr*)> only_local_server(const std::string& base) {
  // Parsed once and captured by value, so the returned check stays usable after `base` is gone.
  Endpoint want = endpoint_of(base);
  return [want](const sockaddr* a) -> std::optional<std::string> {
    char text[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (a->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (a->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    // The comparison is textual, so the base address must hold a numeric address in the form
    // inet_ntop prints; a host name would match nothing. An address of another family leaves the
    // text empty and the port 0.
    if (port == want.port && want.host == text) return std::nullopt;
    return "the address is not the local server's";
  };
}

// Copies entry_id and request_id from the request, which is how the other end can pair the reply
// with it.
Json reply_frame(const Json& frame, int status, const std::string& content_type, Json body) {
  Json r = Json::object();
  r["type"] = "entry.outbound";
  r["entry_id"] = str_member(frame, "entry_id");
  r["request_id"] = str_member(frame, "request_id");
  r["status"] = status;
  Json headers = Json::object();
  headers["content-type"] = content_type;
  r["headers"] = std::move(headers);
  r["body"] = std::move(body);
  return r;
}

// Logs the failure as well as building the reply, so callers need not log it again. Status 502
// marks a failure of the proxy itself, while an answer from the local server keeps its own status.
Json failure_reply(const Json& frame, const std::string& text) {
  log_line("app-API proxy error: " + text);
  Json body = Json::object();
  body["error"] = "local proxy error: " + text;
  return reply_frame(frame, 502, "application/json", std::move(body));
}

// The request body and a content type it sets, from the frame's `body`.
std::optional<std::string> body_of(const Json& frame, std::optional<std::string>& content_type) {
  auto it = frame.find("body");
  // No value means the request goes out without a body; an absent "body" and a null one are
  // treated alike.
  if (it == frame.end() || it->is_null()) return std::nullopt;
  const Json& body = *it;
  if (body.is_object() && body.contains("_encoding") && body["_encoding"].is_string()) {
    // An object with some other encoding name is ordinary JSON and is forwarded whole, "_encoding"
    // included.
    if (body["_encoding"].get_ref<const std::string&>() != "base64") return core::json::dump_compact(body);
    if (auto ct = body.find("content_type"); ct != body.end() && ct->is_string()) content_type = ct->get<std::string>();
    auto decoded = dererir_ude::cdp::base64_decode_strict(str_member(body, "data"));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  // The body is sent as JSON text, so a string body hi arrives at the local server with its
  // quotes.
  return core::json::dump_compact(body);
}

// Fills `req` and returns null when it is ready to send, or else a finished failure reply. After a
// failure `req` may be half filled and must not be performed.
Json build_request(const api::ApiState& st, const Json& frame, net::Request& req) {
  std::string base = strip_trailing_slashes(local_api_base(st));
  std::string path = str_member(frame, "path", "/");
  // The path is appended to the base address: one that does not begin with "/" could name
  // another host ("@other.host/x"), which would then receive the server password.
  if (path.empty() || path[0] != '/') return failure_reply(frame, "path must begin with /");
  std::string query = str_member(frame, "query");
  // The "?" is added here, so "query" is expected without one: path "/a" and query "b=1" give
  // "/a?b=1" after the base address.
  req.url = base + path + (query.empty() ? "" : "?" + query);
  std::string method = str_member(frame, "method", "GET");
  // A malformed method is replaced by GET, not refused, which keeps spaces and line breaks out of
  // the request line.
  req.method = is_token(method) ? method : "GET";
  std::optional<std::string> content_type;
  if (auto h = frame.find("headers"); h != frame.end() && h->is_object()) {
    // Found only under the exact lower-case key. It is taken here, not in the loop below, because
    // a base64 body may replace it first.
    if (auto ct = h->find("content-type"); ct != h->end() && ct->is_string()) content_type = ct->get<std::string>();
  }
  auto body = body_of(frame, content_type);
  add_local_headers(req.headers);
  if (content_type) req.headers.emplace_back("content-type", *content_type);
  if (auto h = frame.find("headers"); h != frame.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      std::string lower = lower_ascii(name);
      // The frame's own copy of the internal marker is skipped, so the request carries only the
      // value added above.
      if (name.size() <= 1 || !value.is_string() || lower == "x-tolvane-internal") continue;
      // The remaining headers are an allow list: "authorization" and names beginning "x-" pass,
      // and others such as "cookie" or "host" are silently left out.
      if (lower != "authorization" && lower != "x-company-id" && lower.rfind("x-", 0) != 0) continue;
      const std::string& v = value.get_ref<const std::string&>();
      // Only headers that pass the list are checked, so a malformed name outside it is skipped
      // without failing the request. A tab is allowed in a value, a line break is not.
      if (!is_token(name)) return failure_reply(frame, "invalid HTTP header name: " + name);
      if (has_control(v)) return failure_reply(frame, "invalid HTTP header value for " + name);
      req.headers.emplace_back(name, v);
    }
  }
  add_password(req.headers);
  // Checked after body_of because the type may come from the body. The header is already in the
  // list by now, but returning a reply keeps the request from being sent.
  if (content_type && has_control(*content_type))
    return failure_reply(frame, "invalid HTTP header value for content-type");
  // Presence counts, not length, so a body that is there but empty is still marked for sending.
  if (body) {
    req.body = std::move(*body);
    req.send_body = true;
  }
  req.no_proxy = true;
  req.only_given_headers = true;
  // The path check above guards the address as text; this one guards the address actually
  // connected to.
  req.connect_check = only_local_server(base);
  return nullptr;
}

}  // namespace

std::string local_api_base(const api::ApiState& st) { return st.app->server_base_url.get(); }

void proxy_webhook_to_local(const api::ApiState& st, const FrameSender& out, const Json& frame,
                            std::stop_token stop) {
  net::Request req;
  Json reply = build_request(st, frame, req);
  if (reply.is_null()) {
    // The stop token goes into the request so that ending the session can also cut short a running
    // local call.
    auto res = net::perform(req, net::Cancel{stop, nullptr});
    if (!res.ok()) {
      reply = failure_reply(frame, res.error().message());
    } else {
      const net::Response& r = res.value();
      auto ct = net::header_value(r.headers, "content-type");
      // A missing type, or one with bytes outside printable ASCII, is reported as JSON so that
      // only plain text enters the reply frame.
      std::string content_type = ct && is_plain_header_text(*ct) ? *ct : "application/json";
      // An empty response is not parsed. It takes the same way as binary or plain text and is
      // wrapped with empty "data".
      auto parsed = r.body.empty() ? core::Result<Json>(core::fail("empty")) : core::json::parse(r.body);
      Json body;
      if (parsed) {
        body = std::move(*parsed);
      } else {
        // JSON cannot carry arbitrary bytes, so the response travels as base64 in the same shape
        // body_of accepts: "_encoding", "content_type" and "data".
        body = Json::object();
        body["content_type"] = content_type;
        body["data"] = core::base64_encode(r.body);
        body["_encoding"] = "base64";
      }
      reply = reply_frame(frame, r.status, content_type, std::move(body));
    }
  }
  // The single exit for success and failure alike, which is what gives each request exactly one
  // reply. Whether the push succeeded is not looked at.
  out->push(core::json::dump_compact(reply));
}

void relay_sse_to_upstream(const api::ApiState& st, const FrameSender& out, const std::string& entry_id,
                           const std::string& upstream_id, const std::string& sid, bool global,
                           std::stop_token stop) {
  std::string base = strip_trailing_slashes(local_api_base(st));
  net::Request req;
  req.url = base + (global ? "/api/events" : "/api/sessions/" + sid + "/events");
  add_local_headers(req.headers);
  add_password(req.headers);
  req.no_proxy = true;
  req.connect_check = only_local_server(base);
  auto opened = net::open(req, net::Cancel{stop, nullptr});
  if (!opened.ok()) {
    // An opening cut short by a stop is expected and leaves no log line. No frame is sent in
    // either case.
    if (!stop.stop_requested()) log_line("SSE relay: local events fetch failed for " + sid);
    return;
  }
  std::unique_ptr<net::Stream> stream = std::move(opened.value());
  std::string flag = global ? "true" : "false";
  log_line("SSE relay: upstream " + upstream_id + " streaming " + req.url + " (global=" + flag + ")");
  std::string buffer, event, data;
  // Reads the current `event` and `data` by reference and answers false when the queue no longer
  // takes frames, which ends the relay.
  auto send_event = [&] {
    Json f = Json::object();
    f["type"] = "entry.outbound";
    f["entry_id"] = entry_id;
    f["upstream_id"] = upstream_id;
    Json body = Json::object();
    body["event"] = event;
    // The data travels as a string, not as parsed JSON; an event without any gets the text "{}",
    // so the receiver still finds an object to parse.
    body["data"] = data.empty() ? "{}" : data;
    f["body"] = std::move(body);
    return out->push(core::json::dump_compact(f));
  };
  std::string chunk;
  while (true) {
    if (stop.stop_requested()) return;  // aborted: no log line, no closing frame
    // The short wait lets a quiet stream come back to the stop check above about four times a
    // second.
    auto got = stream->read(chunk, std::chrono::milliseconds(250));
    if (got == net::Stream::Read::Idle) continue;
    if (got == net::Stream::Read::Failed) {
      // A stop may surface as a failed read; it then ends as quietly as the check at the top of
      // the loop.
      if (stop.stop_requested()) return;
      log_line("SSE relay: upstream " + upstream_id + " stream errored: Some(\"" + stream->error().message() + "\")");
      break;
    }
    if (got == net::Stream::Read::End) break;
    buffer += core::text::repair_utf8(chunk);
    size_t nl;
    // Only complete lines are taken. A line split over two reads waits in `buffer` until its
    // newline arrives.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line(core::text::trim(std::string_view(buffer).substr(0, nl)));
      buffer.erase(0, nl + 1);
      if (line.empty()) {
        // A blank line closes an event: "event: done", "data: 1" and a blank line send one frame
        // with event "done" and data "1". Without a name nothing is sent, but the data is still
        // cleared so that it cannot leak into the next event.
        if (!event.empty() && !send_event()) return;
        event.clear();
        data.clear();
      } else if (line.rfind("event:", 0) == 0) {
        event = std::string(core::text::trim(std::string_view(line).substr(6)));
      } else if (line.rfind("data:", 0) == 0) {
        data = std::string(core::text::trim(std::string_view(line).substr(5)));
      }
    }
  }
  log_line("SSE relay: upstream " + upstream_id + " stream ended (sid=" + sid + ", global=" + flag + ")");
  // An event whose closing blank line never came is sent only if it has both name and data; inside
  // the loop a name alone is enough. This runs after an end or a read error, but not after a stop.
  if (!event.empty() && !data.empty()) send_event();
}

}  // namespace bridge_entries
